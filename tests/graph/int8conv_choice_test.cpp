// Int8ConvVNNI's choice among its row-sum builds: the first calls of a shape time
// every build in interleaved rounds, the median over rounds of each build's time
// against the suggested build's in the same round decides, with a margin for the
// suggested build, a later re-check on its own rounds confirms the choice or goes
// back to the suggested build,
// each thread count chooses on its own, the timed call is the whole call, a kernel
// remembers a bounded number of shapes, and the builds the processor reports are
// offered. Times come from a test timer, never from the clock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include "compute/zo_pool_here.h"
#include "graph/int8conv_choice.h"
#include "graph/int8conv_kernels.h"
#include "int8conv_fixture.h"
#include "zo/zo_pool.hpp"

namespace zo {
namespace {

using test::ConvCase;
using test::ConvFixture;
using test::convModel;
using test::randomInput;
using test::run;
using test::sameFloats;
using test::session;

// One timed call as the test timer sees it: the build, how many times the test timed
// that build before at the same thread count, and the threads the call runs on.
struct Timing {
  int build, nth, threads;
};

// Builds whose speed the test sets: the 16-bit one and the scalar form on the two
// 8-bit layouts (unsigned groups of 4; signed groups of 8, whose zero-point
// correction differs), each counting the row sums it ran. The second is the one the
// choice suggests (the first 8-bit build).
struct TimedBuilds {
  static constexpr int kCount = 3, kSuggested = 1;
  static inline std::atomic<int> ran[kCount];
  static inline std::mutex mutex;  // guards everything below
  static inline std::function<double(const Timing&)> cost;  // what the timer answers
  static inline std::function<void(const Timing&)> beforeCall;  // run before each timed call
  static inline std::vector<Timing> timings;                 // every timed call, in order
  static inline std::vector<int8conv::BuildChoice> choices;

  static constexpr int8conv::Layout kUnsigned4 = {4, 1, false, 4}, kSigned8 = {8, 1, true, 4};
  static bool always() { return true; }
  static int noOverrun() { return 0; }
  static void wide(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                   const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                   const int8conv::RowOutput* out) {
    ++ran[0];
    int8conv::rowSumsWide(taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow, acc, accStride,
                          out);
  }
  static void wideRows(const int8conv::WinogradRows& w, int rows, const int8conv::RowOutput* out) {
    ++ran[0];
    int8conv::winogradRows(w, rows, out);
  }
  template <int kIndex, const int8conv::Layout& kLayout>
  static void scalar(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                     const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                     const int8conv::RowOutput* out) {
    ++ran[kIndex];
    int8conv::ref::rowSums(kLayout, taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow, acc,
                           accStride, out);
  }
  static inline const int8conv::DotPath paths[kCount] = {
      {"16-bit", always, int8conv::kWideLayout, int8conv::rowSumsWideOverrun, wide, wideRows},
      {"unsigned 8-bit", always, kUnsigned4, noOverrun, scalar<1, kUnsigned4>, nullptr},
      {"signed 8-bit", always, kSigned8, noOverrun, scalar<2, kSigned8>, nullptr},
  };
  static int indexOf(const int8conv::DotPath* build) { return static_cast<int>(build - paths); }

