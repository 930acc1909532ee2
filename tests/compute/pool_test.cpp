/*
 * Checks how the pool splits a range, which threads run the parts, and how it behaves when calls
 * are nested, concurrent or throwing. Most tests go through record(), which runs one parallel
 * range and returns its pieces sorted by start, each with the id of the thread that ran it.
 * Expectations are derived from threads(), so they hold for different worker counts, and tests
 * that need a real split skip themselves when there is one worker. The last two tests depend on
 * how the process was started and skip in an ordinary run.
 */
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compute/zo_pool_count.h"
#include "compute/zo_pool_here.h"
#include "support/fixture.h"
#include "zo/zo_pool.hpp"

namespace {

// One call of the job: the half-open range [begin, end) and the thread that ran it.
struct Piece {
  size_t begin, end;
  std::thread::id thread;
};

// Runs one parallel range and records every call of the job.
std::vector<Piece> record(size_t n, size_t minChunk) {
  // Parts run at the same time and finish in any order, so the lock guards the push and the sort
  // restores range order. Once parallelRange has returned, no part is running and the vector can
  // be read without the lock.
  std::mutex m;
  std::vector<Piece> pieces;
  zo::pool::parallelRange(n, minChunk, [&](size_t b, size_t e) {
    std::lock_guard<std::mutex> lock(m);
    pieces.push_back({b, e, std::this_thread::get_id()});
  });
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
  return pieces;
}

TEST(PoolCount, RuleTable) {
  using zo::pool::detail::kUnknownHardwareCeiling;
  using zo::pool::detail::resolveThreadCount;
  // A null string stands for an unset variable, and hardware 0 for an unknown thread count.
  struct Case {
    const char* core;
    const char* paste;
    unsigned hardware;
    int expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 16, 4},  // default
      {nullptr, nullptr, 2, 2},   // default capped at the hardware
      {"0", nullptr, 16, 1},
      {"-3", nullptr, 16, 1},
      {"abc", nullptr, 16, 1},
      {"", "2", 16, 2},           // empty counts as unset
      {"", "", 16, 4},
      {"3", "9", 16, 3},          // core wins over paste
      {nullptr, "0", 16, 1},
      {" 6", nullptr, 16, 6},     // strtol skips leading blanks
      {"5x", nullptr, 16, 5},     // and stops at the first non-digit
      {"100", nullptr, 12, 12},   // capped at the hardware
      {"100", nullptr, 0, kUnknownHardwareCeiling},
      {"2", nullptr, 0, 2},
      {"99999999999999", nullptr, 0, kUnknownHardwareCeiling},  // saturates, never wraps
      {"99999999999999", nullptr, 8, 8},
      {"-99999999999999", nullptr, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "core=" << (c.core ? c.core : "(unset)")
                                      << " paste=" << (c.paste ? c.paste : "(unset)") << " hw=" << c.hardware);
    EXPECT_EQ(resolveThreadCount(c.core, c.paste, c.hardware), c.expected);
  }
}

TEST(Pool, PartCountFollowsTheWorkerCount) {
  const int t = zo::pool::threads();
  ASSERT_GE(t, 1);
  EXPECT_TRUE(zo::pool::available());
  for (size_t n : {0u, 1u, 2u, 7u, 10u, 100u, 100000u}) {
    for (size_t minChunk : {0u, 1u, 3u, 4u, 50u}) {
      // The part count is the number of whole minimum chunks, at least 1 and at most the worker
      // count; minChunk 0 acts as 1. With 4 workers, n 10 and minChunk 3 give 3 parts, while
      // minChunk 4 gives 2.
      const size_t q = n / std::max<size_t>(minChunk, 1);
      const int expected = (t <= 1 || q <= 1) ? 1 : static_cast<int>(std::min<size_t>(q, t));
      EXPECT_EQ(zo::pool::parts(n, minChunk), expected) << "n=" << n << " minChunk=" << minChunk;
    }
  }
  // Seven items hold just one whole chunk of 4, so the range is not split, whatever the worker
  // count.
  EXPECT_EQ(zo::pool::parts(7, 4), 1);
  EXPECT_EQ(zo::pool::parts(8, 0), zo::pool::parts(8, 1));
}

