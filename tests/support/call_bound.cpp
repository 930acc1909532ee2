#include "support/call_bound.h"

#include "support/fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace zo::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
  Clock::time_point deadline;
  std::string what;
  double seconds;
};

// One watchdog thread for the process that started it; never ends, never joined.
struct Watchdog {
  std::mutex mu;
  std::condition_variable changed;
  std::map<uint64_t, Watch> watches;
  uint64_t next = 1;
  pid_t owner = ::getpid();

  Watchdog() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (watches.empty()) {
        changed.wait(lk);
        continue;
      }
      auto first = watches.begin();
      for (auto it = watches.begin(); it != watches.end(); ++it)
        if (it->second.deadline < first->second.deadline) first = it;
      if (Clock::now() < first->second.deadline) {
        changed.wait_until(lk, first->second.deadline);
        continue;
      }
      const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(stderr, "%s%s%s: %s has not returned within %.0f s: a wait inside it never ended\n",
                   test != nullptr ? test->test_suite_name() : "", test != nullptr ? "." : "",
                   test != nullptr ? test->name() : "a test", first->second.what.c_str(), first->second.seconds);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
};

Watchdog& watchdog() {
  static Watchdog* w = new Watchdog;  // lives until the process ends
  return *w;
}

}  // namespace

CallBound::CallBound(std::string what, double seconds) {
  Watchdog& w = watchdog();
  if (::getpid() != w.owner) return;
  if (underEmulation()) seconds *= 4;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::lock_guard<std::mutex> lk(w.mu);
    id_ = w.next++;
    w.watches.emplace(id_, Watch{deadline, std::move(what), seconds});
  }
  w.changed.notify_all();
}

CallBound::~CallBound() {
  if (id_ == 0) return;
  Watchdog& w = watchdog();
  std::lock_guard<std::mutex> lk(w.mu);
  w.watches.erase(id_);
}

}  // namespace zo::test
