// The live-session example (examples/live_session.c) run as a host runs it: a program
// in a process group of its own, on a bundle of the bundle tool, with the real ffmpeg
// or, found first on PATH in its place, a script that fails on cue. A run that cannot
// write a whole MP4 leaves the earlier output as it was and no file of its own; a
// signal a terminal sends removes that file and ends the run by that signal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

extern char** environ;

namespace zo::test {
namespace {

// Only a fault runs a wait of the tests out.
constexpr double kHangGuardSeconds = 180;
// The example's bound on an ffmpeg that takes nothing of the frames, or does not end:
// beyond every wait of a test, so that no load runs it out, but where a test stalls
// ffmpeg on purpose.
constexpr int kNoStallSeconds = 3600;
constexpr int kStallSeconds = 1;
// 1.3 s of speech: one speech frame per 640 samples, after the example's 10 idle ones.
constexpr int kToneSamples = 20800;
constexpr int kToneSpeechFrames = (kToneSamples + 639) / 640;

std::string le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

struct WavFormat {
  uint16_t tag = 1;  // the subformat's, in the extensible layout
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  bool extensible = false;  // format tag 0xFFFE, the subformat a GUID of `tag`
  bool standardGuid = true;  // the rest of that GUID the standard formats' own
};

// A WAV of the tone (220 Hz at half scale) in format f; the fmt chunk after the data
// when fmtLast.
std::string wavBytes(const WavFormat& f, bool fmtLast = false) {
  std::string data;
  for (int i = 0; i < kToneSamples; ++i)
    data += le(static_cast<uint16_t>(static_cast<int16_t>(16384 * std::sin(2 * M_PI * 220 * i / 16000.0))), 2);
  const uint32_t block = f.channels * f.bits / 8u;
  std::string fmt = le(f.extensible ? 0xFFFE : f.tag, 2) + le(f.channels, 2) + le(f.rate, 4) + le(f.rate * block, 4) +
                    le(block, 2) + le(f.bits, 2);
  if (f.extensible)
    fmt += le(22, 2) + le(f.bits, 2) + le(4, 4) + le(f.tag, 2) +
           (f.standardGuid ? std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14)
                           : std::string(14, 'x'));
  const std::string fmtChunk = "fmt " + le(static_cast<uint32_t>(fmt.size()), 4) + fmt;
  const std::string dataChunk = "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
  const std::string body = fmtLast ? dataChunk + fmtChunk : fmtChunk + dataChunk;
  return "RIFF" + le(static_cast<uint32_t>(4 + body.size()), 4) + "WAVE" + body;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Ended {
  int status = -1;  // as waitpid gives it; -1 when the run had to be killed
  std::string out, err;
};

// The command line that runs the example with these arguments.
std::vector<std::string> exampleCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (underEmulation()) argv.emplace_back(ZO_TEST_EMULATOR);
  argv.emplace_back(ZO_LIVE_SESSION_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A command (the example's, unless given) started in a process group of its own,
// found on PATH, its standard output and error kept in files, its signals at their
// defaults and no core file. With `ffmpeg` set, that shell script is what it finds as
// ffmpeg on PATH.
class Example {
 public:
  explicit Example(const std::vector<std::string>& args, const std::string& ffmpeg = "",
                   int stallSeconds = kNoStallSeconds)
      : Example(ffmpeg, exampleCommand(args), stallSeconds) {}
  Example(const std::string& ffmpeg, std::vector<std::string> argv, int stallSeconds = kNoStallSeconds) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!ffmpeg.empty() && std::strncmp(*e, "PATH=", 5) == 0) continue;
      if (std::strncmp(*e, "ZO_LIVE_STALL_SECONDS=", 22) != 0) env.emplace_back(*e);
    }
    env.push_back("ZO_LIVE_STALL_SECONDS=" + std::to_string(stallSeconds));
    if (!ffmpeg.empty()) {
      writeFile(files_.file("ffmpeg"), "#!/bin/sh\n" + ffmpeg + "\n");
      ::chmod(files_.file("ffmpeg").c_str(), 0755);
      const char* path = std::getenv("PATH");
      env.push_back("PATH=" + files_.path() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    std::vector<char*> av, ev;
    for (std::string& a : argv) av.push_back(a.data());
    for (std::string& e : env) ev.push_back(e.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, files_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, files_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawnp(&pid_, av[0], &files, &attr, av.data(), ev.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << av[0] << ": " << std::strerror(rc);
      return;
    }
    const rlimit noCore = {0, 0};
    ::prlimit(pid_, RLIMIT_CORE, &noCore, nullptr);  // the signals sent to it dump none
  }
  ~Example() {
    if (pid_ > 0) reap(nullptr);
  }
  Example(const Example&) = delete;
  Example& operator=(const Example&) = delete;

  pid_t group() const { return pid_; }
  bool running() { return pid_ > 0 && !ended(); }
  // Waits for the run to end; one still running after `seconds` is killed and fails
  // the test.
  Ended finish(double seconds = kHangGuardSeconds) {
    Ended e;
    if (pid_ <= 0) return e;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool late = false;
    while (!ended() && !late) {
      late = std::chrono::steady_clock::now() > deadline;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reap(&e.status);
    if (late) e.status = -1;
    e.out = textOf(readFile(files_.file("out")));
    e.err = textOf(readFile(files_.file("err")));
    if (late) ADD_FAILURE() << "the example had not ended after " << seconds << " s:\n" << e.err;
    return e;
  }

 private:
  // The run has ended; it is not reaped yet, so its group's number is still its own.
  bool ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }
  // Kills what is left of the group (a script still holding, or the run itself) and
  // reaps the run.
  void reap(int* status) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, status, 0);
    pid_ = -1;
  }

  TempDir files_;
  pid_t pid_ = -1;
};

std::string describe(const Ended& e) {
  std::string s = WIFEXITED(e.status)     ? "exit " + std::to_string(WEXITSTATUS(e.status))
                  : WIFSIGNALED(e.status) ? "signal " + std::to_string(WTERMSIG(e.status))
                                          : "status " + std::to_string(e.status);
  return s + "\nstdout: " + e.out + "\nstderr: " + e.err;
}
bool exitedWith(const Ended& e, int code) {
  return e.status >= 0 && WIFEXITED(e.status) && WEXITSTATUS(e.status) == code;
}

// The bundle, the tone as a WAV and the MP4 the example made of it: the earlier
// output that every failing run must leave as it was. Made once for the suite.
struct Shared {
  TempDir dir;
  std::string bundle = dir.file("bundle");
  std::string tone = dir.file("tone.wav");
  std::vector<uint8_t> mp4;
  std::string made;  // what went wrong making them, or ""