TEST(Pool, PartsAreContiguousDisjointAndCoverTheRange) {
  const std::thread::id caller = std::this_thread::get_id();
  for (size_t n : {2u, 5u, 9u, 10u, 64u, 1001u}) {
    for (size_t minChunk : {0u, 1u, 2u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " minChunk=" << minChunk);
      const int p = zo::pool::parts(n, minChunk);
      const std::vector<Piece> pieces = record(n, minChunk);
      ASSERT_FALSE(pieces.empty());
      EXPECT_EQ(pieces.front().begin, 0u);
      EXPECT_EQ(pieces.front().thread, caller);  // the caller always runs part 0
      EXPECT_EQ(pieces.back().end, n);
      // The chunk is rounded up, so trailing parts can be empty. With n 9 and 4 parts it is 3, the
      // pieces are [0,3) [3,6) [6,9), and part 3 makes no call. That is why the piece count is
      // checked as at most p, not equal to it.
      const size_t chunk = (n + p - 1) / p;
      std::set<std::thread::id> threads;
      for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LT(pieces[i].begin, pieces[i].end);  // empty parts call nothing
        EXPECT_EQ(pieces[i].begin, i * chunk);
        EXPECT_EQ(pieces[i].end, std::min((i + 1) * chunk, n));
        threads.insert(pieces[i].thread);
      }
      EXPECT_EQ(threads.size(), pieces.size());  // one thread per part
      EXPECT_LE(pieces.size(), static_cast<size_t>(p));
    }
  }
}

TEST(Pool, WorkersAreReusedAcrossCalls) {
  if (zo::pool::threads() < 2) GTEST_SKIP() << "one worker: nothing splits";
  const size_t n = 1000;
  std::set<std::thread::id> seen;
  for (int call = 0; call < 200; ++call) {
    for (const Piece& piece : record(n, 1)) seen.insert(piece.thread);
  }
  // Starting new threads for each call would let the set grow past the worker count over 200
  // calls.
  EXPECT_EQ(seen.size(), static_cast<size_t>(zo::pool::threads()));
}

TEST(Pool, EmptyRangeCallsTheJobOnceOnTheCaller) {
  // A job must therefore cope with begin == end, since an empty range still reaches it.
  const std::vector<Piece> pieces = record(0, 1);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].begin, 0u);
  EXPECT_EQ(pieces[0].end, 0u);
  EXPECT_EQ(pieces[0].thread, std::this_thread::get_id());
}

// threadsHere() says so beforehand: 1 there, every worker outside a range.
TEST(Pool, NestedCallOnTheCallersPartRunsInline) {
  if (zo::pool::threads() < 2) GTEST_SKIP() << "one worker: nothing splits";
  EXPECT_EQ(zo::pool::threadsHere(), zo::pool::threads());
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<Piece> inner;
  int here = 0;
  zo::pool::parallelRange(100, 1, [&](size_t b, size_t) {
    // Just part 0 starts at 0, so one thread writes here and inner and no lock is needed.
    if (b != 0) return;
    EXPECT_EQ(std::this_thread::get_id(), caller);
    here = zo::pool::threadsHere();
    inner = record(50, 1);
  });
  EXPECT_EQ(here, 1);
  // The mark that makes nested calls run inline must be gone once the range ends, or later ranges
  // on this thread would stop splitting.
  EXPECT_EQ(zo::pool::threadsHere(), zo::pool::threads());
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].begin, 0u);
  EXPECT_EQ(inner[0].end, 50u);
  EXPECT_EQ(inner[0].thread, caller);
}