  // Runs the call (so that timing runs the build) and answers the set cost.
  static double timer(const int8conv::DotPath& build, const std::function<void()>& call) {
    Timing t{indexOf(&build), 0, pool::threadsHere()};
    std::function<void(const Timing&)> before;
    std::function<double(const Timing&)> answer;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      for (const Timing& earlier : timings) t.nth += earlier.build == t.build && earlier.threads == t.threads;
      timings.push_back(t);
      before = beforeCall;
      answer = cost;
    }
    if (before) before(t);
    call();
    return answer(t);
  }
  static void observe(const int8conv::BuildChoice& c) {
    const std::lock_guard<std::mutex> lock(mutex);
    choices.push_back(c);
  }
  static void setCosts(std::array<double, kCount> costs) {
    const std::lock_guard<std::mutex> lock(mutex);
    cost = [costs](const Timing& t) { return costs[static_cast<size_t>(t.build)]; };
  }
  static size_t timedCalls() {
    const std::lock_guard<std::mutex> lock(mutex);
    return timings.size();
  }
  static size_t choiceCount() {
    const std::lock_guard<std::mutex> lock(mutex);
    return choices.size();
  }
  static int8conv::BuildChoice lastChoice() {
    const std::lock_guard<std::mutex> lock(mutex);
    return choices.back();
  }
  static void resetRan() {
    for (auto& r : ran) r = 0;
  }
  // Which builds ran row sums since resetRan().
  static std::set<int> builtRows() {
    std::set<int> s;
    for (int i = 0; i < kCount; ++i)
      if (ran[i] > 0) s.insert(i);
    return s;
  }

  TimedBuilds() {
    int8conv::useDotPathsForTest(paths);
    int8conv::useBuildTimerForTest(timer);
    int8conv::observeChoices(observe);
    const std::lock_guard<std::mutex> lock(mutex);
    timings.clear();
    choices.clear();
    beforeCall = nullptr;
    cost = [](const Timing&) { return 1.0; };
    resetRan();
  }
  ~TimedBuilds() {
    int8conv::useDotPathForTest(nullptr);
    int8conv::useDotPathsForTest({});
    int8conv::useBuildTimerForTest(nullptr);
    int8conv::observeChoices(nullptr);
  }
};

constexpr int kFirstCalls = int8conv::kFirstRounds * TimedBuilds::kCount;
constexpr int kMostCalls = int8conv::kMostRounds * TimedBuilds::kCount;  // of one check

// One kernel of a 3 x 3 convolution and calls of it on inputs of any size.
struct TimedKernel {
  static constexpr int kC = 5;
  ConvFixture fixture = convModel("custom", ConvCase{"timed", kC, 7, 3, 3, "1,1", "1,1,1,1", "1,1", 1, 0, 0});
  Ort::Session session = test::session(fixture.model, true);

  std::vector<float> output(int H, int W, std::vector<float>* input = nullptr) {
    std::vector<float> own;
    std::vector<float>& x = input ? *input : own;
    if (x.empty()) x = randomInput(static_cast<size_t>(kC) * H * W, static_cast<uint32_t>(H * 100 + W));
    auto out = run(session, x, {1, kC, H, W}, {"y"});
    const float* y = out[0].GetTensorData<float>();
    return std::vector<float>(y, y + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
  }
};

// Each input shape's first calls time every build in rounds, every round each build
// once and each round led by another build, the first by the suggested one; the
// fastest by the rounds' comparisons is chosen; from
// then on the chosen build's row sums alone run, untimed; a pinned build runs
// whatever was chosen; every build gives the same bits. Three shapes on one kernel,
// each with its own fastest build.
TEST(Int8ConvChoice, TheFastestBuildOfEachShapeIsKeptAndThePinWins) {
  struct Shape {
    int H, W;
    std::array<double, TimedBuilds::kCount> cost;
    int fastest;
  };
  const Shape shapes[] = {{9, 11, {3.0, 1.0, 2.0}, 1}, {6, 30, {2.0, 3.0, 1.0}, 2}, {12, 7, {1.0, 2.0, 3.0}, 0}};
  const TimedBuilds builds;
  TimedKernel kernel;
  ASSERT_FALSE(kernel.fixture.model.empty());
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.H << "x" << shape.W);
    TimedBuilds::setCosts(shape.cost);
    const size_t timedBefore = TimedBuilds::timedCalls(), choicesBefore = TimedBuilds::choiceCount();
    const std::vector<float> first = kernel.output(shape.H, shape.W);
    for (int call = 1; call < kFirstCalls; ++call) {
      EXPECT_EQ(TimedBuilds::choiceCount(), choicesBefore) << "chosen after " << call << " calls";
      EXPECT_TRUE(sameFloats(kernel.output(shape.H, shape.W), first)) << call;
    }
    ASSERT_EQ(TimedBuilds::timedCalls() - timedBefore, static_cast<size_t>(kFirstCalls));
    std::set<int> leaders;
    for (int round = 0; round < int8conv::kFirstRounds; ++round) {
      std::set<int> inRound;
      for (int i = 0; i < TimedBuilds::kCount; ++i)
        inRound.insert(TimedBuilds::timings[timedBefore + round * TimedBuilds::kCount + i].build);
      EXPECT_EQ(inRound.size(), static_cast<size_t>(TimedBuilds::kCount)) << "round " << round;
      leaders.insert(TimedBuilds::timings[timedBefore + round * TimedBuilds::kCount].build);
    }
    EXPECT_EQ(leaders.size(), static_cast<size_t>(int8conv::kFirstRounds)) << "every round led by another build";
    EXPECT_EQ(TimedBuilds::timings[timedBefore].build, TimedBuilds::kSuggested) << "the first call's build";
    ASSERT_EQ(TimedBuilds::choiceCount(), choicesBefore + 1);
    const int8conv::BuildChoice choice = TimedBuilds::lastChoice();
    EXPECT_EQ(choice.shape, (std::array<int64_t, 4>{1, TimedKernel::kC, shape.H, shape.W}));
    EXPECT_EQ(choice.threads, pool::threadsHere());
    EXPECT_EQ(choice.chosen, &TimedBuilds::paths[shape.fastest]);
    EXPECT_FALSE(choice.settled);
    ASSERT_EQ(choice.times.size(), static_cast<size_t>(TimedBuilds::kCount));
    for (int i = 0; i < TimedBuilds::kCount; ++i) EXPECT_EQ(choice.times[i].second, shape.cost[i]) << i;