  Shared() {
    std::string out;
    if (runCommand(toolCommand(ZO_MAKE_BUNDLE_TOOL) + " --out " + shellQuote(bundle) +
                       " --prior both --director probe --motion-pipeline 2>&1",
                   &out) != 0) {
      made = "the bundle tool failed: " + out;
      return;
    }
    writeFile(tone, wavBytes({}));
    Example run({bundle, "motion_pipeline", "probe", tone, dir.file("first.mp4")});
    const Ended e = run.finish();
    const std::string said = std::to_string(kToneSpeechFrames) + " speech frames from frame 10";
    if (!exitedWith(e, 0) || e.out.find(said) == std::string::npos) {
      made = "the example did not speak the tone: " + describe(e);
      return;
    }
    mp4 = readFile(dir.file("first.mp4"));
  }
};

const Shared& shared() {
  static const Shared s;
  return s;
}

class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(s.made, ""); }

  // Puts the earlier output into the folder as x.mp4; its path.
  std::string withOutput(const TempDir& in) {
    writeFile(in.file("x.mp4"), s.mp4.data(), s.mp4.size());
    return in.file("x.mp4");
  }
  // The folder holds the earlier output alone, as it was.
  void expectOutputKept(const std::string& in) {
    EXPECT_EQ(namesIn(in), std::vector<std::string>{"x.mp4"});
    EXPECT_TRUE(readFile(in + "/x.mp4") == s.mp4) << "x.mp4 changed";
  }
  std::vector<std::string> args(const std::string& wav, const std::string& out) {
    return {s.bundle, "motion_pipeline", "probe", wav, out};
  }
  // Waits until the run's own file in the folder holds `bytes` at least; false when
  // the run ended first, or after the hang guard.
  static bool partHolds(Example& run, const std::string& in, off_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardSeconds);
    while (run.running() && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : namesIn(in)) {
        struct stat st{};
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0 &&
            ::stat((in + "/" + name).c_str(), &st) == 0 && st.st_size >= bytes)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  const Shared& s = shared();
  TempDir folder;
};

