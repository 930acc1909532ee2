// Helpers shared by the tests: scratch directories, files, and the fixture tools
// (Debian's python with onnx, the ffmpeg command) that write inputs at test time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zo::test {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  // Only the process that made it removes it: a forked child that exits normally
  // must not take a fixture its parent still reads.
  int owner_;
};

void writeFile(const std::string& path, const void* data, size_t size);
void writeFile(const std::string& path, const std::string& text);
std::vector<uint8_t> readFile(const std::string& path);

// The text of the std::runtime_error fn throws, or "(no exception)".
std::string errorOf(const std::function<void()>& fn);
// Makes a FIFO at path (replacing what is there) for a reader that must not block.
void makeFifo(const std::string& path);
// errorOf(fn) on another thread, given 10 seconds: a call still blocked on the FIFO
// then is released by opening the FIFO's write end, and the result says it hung.
std::string errorOfUnblocked(const std::string& fifo, const std::function<void()>& fn);

// Runs a shell command; returns its exit status and, when asked, its stdout.
int runCommand(const std::string& command, std::string* out = nullptr);
std::string shellQuote(const std::string& s);
// Whether the tests run under an emulator (a cross build's, such as qemu-aarch64).
bool underEmulation();
// Skips the current test under emulation, saying why it cannot run there; the
// emulated runs list every such skip with its reason.
#define ZO_SKIP_UNDER_EMULATION(reason) \
  do {                                   \
    if (::zo::test::underEmulation()) GTEST_SKIP() << "not under emulation: " << (reason); \
  } while (0)

// The threads of this process at one moment, from /proc/self/task, taken after a
// first thread has come and gone (so a sanitizer's own thread is among them). Later
// counts are of the threads running then that were not running at the census: one
// that was (a joined thread still leaving, on a loaded machine for seconds) and
// leaves afterwards neither hides a thread left behind nor is waited for.
class ThreadCensus {
 public:
  ThreadCensus();
  // Threads running now that were not at the census. A joined thread can stay listed
  // for a moment after the join returns, so with `settle` the count is read again
  // until it equals settle (a minute at most).
  int added(int settle = -1) const;

 private:
  std::vector<long> ids_;  // sorted
};

// Expects `count` threads running that were not at the census; qemu-user's own
// threads come and go in /proc/self/task, so under emulation nothing is checked.
void expectThreadsAdded(const ThreadCensus& census, int count);

// A shell command that runs one of the build's own programs: the path quoted, behind
// the emulator in a cross build (the tests themselves run under it there too).
std::string toolCommand(const std::string& path);

// Debian's interpreter that imports onnx and numpy, or empty when none was found.
std::string fixturePython();
// The text of the fixture script tests/support/NAME of the source tree.
std::string supportScript(const std::string& name);
// A float as a decimal text that reads back to the same float (for JSON and scripts).
std::string exactNumber(float v);
// Runs `script` (Python source) with fixturePython() and the given arguments; it
// may import the helpers of tests/support (onnx_fixture.py).
// Fails the current test with the script's output when it exits non-zero.
bool runPython(const std::string& script, const std::vector<std::string>& args = {});

// The ffmpeg command, or empty.
std::string ffmpegTool();

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Captures what the process writes to standard error between construction and take().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string take();

 private:
  int saved_ = -1;
  std::string path_;
  bool taken_ = false;
};

}  // namespace zo::test