    TimedBuilds::resetRan();
    EXPECT_TRUE(sameFloats(kernel.output(shape.H, shape.W), first));
    EXPECT_EQ(TimedBuilds::timedCalls() - timedBefore, static_cast<size_t>(kFirstCalls));
    EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{shape.fastest});

    for (const int8conv::DotPath& pin : TimedBuilds::paths) {
      SCOPED_TRACE(pin.name);
      int8conv::useDotPathForTest(&pin);
      TimedBuilds::resetRan();
      EXPECT_TRUE(sameFloats(kernel.output(shape.H, shape.W), first));
      EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{TimedBuilds::indexOf(&pin)});
    }
    int8conv::useDotPathForTest(nullptr);
    EXPECT_EQ(TimedBuilds::timedCalls() - timedBefore, static_cast<size_t>(kFirstCalls));
  }
}

// A kernel whose preparation threw (here a build's feature test, on the first call)
// prepares again on its next call, and then each build's index runs that build.
TEST(Int8ConvChoice, APreparationThatThrewLeavesEachIndexOnItsBuild) {
  static std::atomic<int> refusals;
  struct Flaky {
    static bool supported() {
      if (refusals.fetch_sub(1) > 0) throw std::runtime_error("the feature test failed");
      return true;
    }
  };
  static const int8conv::DotPath paths[] = {
      TimedBuilds::paths[0],
      {"unsigned 8-bit", Flaky::supported, TimedBuilds::kUnsigned4, TimedBuilds::noOverrun,
       TimedBuilds::scalar<1, TimedBuilds::kUnsigned4>, nullptr},
  };
  refusals = 1;
  const TimedBuilds builds;
  int8conv::useDotPathsForTest(paths);
  TimedKernel kernel;
  ASSERT_FALSE(kernel.fixture.model.empty());
  EXPECT_ANY_THROW(kernel.output(4, 9));
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(paths[b].name);
    int8conv::useDotPathForTest(&paths[b]);
    TimedBuilds::resetRan();
    kernel.output(4, 9);
    EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{b});
  }
}

