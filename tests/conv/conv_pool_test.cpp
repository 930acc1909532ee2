// The engine's worker pool: every task once, worker numbers, stage ordering,
// failures carried back to the dispatcher, and no thread outliving the pool or a
// constructor that could not start all of them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "conv_fixture.h"
#include "render/zo_conv_pool.h"
#include "support/fixture.h"

namespace zo::conv {
namespace {

TEST(EnginePool, RunsEveryTaskOnceOnAValidWorker) {
  for (const int threads : {1, 2, 5}) {
    Pool pool(threads);
    for (const int count : {0, 1, 3, 257}) {
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      std::vector<int> worker(static_cast<size_t>(count), -1);
      pool.dispatch(count, [&](int i, int w) {
        runs[static_cast<size_t>(i)].fetch_add(1);
        worker[static_cast<size_t>(i)] = w;  // each index has one writer
      });
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << threads << " " << count << " " << i;
        ASSERT_GE(worker[static_cast<size_t>(i)], 0);
        ASSERT_LT(worker[static_cast<size_t>(i)], threads);
        if (threads == 1) {
          ASSERT_EQ(worker[static_cast<size_t>(i)], 0);
        }
      }
    }
  }
}

TEST(EnginePool, AStageSeesEverythingThePreviousOneWrote) {
  Pool pool(4);
  std::vector<int> a(1000), b(1000);
  for (int round = 0; round < 20; ++round) {
    pool.dispatch(1000, [&](int i, int) { a[static_cast<size_t>(i)] = i + round; });
    pool.dispatch(1000, [&](int i, int) { b[static_cast<size_t>(i)] = a[static_cast<size_t>(999 - i)] * 2; });
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(b[static_cast<size_t>(i)], (999 - i + round) * 2);
  }
}

TEST(EnginePool, AFailingTaskIsRethrownToTheDispatcherAndThePoolGoesOn) {
  Pool pool(3);
  const auto failOn = [&](int bad, auto make) {
    std::atomic<int> ran{0};
    try {
      pool.dispatch(64, [&](int i, int) {
        ran.fetch_add(1);
        if (i == bad) throw make();
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // On whichever worker takes it, worker 0 included.
  for (int bad : {0, 5, 63}) {
    EXPECT_EQ(failOn(bad, [] { return std::runtime_error("task failed"); }), "task failed");
  }
  EXPECT_EQ(failOn(7, [] { return std::bad_alloc(); }), std::bad_alloc().what());
  // One worker takes the tasks in index order: a failure stops the stage, so no
  // task after the failing one starts.
  Pool single(1);
  std::vector<int> ran;
  EXPECT_EQ(test::errorOf([&] {
              single.dispatch(64, [&](int i, int) {
                ran.push_back(i);
                if (i == 5) throw std::runtime_error("task failed");
              });
            }),
            "task failed");
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  std::atomic<int> total{0};
  pool.dispatch(100, [&](int, int) { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 100);
}

TEST(EnginePool, ThreadsEndWithThePool) {
  const test::ThreadCensus before;
  {
    Pool pool(4);
    test::expectThreadsAdded(before, 3);
    pool.dispatch(8, [](int, int) {});
  }
  test::expectThreadsAdded(before, 0);
  { Pool single(1); }  // joins nothing
  test::expectThreadsAdded(before, 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long virtualBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

TEST(EnginePool, AThreadThatCannotStartLeavesNoneRunning) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own mappings fail first under an address-space limit";
  ZO_SKIP_UNDER_EMULATION("qemu-user maps thread stacks outside the address-space limit");
  // In a child: an address-space limit that leaves room for a thread stack or two
  // makes a later std::thread fail; the pool must join those it started.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a child that hangs instead of failing still ends
    const test::ThreadCensus before;
    const rlim_t limit = static_cast<rlim_t>(virtualBytes()) + (20u << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(10);
    bool threw = false;
    try {
      Pool pool(64);
    } catch (const std::system_error&) {
      threw = true;
    }
    _exit(!threw ? 11 : before.added(0) != 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: no failure, 12: threads left running";
}

}  // namespace
}  // namespace zo::conv
