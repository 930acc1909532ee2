// The driver-frame walk: which driver frame and which keypoints each delivered
// frame gets, for the clip lengths, skips and loop lengths that matter.
#include <gmock/gmock.h>

#include <climits>
#include <cmath>

#include "session/zo_stream.h"

namespace zo::stream {
namespace {

using ::testing::ElementsAreArray;

TEST(StreamWalk, AudioFramesRoundUpWithoutOverflow) {
  EXPECT_EQ(audioFrames(0), 0);
  EXPECT_EQ(audioFrames(-5), 0);
  EXPECT_EQ(audioFrames(1), 1);
  EXPECT_EQ(audioFrames(640 * 3), 3);
  EXPECT_EQ(audioFrames(641), 2);
  EXPECT_EQ(audioFrames(INT_MAX), (int64_t{INT_MAX} + 639) / 640);
}

TEST(StreamWalk, DriverFrameOfEachDeliveredFrame) {
  struct Case {
    int64_t T;
    int32_t NT, skip;
    std::vector<int32_t> si;
  };
  const Case cases[] = {
      {3, 8, 0, {0, 1, 2}},
      {2, 8, 0, {0, 1}},                   // 641 samples
      {5, 8, 2, {2, 3, 4}},                // the skipped frames advance the walk
      {7, 3, 0, {0, 1, 2, 0, 1, 2, 0}},    // around the loop
      {6, 3, 4, {1, 2}},
      {4, 1, 1, {0, 0, 0}},                // a loop of one frame
      {5, 8, 5, {}},                       // skip of T or more: nothing
      {5, 8, 9, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> deltas(static_cast<size_t>(c.T) * kKp, 0.0f), target(static_cast<size_t>(c.NT) * kKp);
    for (size_t i = 0; i < target.size(); ++i) target[i] = static_cast<float>(i);
    const Walk w = walkDriverFrames(deltas.data(), c.T, target.data(), c.NT, c.skip, 1.0f);
    EXPECT_THAT(w.si, ElementsAreArray(c.si)) << "T " << c.T << " NT " << c.NT << " skip " << c.skip;
    ASSERT_EQ(w.xs.size(), c.si.size() * kKp);
    for (size_t j = 0; j < c.si.size(); ++j) {
      EXPECT_EQ(w.xs[j * kKp], target[static_cast<size_t>(c.si[j]) * kKp]) << "source keypoints of frame " << j;
    }
  }
}

TEST(StreamWalk, DrivenKeypointsAreTheScaledDeltaOnTheTarget) {
  const int64_t T = 4;
  const int32_t NT = 3, skip = 1;
  std::vector<float> deltas(T * kKp), target(NT * kKp);
  for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = 0.1f * static_cast<float>(i % 17) - 0.7f;
  for (size_t i = 0; i < target.size(); ++i) target[i] = std::sin(static_cast<float>(i));
  for (const float scale : {0.0f, 1.0f, 0.37f, -2.5f}) {
    const Walk w = walkDriverFrames(deltas.data(), T, target.data(), NT, skip, scale);
    ASSERT_EQ(w.count(), T - skip);
    for (int32_t j = 0; j < w.count(); ++j) {
      const size_t t = static_cast<size_t>(j + skip), d = static_cast<size_t>(w.si[static_cast<size_t>(j)]);
      EXPECT_EQ(d, t % NT);
      for (size_t k = 0; k < kKp; ++k) {
        const float moved = scale * deltas[t * kKp + k];
        const size_t at = static_cast<size_t>(j) * kKp + k;
        ASSERT_EQ(w.xs[at], target[d * kKp + k]);
        // The product is rounded to float before the addition, never fused.
        ASSERT_EQ(w.xd[at], moved + target[d * kKp + k]) << "scale " << scale << " frame " << j << " value " << k;
        if (scale == 0.0f) {
          ASSERT_EQ(w.xd[at], w.xs[at]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zo::stream