// A busy moment makes a call, or a round of calls, slow; it must not decide. Times
// per build and the times of given calls (a build's call in round nth) replaced; the
// suggested build is left only for one faster by more than the margin, and rounds
// that agree end the check after its planned rounds: within the margin they agree
// on staying, as they do on leaving beyond it.
TEST(Int8ConvChoice, NeitherABusyMomentNorNoiseWithinTheMarginDecides) {
  struct Slow {
    int build, nth;
    double seconds;
  };
  struct Case {
    const char* name;
    std::array<double, TimedBuilds::kCount> cost;
    std::vector<Slow> slow;
    int chosen;
    int rounds = int8conv::kFirstRounds;
  };
  const double m = int8conv::kMargin;
  const Case cases[] = {
      {"equal times keep the suggested build", {1.0, 1.0, 1.0}, {}, TimedBuilds::kSuggested},
      // A round a preempted call spoils disagrees with the others: one more round.
      {"the suggested build's first call preempted", {1.2, 1.0, 1.1}, {{1, 0, 5.0}}, 1, int8conv::kFirstRounds + 1},
      {"the fastest build's last call preempted", {1.0, 1.0, 0.5}, {{2, 2, 4.0}}, 2, int8conv::kFirstRounds + 1},
      {"a busy first round", {0.8, 1.0, 1.5}, {{0, 0, 3.0}, {1, 0, 3.0}, {2, 0, 3.0}}, 0, int8conv::kFirstRounds + 1},
      {"faster by half the margin", {1.0 - m / 2, 1.0, 2.0}, {}, TimedBuilds::kSuggested},
      {"faster by twice the margin", {1.0 - 2 * m, 1.0, 2.0}, {}, 0},
      {"the fastest beyond the margin, another within it", {1.0 - m / 2, 1.0, 1.0 - 3 * m}, {}, 2},
      {"both others within the margin", {1.0 - m / 2, 1.0, 1.0 - m / 4}, {}, TimedBuilds::kSuggested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimedBuilds builds;
    {
      const std::lock_guard<std::mutex> lock(TimedBuilds::mutex);
      TimedBuilds::cost = [c](const Timing& t) {
        for (const Slow& s : c.slow)
          if (s.build == t.build && s.nth == t.nth) return s.seconds;
        return c.cost[static_cast<size_t>(t.build)];
      };
    }
    TimedKernel kernel;
    ASSERT_FALSE(kernel.fixture.model.empty());
    for (int call = 0; call < kMostCalls && TimedBuilds::choiceCount() == 0; ++call) kernel.output(4, 9);
    ASSERT_EQ(TimedBuilds::choiceCount(), 1u);
    EXPECT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), c.chosen);
    EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(c.rounds * TimedBuilds::kCount)) << "timed calls";
    TimedBuilds::resetRan();
    kernel.output(4, 9);
    EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{c.chosen});
  }
}