// Each WAV the example cannot speak is refused at once with what it is; nothing is
// written beside the output.
TEST_F(LiveSession, AWavItCannotSpeakIsRefusedWithWhatItIs) {
  const std::string tone = wavBytes({});
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;  // the WAV at this path
    std::string why;                               // after "zo_live_session: PATH "
  };
  WavFormat stereo;
  stereo.channels = 2;
  stereo.rate = 44100;
  WavFormat extensibleFloat;
  extensibleFloat.extensible = true;
  extensibleFloat.tag = 3;
  extensibleFloat.bits = 32;
  WavFormat ownGuid;
  ownGuid.extensible = true;
  ownGuid.standardGuid = false;
  const std::vector<Case> cases = {
      {"a missing file", [](const std::string&) {}, ""},
      {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "is a folder, not a WAV"},
      {"an empty file", [](const std::string& p) { writeFile(p, ""); }, "is empty, not a WAV"},
      {"a text", [](const std::string& p) { writeFile(p, "speech, in words\n"); },
       "is no WAV: it does not begin with a RIFF WAVE header"},
      {"a WAV cut in its fmt chunk", [&](const std::string& p) { writeFile(p, tone.substr(0, 30)); },
       "is cut short: it ends before its data chunk"},
      {"a WAV cut in its data", [&](const std::string& p) { writeFile(p, tone.substr(0, 44 + 20000)); },
       "is cut short: its data chunk holds 20000 of 41600 bytes"},
      {"44.1 kHz stereo", [&](const std::string& p) { writeFile(p, wavBytes(stereo)); },
       "is no 16 kHz mono 16-bit PCM WAV: format 0x0001, 2 channels, 44100 Hz, 16 bits"},
      {"extensible 32-bit float", [&](const std::string& p) { writeFile(p, wavBytes(extensibleFloat)); },
       "is no 16 kHz mono 16-bit PCM WAV: format 0x0003 (extensible), 1 channel, 16000 Hz, 32 bits"},
      {"extensible of a GUID of its own", [&](const std::string& p) { writeFile(p, wavBytes(ownGuid)); },
       "is no 16 kHz mono 16-bit PCM WAV: format 0x0001 (extensible, a GUID of its own), 1 channel, 16000 Hz, 16 "
       "bits"},
      {"its data before its fmt chunk", [&](const std::string& p) { writeFile(p, wavBytes({}, true)); },
       "has no fmt chunk before its data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir in;
    const std::string wav = in.file("speech.wav");
    c.make(wav);
    const std::vector<std::string> before = namesIn(in.path());
    Example run(args(wav, in.file("x.mp4")));
    const Ended e = run.finish();
    const std::string said = c.why.empty() ? "zo_live_session: cannot read " + wav + ": No such file or directory\n"
                                           : "zo_live_session: " + wav + " " + c.why + "\n";
    EXPECT_TRUE(exitedWith(e, 1)) << describe(e);
    EXPECT_EQ(e.err, said);
    EXPECT_EQ(namesIn(in.path()), before);
  }
}

// 16 kHz mono 16-bit PCM in the extensible layout is the same speech as in the plain
// one: every speech frame spoken, into a whole MP4.
TEST_F(LiveSession, PcmInTheExtensibleLayoutIsSpoken) {
  WavFormat extensible;
  extensible.extensible = true;
  const std::string wav = folder.file("extensible.wav");
  writeFile(wav, wavBytes(extensible));
  Example run(args(wav, folder.file("x.mp4")));
  const Ended e = run.finish();
  ASSERT_TRUE(exitedWith(e, 0)) << describe(e);
  EXPECT_NE(e.out.find(std::to_string(kToneSpeechFrames) + " speech frames from frame 10"), std::string::npos) << e.out;
  std::string probe;
  EXPECT_EQ(runCommand(shellQuote(ffmpegTool()) + " -v error -i " + shellQuote("file:" + folder.file("x.mp4")) +
                           " -f null - 2>&1",
                       &probe),
            0)
      << probe;
  EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"extensible.wav", "x.mp4"}));
}

