/*
 * Gives the tests scratch files, shell commands, Python fixtures, thread counts and temporary
 * changes to the environment and to stderr. File helpers report trouble by throwing
 * std::runtime_error, while runPython, makeFifo and expectThreadsAdded record a gtest failure on
 * the current test. TempDir, ScopedEnv and StderrCapture take their effect in the constructor and
 * undo it in the destructor. Python scripts travel through TempDir, writeFile and shellQuote
 * before runCommand hands the finished line to popen.
 */
#include "support/fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zo::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zo_test_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  path_ = buf.data();
  owner_ = static_cast<int>(::getpid());
}

TempDir::~TempDir() {
  if (static_cast<int>(::getpid()) != owner_) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f) throw std::runtime_error("short write to " + path);
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, text.data(), text.size());
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Reads to the end of the output before pclose, so a talkative child cannot stall on a full pipe.
// Gives -1 when popen fails or the shell did not exit normally; stderr is not captured unless the
// command redirects it.
int runCommand(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, got);
  }
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

void makeFifo(const std::string& path) {
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

std::string errorOfUnblocked(const std::string& fifo, const std::function<void()>& fn) {
  auto result = std::async(std::launch::async, [&] { return errorOf(fn); });
  // Long enough that only a reader blocked in open() runs it out, even on a loaded machine.
  if (result.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return result.get();
  // A reader blocked in open() returns once a writer comes; closing at once gives it EOF.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // The O_NONBLOCK open fails instead of waiting when no reader has the FIFO open, so writer may
  // be negative here.
  if (writer >= 0) ::close(writer);
  return "(hung on the FIFO " + fifo + "; released) " + result.get();
}

bool underEmulation() { return ZO_TEST_EMULATOR[0] != '\0'; }

namespace {

std::vector<long> taskIds() {
  std::vector<long> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.push_back(std::strtol(e->d_name, nullptr, 10));
  closedir(d);
  // added() looks ids up with binary_search, which needs them sorted.
  std::sort(ids.begin(), ids.end());
  return ids;
}

#if defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerThreads = 1;
#else
constexpr size_t kSanitizerThreads = 0;
#endif

// ThreadSanitizer starts a thread of its own when the process first starts one:
// start one first, so that every census includes it, and wait until the first one
// has left, so that none includes that.
void warmThreads() {
  // A static initializer runs once per process, so only the first census pays for the warm-up.
  static const bool warm = [] {
    const std::vector<long> before = taskIds();
    std::thread([] {}).join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Under ThreadSanitizer one task more than before is expected to stay: from 1 task the wait
    // ends at 2 or fewer, without it at 1.
    while (taskIds().size() > before.size() + kSanitizerThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }();
  (void)warm;
}

}  // namespace

ThreadCensus::ThreadCensus() {
  warmThreads();
  ids_ = taskIds();
}

int ThreadCensus::added(int settle) const {
  const auto count = [&] {
    const std::vector<long> now = taskIds();
    return static_cast<int>(std::count_if(now.begin(), now.end(), [&](long id) {
      return !std::binary_search(ids_.begin(), ids_.end(), id);
    }));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int n = count();
  // A negative settle takes a single reading. When the deadline passes, the last count is returned
  // as it is, so the caller's comparison shows the mismatch.
  while (settle >= 0 && n != settle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count();
  }
  return n;
}

void expectThreadsAdded(const ThreadCensus& census, int count) {
  if (underEmulation()) return;
  EXPECT_EQ(census.added(count), count);
}

std::string toolCommand(const std::string& path) {
  const std::string emulator = ZO_TEST_EMULATOR;
  return emulator.empty() ? shellQuote(path) : shellQuote(emulator) + " " + shellQuote(path);
}

// Inside single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::string exactNumber(float v) {
  char buf[32];
  // Nine significant digits are enough to tell any two floats apart: 0.1f becomes 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

std::string fixturePython() { return ZO_FIXTURE_PYTHON; }
std::string ffmpegTool() { return ZO_FFMPEG_TOOL; }

std::string supportScript(const std::string& name) {
  const std::vector<uint8_t> bytes = readFile(std::string(ZO_SOURCE_DIR) + "/tests/support/" + name);
  return std::string(bytes.begin(), bytes.end());
}

bool runPython(const std::string& script, const std::vector<std::string>& args) {
  const std::string py = fixturePython();
  if (py.empty()) {
    ADD_FAILURE() << "no python interpreter with onnx and numpy was found at configure time";
    return false;
  }
  TempDir dir;
  const std::string path = dir.file("fixture.py");
  writeFile(path, script);
  // The scripts import their shared helpers from tests/support.
  std::string cmd = "PYTHONPATH=" + shellQuote(std::string(ZO_SOURCE_DIR) + "/tests/support") + " " + shellQuote(py) +
                    " " + shellQuote(path);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  std::string out;
  // Python writes its traceback to stderr, so that is merged into the output the failure message
  // shows.
  const int rc = runCommand(cmd + " 2>&1", &out);
  if (rc != 0) {
    ADD_FAILURE() << "fixture script failed (" << rc << "):\n" << out;
    return false;
  }
  return true;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    // Copied, because the setenv below may invalidate the pointer getenv gave. had_ tells a
    // variable that was set but empty from one that was unset.
    old_ = old;
  }
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

StderrCapture::StderrCapture() {
  char templ[] = "/tmp/zo_stderr_XXXXXX";
  const int fd = mkstemp(templ);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = templ;
  // Text still buffered belongs to the old stderr and must leave before descriptor 2 is switched.
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

std::string StderrCapture::take() {
  // The first call restores descriptor 2 and closes the saved one; later calls, the destructor's
  // included, only read the file again.
  if (!taken_) {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    taken_ = true;
  }
  std::ifstream f(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

StderrCapture::~StderrCapture() {
  take();
  unlink(path_.c_str());
}

}  // namespace zo::test