// A first choice made while the machine was busy does not stay: after
// kRecheckAfter calls on it, a second check judges from its own rounds, and a build
// other than the suggested one is kept only where both checks chose it; that choice
// is kept, untimed, from then on. Costs per check (the suggested build is the second).
TEST(Int8ConvChoice, TheChoiceIsCheckedOnceMoreLaterAndThenKept) {
  using Costs = std::array<double, TimedBuilds::kCount>;
  struct Case {
    const char* name;
    Costs first, recheck;
    int firstChoice, settled;
  };
  const Case cases[] = {
      {"the suggested build slowed at first", {1.0, 1.5, 2.0}, {1.0, 0.5, 2.0}, 0, 1},
      {"another build faster in both checks", {1.0, 1.5, 2.0}, {0.5, 1.0, 2.0}, 0, 0},
      {"each check fooled towards another build", {1.0, 1.5, 2.0}, {2.0, 1.5, 1.0}, 0, 1},
      {"only the re-check says leave", {2.0, 1.0, 1.5}, {2.0, 1.0, 0.5}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimedBuilds builds;
    TimedKernel kernel;
    ASSERT_FALSE(kernel.fixture.model.empty());
    TimedBuilds::setCosts(c.first);
    for (int call = 0; call < kFirstCalls; ++call) kernel.output(5, 8);
    ASSERT_EQ(TimedBuilds::choiceCount(), 1u);
    EXPECT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), c.firstChoice);
    TimedBuilds::setCosts(c.recheck);
    TimedBuilds::resetRan();
    for (int64_t call = 1; call < int8conv::kRecheckAfter; ++call) kernel.output(5, 8);
    EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(kFirstCalls));
    EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{c.firstChoice});
    constexpr int kRecheckCalls = int8conv::kRecheckRounds * TimedBuilds::kCount;
    for (int call = 0; call < kRecheckCalls; ++call) kernel.output(5, 8);
    // Its own rounds agree, so the re-check takes no more than its planned ones.
    EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(kFirstCalls + kRecheckCalls));
    ASSERT_EQ(TimedBuilds::choiceCount(), 2u);
    const int8conv::BuildChoice settled = TimedBuilds::lastChoice();
    EXPECT_TRUE(settled.settled);
    EXPECT_EQ(TimedBuilds::indexOf(settled.chosen), c.settled);
    for (int i = 0; i < TimedBuilds::kCount; ++i) EXPECT_EQ(settled.times[i].second, c.recheck[i]) << i;

    TimedBuilds::setCosts({0.1, 5.0, 5.0});  // no more timing sees this
    TimedBuilds::resetRan();
    for (int64_t call = 0; call < 4 * int8conv::kRecheckAfter; ++call) kernel.output(5, 8);
    EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(kFirstCalls + kRecheckCalls));
    EXPECT_EQ(TimedBuilds::choiceCount(), 2u);
    EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{c.settled});
  }
}

// A timed call that fails (here the timer's hook throws for one build's call in one
// round) fails the run with its text, gives its round no time for that build, and
// is counted as done: the shape's check still ends after its planned calls, leaves
// the suggested build for the one faster in the other rounds, and the re-check
// settles that choice.
TEST(Int8ConvChoice, ATimedCallThatThrowsStillCountsAndTheShapeSettles) {
  struct Case {
    const char* name;
    int build, nth;  // the failing call
  };
  const Case cases[] = {{"the fastest build's first call", 0, 0},
                        {"the suggested build's call in the last round", TimedBuilds::kSuggested, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimedBuilds builds;
    TimedBuilds::setCosts({1.0, 2.0, 3.0});
    {
      const std::lock_guard<std::mutex> lock(TimedBuilds::mutex);
      TimedBuilds::beforeCall = [c](const Timing& t) {
        if (t.build == c.build && t.nth == c.nth) throw std::runtime_error("the timed call failed");
      };
    }
    TimedKernel kernel;
    ASSERT_FALSE(kernel.fixture.model.empty());
    int failed = 0;
    for (int call = 0; call < kFirstCalls; ++call) {
      try {
        kernel.output(4, 9);
      } catch (const Ort::Exception& e) {
        ++failed;
        EXPECT_NE(std::string(e.what()).find("the timed call failed"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(failed, 1);
    ASSERT_EQ(TimedBuilds::choiceCount(), 1u) << "the check never ended";
    EXPECT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), 0);
    EXPECT_EQ(TimedBuilds::lastChoice().times[static_cast<size_t>(c.build)].second, c.build == 0 ? 1.0 : 2.0)
        << "the median of the rounds that gave a time";
    for (int64_t call = 1; call < int8conv::kRecheckAfter + int8conv::kRecheckRounds * TimedBuilds::kCount; ++call)
      kernel.output(4, 9);
    ASSERT_EQ(TimedBuilds::choiceCount(), 2u);
    EXPECT_TRUE(TimedBuilds::lastChoice().settled);
    EXPECT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), 0);
  }
}

// Where the rounds disagree (one build faster than the suggested one in some
// rounds, slower in others), a check takes rounds one at a time until kAgreement of
// them agree, and never more than kMostRounds; without that agreement the suggested
// build stays.
TEST(Int8ConvChoice, RoundsThatDisagreeAreAddedUpToABound) {
  struct Case {
    const char* name;
    std::vector<double> fastest;  // the third build's time in round r (the suggested one's: 1)
    int rounds, chosen;
  };
  const Case cases[] = {
      {"every round agrees", {0.5, 0.5, 0.5}, int8conv::kFirstRounds, 2},
      {"one round says otherwise", {0.5, 1.5, 0.5, 0.5}, int8conv::kFirstRounds + 1, 2},
      {"two rounds of six say otherwise: short of agreement the suggested build stays",
       {0.5, 1.5, 0.5, 1.5, 0.5, 0.5}, int8conv::kMostRounds, 1},
      {"every other round says otherwise", {0.5, 1.5}, int8conv::kMostRounds, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimedBuilds builds;
    {
      const std::lock_guard<std::mutex> lock(TimedBuilds::mutex);
      TimedBuilds::cost = [c](const Timing& t) {
        return t.build == 0 ? 2.0 : t.build == 1 ? 1.0 : c.fastest[static_cast<size_t>(t.nth) % c.fastest.size()];
      };
    }
    TimedKernel kernel;
    ASSERT_FALSE(kernel.fixture.model.empty());
    for (int call = 0; call < 2 * kMostCalls; ++call) kernel.output(4, 7);
    EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(c.rounds * TimedBuilds::kCount));
    ASSERT_EQ(TimedBuilds::choiceCount(), 1u);
    EXPECT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), c.chosen);
  }
}

