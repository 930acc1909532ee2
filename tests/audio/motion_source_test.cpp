// The a2x engine driven through the motion-source call shape, as the session drives it.
#include <gmock/gmock.h>

#include "a2x_fixture.h"
#include "audio/zo_motion_source.h"

namespace zo::test {
namespace {

// One utterance goes through the wrapper: silence is pushed in pieces, finished, then pulled as 30
// frames of 63 values, the last compared with a model of the silent case. A failed creation tests
// false yet keeps its error text, and a moved-from source tests false too.
TEST(A2xMotionSource, DrivesAnUtteranceAndReportsFailures) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  {
    MotionSource none(a2xMotionSource(), "/nonexistent/motion", 1, "");
    EXPECT_FALSE(none);
    EXPECT_THAT(none.lastError(), ::testing::StartsWith("zo_a2x_create: a2x_meta.json missing in /nonexistent"));
  }
  MotionSource src(a2xMotionSource(), bundle.motionDir().c_str(), 1, "");
  ASSERT_TRUE(src) << zo_a2x_last_error();
  EXPECT_STREQ(src.ops().family, "zo_a2x");
  src.setEager(2);
  src.reset(3, 1, 1);
  const std::vector<float> silence(30 * 640, 0.0f);
  // 19200 samples make 19 pieces of 1000 and one of 200, so pieces straddle the 640-sample frames.
  for (size_t at = 0; at < silence.size(); at += 1000) {
    EXPECT_EQ(src.push(silence.data() + at, static_cast<int32_t>(std::min<size_t>(1000, silence.size() - at))), 1);
  }
  EXPECT_EQ(src.total(), -1);
  src.finish();
  EXPECT_EQ(src.total(), 30);
  std::vector<int32_t> idx(30);
  std::vector<float> xs(30 * 63), xd(30 * 63);
  int32_t pulled = 0;
  // The avail check ends the loop when nothing is ready, so missing frames fail the count below.
  while (pulled < src.total() && src.avail() > 0) {
    pulled += src.pull(idx.data() + pulled, xs.data() + 63 * pulled, xd.data() + 63 * pulled, 30 - pulled);
  }
  EXPECT_EQ(pulled, 30);
  EXPECT_EQ(idx[0], 3);
  // Indices start at 3 and wrap at 8: 32 % 8 = 0.
  EXPECT_EQ(idx[29], (3 + 29) % 8);
  const auto want = SilenceModel().deltas(30, 30);
  for (int i = 0; i < 63; ++i) EXPECT_NEAR(xd[29 * 63 + i] - xs[29 * 63 + i], want[29][i], 1e-3f * std::fabs(want[29][i]));
  MotionSource moved = std::move(src);
  EXPECT_FALSE(src);
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace zo::test