// threadsHere() there says so too.
TEST(Pool, NestedCallOnAWorkerBuildsThatWorkerItsOwnPool) {
  const int t = zo::pool::threads();
  if (t < 2) GTEST_SKIP() << "one worker: nothing splits";
  std::mutex m;
  std::set<std::thread::id> outer;
  std::vector<Piece> inner;
  std::thread::id worker;
  int here = 0;
  // With n equal to the worker count each part holds one item, so b is also the part number.
  zo::pool::parallelRange(static_cast<size_t>(t), 1, [&](size_t b, size_t) {
    {
      std::lock_guard<std::mutex> lock(m);
      outer.insert(std::this_thread::get_id());
    }
    if (b != 1) return;  // part 1 runs on worker 1
    // These three variables are written by part 1 alone and read after the range has returned,
    // unlike outer, which every part touches.
    worker = std::this_thread::get_id();
    here = zo::pool::threadsHere();
    // Ten items per worker split into t parts, so the nested range shows a full set of threads.
    inner = record(static_cast<size_t>(t) * 10, 1);
  });
  EXPECT_EQ(here, t);
  ASSERT_EQ(inner.size(), static_cast<size_t>(t));
  EXPECT_EQ(inner[0].thread, worker);
  std::set<std::thread::id> innerThreads;
  for (const Piece& piece : inner) innerThreads.insert(piece.thread);
  EXPECT_EQ(innerThreads.size(), static_cast<size_t>(t));
  // Counting starts at 1 because inner part 0 runs on the outer worker itself, which is already in
  // the outer set.
  for (size_t i = 1; i < inner.size(); ++i) EXPECT_EQ(outer.count(inner[i].thread), 0u) << "inner part " << i;
}

TEST(Pool, ConcurrentCallersUseTheirOwnWorkers) {
  constexpr int kCallers = 3;
  constexpr size_t kN = 4096;
  std::vector<std::set<std::thread::id>> used(kCallers);
  std::vector<long> sums(kCallers, 0);
  std::vector<std::thread> callers;
  // No caller ends (taking its workers with it) before all are done: the system
  // may hand an ended thread's id to a later one.
  std::latch done(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    // c is captured by value because the loop goes on changing it while the threads run.
    callers.emplace_back([&, c] {
      // One mutex per caller is enough: used[c] is touched just by the parts of caller c's own
      // ranges.
      std::mutex m;
      for (int round = 0; round < 50; ++round) {
        std::atomic<long> sum{0};
        zo::pool::parallelRange(kN, 16, [&](size_t b, size_t e) {
          long local = 0;
          for (size_t i = b; i < e; ++i) local += static_cast<long>(i);
          // Each part adds its total once, and the atomic keeps additions from different parts
          // from being lost.
          sum += local;
          std::lock_guard<std::mutex> lock(m);
          used[c].insert(std::this_thread::get_id());
        });
        sums[c] += sum.load();
      }
      done.arrive_and_wait();
    });
  }
  for (std::thread& t : callers) t.join();
  // One round sums 0 to 4095, which is 8386560, and there are 50 rounds. A part that was dropped
  // or run twice would change the total.
  const long expected = 50L * static_cast<long>(kN * (kN - 1) / 2);
  for (int c = 0; c < kCallers; ++c) {
    EXPECT_EQ(sums[c], expected);
    EXPECT_EQ(used[c].size(), static_cast<size_t>(zo::pool::threads()));
    // Each pair of callers is compared once, and their thread sets must be disjoint.
    for (int d = c + 1; d < kCallers; ++d) {
      for (const auto& id : used[c]) EXPECT_EQ(used[d].count(id), 0u) << "callers share a worker";
    }
  }
}