// Builds scale differently with threads: calls of one shape on all the pool's
// threads and inline on one (inside a pool part) are timed and chosen apart.
TEST(Int8ConvChoice, EachThreadCountChoosesOnItsOwn) {
  if (pool::threads() < 2) GTEST_SKIP() << "one worker: every call runs on one thread";
  const TimedBuilds builds;
  {
    const std::lock_guard<std::mutex> lock(TimedBuilds::mutex);
    TimedBuilds::cost = [](const Timing& t) {
      const std::array<double, 3> oneThread = {1.0, 2.0, 3.0}, all = {3.0, 2.0, 1.0};
      return (t.threads == 1 ? oneThread : all)[static_cast<size_t>(t.build)];
    };
  }
  TimedKernel kernel;
  ASSERT_FALSE(kernel.fixture.model.empty());
  const auto inline1 = [&] {
    pool::parallelRange(2, 1, [&](size_t begin, size_t) {
      if (begin == 0) kernel.output(6, 10);
    });
  };
  for (int call = 0; call < kFirstCalls; ++call) kernel.output(6, 10);
  ASSERT_EQ(TimedBuilds::choiceCount(), 1u);
  EXPECT_EQ(TimedBuilds::lastChoice().threads, pool::threads());
  EXPECT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), 2);
  for (int call = 0; call < kFirstCalls; ++call) inline1();
  EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(2 * kFirstCalls));
  ASSERT_EQ(TimedBuilds::choiceCount(), 2u);
  EXPECT_EQ(TimedBuilds::lastChoice().threads, 1);
  EXPECT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), 0);
  TimedBuilds::resetRan();
  kernel.output(6, 10);
  EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{2});
  TimedBuilds::resetRan();
  inline1();
  EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{0});
}

