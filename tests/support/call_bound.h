// A bound on a call into the library that waits inside it (for a lock, a thread, a
// child): while a CallBound lives, a watchdog thread of its own ends the test process
// with a message naming the call and the test once the bound has passed, where a
// fault would otherwise hang the test until CI gives up. The thread lives only as
// long as the bound, so a test forks from a process without it; a forked child gets
// no watchdog (the test that forked it bounds its wait for the child).
//
//   { const CallBound bound("zo_create on " + path); ctx = zo_create(...); }
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zo::test {

// Far beyond any call a loaded machine makes in a passing run; four times that under
// an emulator.
constexpr double kCallBoundSeconds = 60;

class CallBound {
 public:
  explicit CallBound(std::string what, double seconds = kCallBoundSeconds);
  ~CallBound();
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable returned_;
  bool done_ = false;
  std::thread watchdog_;  // not started in a forked child
};

}  // namespace zo::test