// The longest name a folder takes is an output like any other: the run's own file
// beside it has a name of its own length.
TEST_F(LiveSession, AnOutputNameOfTheLongestLengthIsWritten) {
  const std::string name = std::string(NAME_MAX - 4, 'n') + ".mp4";
  Example run(args(s.tone, folder.file(name)));
  const Ended e = run.finish();
  ASSERT_TRUE(exitedWith(e, 0)) << describe(e);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{name});
  EXPECT_GT(readFile(folder.file(name)).size(), 0u);
}

// ffmpeg writing onto a full file system: ffmpeg fails, the run says so, the earlier
// MP4 stays as it was and the run's own file goes. The file system (tmpfs, in a mount
// namespace of the run's own) has room for the earlier MP4 and half another.
TEST_F(LiveSession, AFullFileSystemLeavesTheEarlierMp4AsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  const std::string disk = folder.file("disk"), seen = folder.file("seen"), earlier = folder.file("earlier.mp4");
  ::mkdir(disk.c_str(), 0755);
  ::mkdir(seen.c_str(), 0755);
  writeFile(earlier, s.mp4.data(), s.mp4.size());
  const size_t pages = (s.mp4.size() + 4095) / 4096;
  const std::string size = std::to_string(4 * (pages + (pages + 1) / 2)) + "k";
  // Mounts, runs the example, and copies what the folder holds out of the namespace;
  // 97: no mount could be made.
  const std::string script =
      "disk=$1 seen=$2 earlier=$3 size=$4; shift 4; mount -t tmpfs -o size=$size tmpfs \"$disk\" || exit 97; "
      "cp \"$earlier\" \"$disk/x.mp4\" || exit 97; \"$@\"; rc=$?; cp -a \"$disk/.\" \"$seen/\"; exit $rc";
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, "sh", disk, seen, earlier, size};
  for (const std::string& x : exampleCommand(args(s.tone, disk + "/x.mp4"))) argv.push_back(x);
  Example run("", argv);
  const Ended e = run.finish();
  if (exitedWith(e, 97)) GTEST_SKIP() << "no tmpfs could be mounted in a mount namespace: " << e.err;
  EXPECT_TRUE(exitedWith(e, 1)) << describe(e);
  EXPECT_NE(e.err.find("No space left on device"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("zo_live_session: ffmpeg failed (exit status 1)\n"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("zo_live_session: no MP4 written"), std::string::npos) << e.err;
  expectOutputKept(seen);
}

// An ffmpeg that fails, in each way it can: the run says how, leaves the earlier
// output as it was and removes its own file. The script in ffmpeg's place reads the
// frames (some, or all) and writes into the file it was handed (fd 3), or runs the
// real ffmpeg under a file-size limit whose signal it ignores, so that its writes
// fail as on a full disk.
TEST_F(LiveSession, AnFfmpegThatFailsLeavesTheEarlierOutputAsItWas) {
  // The earlier MP4 less its last byte, and with its movie box renamed.
  const std::string cut = folder.file("cut.mp4"), noMovie = folder.file("no_movie.mp4");
  writeFile(cut, s.mp4.data(), s.mp4.size() - 1);
  std::vector<uint8_t> renamed = s.mp4;
  bool moved = false;
  for (size_t at = 0; at + 8 <= renamed.size();) {
    const size_t size = size_t{renamed[at]} << 24 | size_t{renamed[at + 1]} << 16 | size_t{renamed[at + 2]} << 8 |
                        renamed[at + 3];
    if (std::memcmp(&renamed[at + 4], "moov", 4) == 0) {
      std::memcpy(&renamed[at + 4], "free", 4);
      moved = true;
    }
    if (size < 8) break;
    at += size;
  }
  ASSERT_TRUE(moved) << "the earlier MP4 has no top-level movie box";
  writeFile(noMovie, renamed.data(), renamed.size());

  struct Case {
    const char* what;
    std::string ffmpeg;  // the script
    std::string said;    // on standard error
  };
  const std::string real = shellQuote(ffmpegTool());
  const std::vector<Case> cases = {
      {"the real one under a file-size limit", "ulimit -f 16; trap '' XFSZ; exec " + real + " \"$@\"",
       "zo_live_session: ffmpeg failed (exit status 1)\n"},
      {"killed while it reads", "head -c 4096 >&3; kill -KILL $$",
       "zo_live_session: ffmpeg was killed by signal 9 (" + std::string(strsignal(SIGKILL)) + ")\n"},
      {"ended well before the last frame", "head -c 4096 >&3; exit 0",
       "zo_live_session: ffmpeg ended before it took every frame\n"},
      {"ended well on an MP4 cut short", "cat >/dev/null; cat " + shellQuote(cut) + " >&3",
       "zo_live_session: the MP4 ffmpeg wrote is not whole: it ends inside a box\n"},
      {"ended well on an MP4 without its movie box", "cat >/dev/null; cat " + shellQuote(noMovie) + " >&3",
       "zo_live_session: the MP4 ffmpeg wrote is not whole: it holds no movie box (moov)\n"},
      {"ended well on nothing", "cat >/dev/null", "zo_live_session: the MP4 ffmpeg wrote is not whole: it is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir in;
    Example run(args(s.tone, withOutput(in)), c.ffmpeg);
    const Ended e = run.finish();
    EXPECT_TRUE(exitedWith(e, 1)) << describe(e);
    EXPECT_NE(e.err.find(c.said + "zo_live_session: no MP4 written"), std::string::npos) << e.err;
    expectOutputKept(in.path());
  }
}

// A signal a terminal sends (or kill, or timeout) to the run's process group while
// ffmpeg writes: the run removes its own file, leaves the earlier output as it was
// and ends by that signal. ffmpeg's place is held by a script that notes the signals
// it was started with, writes a little into the file and waits to be ended; the
// signal is sent once that is in the file. ffmpeg blocks none of them (the signal
// reaches it too) and takes SIGPIPE at its default.
TEST_F(LiveSession, ASignalToItsGroupRemovesTheRunsFileAndEndsTheRun) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir in, notes;
    const std::string noted = notes.file("signals");
    // Read by the shell itself: a command it forks could see the mask it holds while forking.
    Example run(args(s.tone, withOutput(in)),
                "while read -r k v; do case $k in Sig*) echo \"$k $v\";; esac; done </proc/$$/status >" +
                    shellQuote(noted) + "; head -c 4096 >&3; exec sleep 100000");
    ASSERT_TRUE(partHolds(run, in.path(), 4096)) << describe(run.finish());
    ASSERT_EQ(::kill(-run.group(), sig), 0);
    const Ended e = run.finish();
    EXPECT_TRUE(e.status >= 0 && WIFSIGNALED(e.status) && WTERMSIG(e.status) == sig) << describe(e);
    expectOutputKept(in.path());
    const std::string signals = textOf(readFile(noted));
    EXPECT_NE(signals.find("SigBlk: 0000000000000000\n"), std::string::npos) << signals;
    const size_t ignored = signals.find("SigIgn: ");
    ASSERT_NE(ignored, std::string::npos) << signals;
    EXPECT_EQ(std::stoull(signals.substr(ignored + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << signals;
  }
}

// An ffmpeg that stops: stopped while it reads the frames, or once it has read them
// all. The run waits out its stall bound (here kStallSeconds), says so, kills it and
// keeps the earlier output.
class StalledFfmpeg : public LiveSession {
 protected:
  void expectStallEnds(const std::string& ffmpeg, const std::string& said) {
    Example run(args(s.tone, withOutput(folder)), ffmpeg, kStallSeconds);
    const Ended e = run.finish();
    EXPECT_TRUE(exitedWith(e, 1)) << describe(e);
    EXPECT_NE(e.err.find(said + "zo_live_session: no MP4 written"), std::string::npos) << e.err;
    expectOutputKept(folder.path());
  }
};

TEST_F(StalledFfmpeg, OneStoppedWhileItReadsTheFramesEndsTheRun) {
  expectStallEnds("head -c 4096 >&3; kill -STOP $$", "zo_live_session: ffmpeg has taken nothing for " +
                                                          std::to_string(kStallSeconds) +
                                                          " s: it is stopped or stuck\n");
}

TEST_F(StalledFfmpeg, OneStoppedAfterTheLastFrameEndsTheRun) {
  expectStallEnds("cat >&3; kill -STOP $$", "zo_live_session: ffmpeg has not ended " + std::to_string(kStallSeconds) +
                                                " s after the last frame: it is stopped or stuck\n");
}

}  // namespace
}  // namespace zo::test