// What a timed call's time covers is the whole call: the range scan and the
// quantisation of the input as well as the row sums. Just before each timed call
// the input is changed (doubled); the call's output must be that of the changed
// input, as an untimed call (a pinned build) gives it.
TEST(Int8ConvChoice, ATimedCallIsTheWholeCall) {
  const TimedBuilds builds;
  TimedKernel kernel;
  ASSERT_FALSE(kernel.fixture.model.empty());
  constexpr int H = 7, W = 13;
  const std::vector<float> base = randomInput(static_cast<size_t>(TimedKernel::kC) * H * W, 21);
  std::vector<float> x = base;
  {
    const std::lock_guard<std::mutex> lock(TimedBuilds::mutex);
    TimedBuilds::beforeCall = [&x](const Timing&) {
      for (float& v : x) v *= 2.0f;
    };
  }
  std::vector<std::vector<float>> timedOutputs;
  for (int call = 0; call < kFirstCalls; ++call) {
    x = base;
    timedOutputs.push_back(kernel.output(H, W, &x));
  }
  ASSERT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(kFirstCalls));
  std::vector<float> doubled = base;
  for (float& v : doubled) v *= 2.0f;
  int8conv::useDotPathForTest(&TimedBuilds::paths[0]);
  const std::vector<float> want = kernel.output(H, W, &doubled);
  int8conv::useDotPathForTest(nullptr);
  for (size_t i = 0; i < timedOutputs.size(); ++i)
    EXPECT_TRUE(sameFloats(timedOutputs[i], want)) << "timed call " << i << " on build "
                                                   << TimedBuilds::timings[i].build;
}

// A kernel keeps the choices of kRememberedShapes shapes; the next new shape is
// neither timed nor remembered: it runs the latest choice, while a remembered
// shape's rounds go on.
TEST(Int8ConvChoice, AShapeBeyondTheRememberedOnesIsNotTimed) {
  const TimedBuilds builds;
  TimedBuilds::setCosts({2.0, 3.0, 1.0});
  TimedKernel kernel;
  ASSERT_FALSE(kernel.fixture.model.empty());
  for (int call = 0; call < kFirstCalls; ++call) kernel.output(3, 3);
  ASSERT_EQ(TimedBuilds::choiceCount(), 1u);
  ASSERT_EQ(TimedBuilds::indexOf(TimedBuilds::lastChoice().chosen), 2);
  // One call each of as many more shapes as fill the memory: each the first of its rounds.
  const int more = static_cast<int>(int8conv::BuildChooser::kRememberedShapes) - 1;
  for (int i = 0; i < more; ++i) kernel.output(3, 4 + i);
  ASSERT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(kFirstCalls + more));
  TimedBuilds::resetRan();
  kernel.output(4, 3);
  kernel.output(4, 3);
  EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(kFirstCalls + more)) << "a shape past the bound was timed";
  EXPECT_EQ(TimedBuilds::builtRows(), std::set<int>{2});
  kernel.output(3, 4);
  EXPECT_EQ(TimedBuilds::timedCalls(), static_cast<size_t>(kFirstCalls + more + 1));
}

// Host threads running one session at once share its kernel: first calls of a new
// shape choosing at the same time, and the kernel's quantised-input buffers, still
// give every call the bits of the same calls one after another.
TEST(Int8ConvChoice, OverlappingCallsOfOneKernelGiveTheirOwnBits) {
  const ConvCase c{"shared", 6, 8, 3, 3, "1,1", "1,1,1,1", "1,1", 1, 0, 0};
  const ConvFixture custom = convModel("custom", c);
  ASSERT_FALSE(custom.model.empty());
  const TimedBuilds builds;
  TimedBuilds::setCosts({2.0, 1.0, 3.0});
  constexpr int kThreads = 4, kCalls = 6 + kFirstCalls;
  const auto shapeOf = [](int t, int call) { return std::vector<int64_t>{1, 6, 5 + (t + call) % 3, 9 + t}; };
  const auto inputOf = [](const std::vector<int64_t>& shape, int t, int call) {
    return randomInput(static_cast<size_t>(shape[1] * shape[2] * shape[3]), static_cast<uint32_t>(t * 100 + call));
  };
  const auto output = [](Ort::Session& s, std::vector<float>& x, const std::vector<int64_t>& shape) {
    auto out = run(s, x, shape, {"y"});
    const float* y = out[0].GetTensorData<float>();
    return std::vector<float>(y, y + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
  };
  std::vector<std::vector<float>> want(kThreads * kCalls), got(kThreads * kCalls);
  {
    auto alone = session(custom.model, true);
    for (int t = 0; t < kThreads; ++t)
      for (int call = 0; call < kCalls; ++call) {
        const auto shape = shapeOf(t, call);
        auto x = inputOf(shape, t, call);
        want[t * kCalls + call] = output(alone, x, shape);
      }
  }
  auto shared = session(custom.model, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        const auto shape = shapeOf(t, call);
        auto x = inputOf(shape, t, call);
        got[t * kCalls + call] = output(shared, x, shape);
      }
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sameFloats(got[i], want[i])) << i;
}

