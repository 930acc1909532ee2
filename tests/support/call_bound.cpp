/*
 * Runs a watchdog thread beside a call that waits. The constructor starts it, and the destructor
 * sets done_ under mu_, wakes it and joins it. If the bound passes first, the thread prints its
 * message and ends the process.
 */
#include "support/call_bound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/fixture.h"

namespace zo::test {
namespace {

// The test process itself, as it was before any test forked.
const pid_t kTestProcess = ::getpid();

}  // namespace

CallBound::CallBound(std::string what, double seconds) {
  if (::getpid() != kTestProcess) return;
  if (underEmulation()) seconds *= 4;
  watchdog_ = std::thread([this, what = std::move(what), seconds] {
    std::unique_lock<std::mutex> lk(mu_);
    if (returned_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return done_; })) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s%s%s: %s has not returned within %.0f s: a wait inside it never ended\n",
                 test != nullptr ? test->test_suite_name() : "", test != nullptr ? "." : "",
                 test != nullptr ? test->name() : "a test", what.c_str(), seconds);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, which could themselves wait on the stuck call,
    // so stderr is flushed by hand first.
    std::_Exit(1);
  });
}

CallBound::~CallBound() {
  if (!watchdog_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
  }
  returned_.notify_all();
  watchdog_.join();
}

}  // namespace zo::test