TEST(Pool, ExceptionsAreRethrownAfterEveryPartHasFinished) {
  const int t = zo::pool::threads();
  if (t < 2) GTEST_SKIP() << "one worker: nothing splits";
  // Eight items per worker make each part exactly 8 long, so b / 8 is the part number.
  const size_t n = static_cast<size_t>(t) * 8;
  // The throwing part is in turn the caller's own, the first worker's and the last worker's. With
  // two workers the last two are the same part.
  for (size_t thrower : {size_t{0}, size_t{1}, static_cast<size_t>(t - 1)}) {
    SCOPED_TRACE(::testing::Message() << "part " << thrower << " throws");
    std::atomic<int> finished{0};
    try {
      zo::pool::parallelRange(n, 1, [&](size_t b, size_t) {
        if (b / 8 == thrower) throw std::runtime_error("part failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still running when the throw happens
        ++finished;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "part failed");
    }
    // The sleeping parts must be counted by the time the exception arrives. They hold references
    // to locals of this test, so returning before they end would leave those references dangling.
    EXPECT_EQ(finished.load(), t - 1);
    // The pool is intact and the caller is no longer marked as inside a range.
    std::set<std::thread::id> threads;
    // If the caller were still marked as inside a range, this would run inline and yield a single
    // thread id.
    for (const Piece& piece : record(n, 1)) threads.insert(piece.thread);
    EXPECT_EQ(threads.size(), static_cast<size_t>(t));
  }
}

TEST(Pool, InlineRangesLetExceptionsThrough) {
  // Three items are less than one chunk of 100, so the job runs inline and its exception passes
  // straight to the caller.
  EXPECT_THROW(zo::pool::parallelRange(3, 100, [](size_t, size_t) { throw std::logic_error("inline"); }),
               std::logic_error);
  EXPECT_EQ(record(0, 1).size(), 1u);
}

TEST(Pool, WorkersEndWithTheirThread) {
  if (zo::pool::threads() < 2) GTEST_SKIP() << "one worker: no pool is built";
  ZO_SKIP_UNDER_EMULATION("it counts /proc/self/task, where qemu-user's own threads come and go");
  // The count is taken before the owner thread exists. The owner builds its pool through record(),
  // so after the join neither it nor its workers may remain.
  const zo::test::ThreadCensus before;
  std::thread owner([] { record(1000, 1); });
  owner.join();
  zo::test::expectThreadsAdded(before, 0);
}

// Layout with exactly 4 workers (run in its own process with ZO_CORE_THREADS=4).
TEST(PoolFour, SplitsAsDocumented) {
  if (zo::pool::threads() != 4) GTEST_SKIP() << "needs a worker count of 4, have " << zo::pool::threads();
  // Ten items hold two whole chunks of 4, so two of the four workers get 5 items each.
  std::vector<Piece> p = record(10, 4);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].begin, 0u);
  EXPECT_EQ(p[0].end, 5u);
  EXPECT_EQ(p[0].thread, std::this_thread::get_id());
  EXPECT_EQ(p[1].begin, 5u);
  EXPECT_EQ(p[1].end, 10u);
  p = record(5, 1);  // chunk 2: [0,2) [2,4) [4,5), part 3 empty
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1].begin, 2u);
  EXPECT_EQ(p[2].begin, 4u);
  EXPECT_EQ(p[2].end, 5u);
  // Seven items hold one whole chunk of 4, so the caller gets the entire range.
  p = record(7, 4);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].end, 7u);
}

// The worker count as the environment of this process sets it. Run in processes of
// their own by CTest with ZO_TEST_EXPECT_THREADS set to a number, "hw" (the hardware
// thread count) or "default" (4, capped at the hardware).
TEST(PoolEnv, WorkerCountFromEnvironment) {
  const char* expect = std::getenv("ZO_TEST_EXPECT_THREADS");
  if (!expect) GTEST_SKIP() << "runs in its own process with ZO_TEST_EXPECT_THREADS set";
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  const std::string e = expect;
  // On a machine with 8 hardware threads, "hw" expects 8, "default" expects 4 and "3" expects 3.
  const int expected = e == "hw" ? hardware : e == "default" ? std::min(4, hardware) : std::atoi(expect);
  EXPECT_EQ(zo::pool::threads(), expected);
  // With one worker even 1000 items in chunks of 1 must stay in one piece on the calling thread.
  if (expected == 1) {
    const std::vector<Piece> pieces = record(1000, 1);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].end, 1000u);
    EXPECT_EQ(pieces[0].thread, std::this_thread::get_id());
  }
}

}  // namespace