// The processor's own flags, as the system reports them in /proc/cpuinfo.
[[maybe_unused]] std::set<std::string> cpuFlags(const std::string& field) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size(), field) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

// A timer that notes the names of the builds it timed.
struct TimedNames {
  static inline std::mutex mutex;
  static inline std::set<std::string> timed;
  static double timer(const int8conv::DotPath& build, const std::function<void()>& call) {
    call();
    const std::lock_guard<std::mutex> lock(mutex);
    timed.insert(build.name);
    return 1.0;
  }
};

// A processor that reports an 8-bit dot product (with what its build needs) is
// offered that build: the table says it runs, and a kernel's first calls time it;
// and no build is offered, nor timed, whose instructions the processor does not
// report (a processor with none offers the 16-bit build alone).
TEST(Int8ConvChoice, TheDotProductTheProcessorReportsIsOffered) {
  struct Want {
    const char* build;  // the build's name begins so
    std::vector<const char*> flags;
  };
#if defined(__x86_64__)
  const std::set<std::string> flags = cpuFlags("flags");
  const Want wants[] = {{"avx512-vnni", {"avx512f", "avx512bw", "avx512vl", "avx512_vnni"}},
                        {"avx-vnni", {"avx2", "avx_vnni"}}};
#elif defined(__aarch64__)
  // The kernel's own report, the auxiliary vector that /proc/cpuinfo's Features line
  // prints: an emulator fills it for the model it runs, but not that text.
  constexpr unsigned long kAsimddp = 1UL << 20, kI8mm = 1UL << 13;  // AT_HWCAP, AT_HWCAP2 bits
  std::set<std::string> flags = {"asimd"};
  if ((getauxval(AT_HWCAP) & kAsimddp) != 0) flags.insert("asimddp");
  if ((getauxval(AT_HWCAP2) & kI8mm) != 0) flags.insert("i8mm");
  const Want wants[] = {{"sdot", {"asimddp"}}, {"smmla", {"i8mm"}}};
#else
  const std::set<std::string> flags;
  const Want wants[] = {{"", {"none"}}};
#endif
  if (flags.empty()) GTEST_SKIP() << "the system names no flags of this architecture";
  int8conv::useBuildTimerForTest(TimedNames::timer);
  {
    TimedKernel kernel;
    ASSERT_FALSE(kernel.fixture.model.empty());
    for (size_t call = 0; call < int8conv::kFirstRounds * int8conv::dotPaths().size(); ++call) kernel.output(5, 9);
  }
  int8conv::useBuildTimerForTest(nullptr);
  const auto begins = [](const std::string& name, const std::string& prefix) { return name.rfind(prefix, 0) == 0; };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.build);
    bool reported = true;
    for (const char* f : w.flags) reported = reported && flags.count(f) > 0;
    bool offered = false;
    for (const int8conv::DotPath& path : int8conv::dotPaths()) offered = offered || (begins(path.name, w.build) && path.supported());
    bool timed = false;
    for (const std::string& name : TimedNames::timed) timed = timed || begins(name, w.build);
    EXPECT_EQ(offered, reported) << (reported ? "no supported build of this name" : "a build the processor lacks is offered");
    EXPECT_EQ(timed, reported) << (reported ? "a kernel's first calls did not time it" : "a build the processor lacks was timed");
  }
}

}  // namespace
}  // namespace zo
