// Whole-clip deltas: equal to the streaming frames after the finish when each frame
// attends only to itself, frame counts and refusals, the primed start, and the
// streaming state left alone.
#include <gmock/gmock.h>

#include "a2x_fixture.h"
#include "broken_copy.h"

namespace zo::test {
namespace {

TEST(A2xDeltas, EqualStreamingAfterFinishWithoutAttentionReach) {
  MotionA2xPlan plan;
  plan.wn = true;
  plan.posRows = 40;  // frames past the table wrap in both paths alike
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  ASSERT_EQ(zo_a2x_width(a.get()), 1);
  const std::vector<float> pcm = testAudio(16000 * 11 + 77, 5);  // 276 frames: three 8 s windows
  const int T = static_cast<int>((pcm.size() + 639) / 640);
  std::vector<float> out(static_cast<size_t>(T) * 63), wn(static_cast<size_t>(T));
  ASSERT_EQ(zo_a2x_deltas_wn(a.get(), pcm.data(), static_cast<int>(pcm.size()), out.data(), wn.data(), T), T)
      << zo_a2x_last_error();
  zo_a2x_reset(a.get(), 0, 1, 1);
  zo_a2x_push(a.get(), pcm.data(), static_cast<int>(pcm.size()));
  zo_a2x_finish(a.get());
  Pulled got;
  ASSERT_EQ(pullInto(a.get(), got, T + 5, 17), T);
  for (int f = 0; f < T; ++f) {
    for (int i = 0; i < 63; ++i) {
      ASSERT_NEAR(got.delta(f, i), out[f * 63 + i], 1e-3f * std::max(1.0f, std::fabs(out[f * 63 + i])))
          << f << " " << i;
    }
    // Both runs feed the same rows; kernels may pick another summation order per
    // run shape (AArch64 does), so the width is equal within rounding, not in bits.
    ASSERT_NEAR(got.wn[f], wn[f], 1e-5f * std::max(1.0f, std::fabs(wn[f]))) << f;
  }
  // wn is the encoder row's first value: frame 200 took window slot 100.
  EXPECT_NEAR(wn[200], 100.0f, 1e-3f);
  EXPECT_NEAR(wn[199], 199.0f, 1e-3f);
}

// Whole-clip deltas against the formulas: frame f takes its features from window 0
// below 200, else from the window at frame 100 x (floor(f / 100) - 1) at local
// position 100 ... 199, each window normalised as written. The quiet clip with an
// offset makes the mean subtraction and the size of the epsilon show in every frame.
TEST(A2xDeltas, FramesFollowTheWindowFormulas) {
  MotionA2xPlan plan;
  plan.posRows = 40;
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  const std::vector<float> pcm = quietAudio(16000 * 11 + 77);  // 276 frames: windows at 0, 100 and 200
  const int n = static_cast<int>(pcm.size());
  const int T = (n + 639) / 640;
  std::vector<float> out(static_cast<size_t>(T) * 63);
  ASSERT_EQ(zo_a2x_deltas(a.get(), pcm.data(), n, out.data(), T), T) << zo_a2x_last_error();
  std::vector<LongWindowFeatures> windows;
  for (int k = 0; 100 * k < T; ++k) windows.emplace_back(pcm, 64000 * k, n - 64000 * k);
  SilenceModel model;
  model.posRows = 40;
  model.posCut = false;  // offline bands are not cut at the table's end
  model.feature = [&](int f, int d) {
    const int w = f < 200 ? 0 : f / 100 - 1;
    return windows[static_cast<size_t>(w)].value(f - 100 * w, d);
  };
  const auto want = model.deltas(T, T);
  // Features are binary16: one value rounded the other way moves a delta by 0.016 at most.
  for (int f = 0; f < T; ++f) {
    for (int i = 0; i < 63; ++i) ASSERT_NEAR(out[f * 63 + i], want[f][i], 0.03f) << "frame " << f << " value " << i;
  }
}

// The bands of the whole-clip encoder: 24 query frames, keys from left_reach before
// the band to window_reach after it within the clip, never cut at the positional
// table's end. The probe encoder reports each band's length and first key.
TEST(A2xDeltas, EncoderBandsReachTheirKeys) {
  const BandProbeEngine a;
  ASSERT_TRUE(a.get()) << zo_a2x_last_error();
  const int T = 130;
  const std::vector<float> pcm = testAudio(static_cast<size_t>(T) * 640, 7);
  std::vector<float> out(static_cast<size_t>(T) * 63), wn(static_cast<size_t>(T));
  ASSERT_EQ(zo_a2x_deltas_wn(a.get(), pcm.data(), T * 640, out.data(), wn.data(), T), T) << zo_a2x_last_error();
  const int P = BandProbeEngine::kPosRows, half = P / 2;
  for (int q0 = 0; q0 < T; q0 += 24) {
    const int q1 = std::min(q0 + 24, T);
    const int k0 = std::max(0, q0 - 6), k1 = std::min(q1 + 4, T);
    const int row = k0 < P ? k0 : half + (k0 - P) % (P - half);
    for (int q = q0; q < q1; ++q) EXPECT_EQ(wn[q], 1000.0f * static_cast<float>(k1 - k0) + row) << "frame " << q;
  }
}

TEST(A2xDeltas, FrameCountsAndRefusals) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  std::vector<float> pcm(641, 0.1f), out(3 * 63, -7.0f), wn(3);
  EXPECT_EQ(zo_a2x_deltas(a.get(), pcm.data(), 640, out.data(), 1), 1);
  EXPECT_EQ(zo_a2x_deltas(a.get(), pcm.data(), 641, out.data(), 2), 2);
  std::fill(out.begin(), out.end(), -7.0f);
  EXPECT_EQ(zo_a2x_deltas(a.get(), pcm.data(), 641, out.data(), 1), -2);
  EXPECT_EQ(out[0], -7.0f);  // nothing written
  EXPECT_EQ(zo_a2x_deltas(a.get(), pcm.data(), 0, out.data(), 3), 0);
  EXPECT_STREQ(zo_a2x_last_error(), "");
  EXPECT_EQ(zo_a2x_deltas_wn(a.get(), pcm.data(), 0, out.data(), wn.data(), 3), -3);
  EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_deltas_wn: encoder declares no wn output");
  EXPECT_EQ(zo_a2x_deltas(nullptr, pcm.data(), 640, out.data(), 3), -1);
  EXPECT_EQ(zo_a2x_deltas(a.get(), nullptr, 640, out.data(), 3), -1);
  EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_deltas: null samples or output array");
}

TEST(A2xDeltas, PrimedEngineStartsFromThePrimedStateAndKeepsTheStream) {
  MotionA2xPlan plan;
  plan.silencePrime = 4;
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  const std::vector<float> silence(30 * 640, 0.0f);
  // A stream half pulled, then a clip, then the rest of the stream.
  zo_a2x_push(a.get(), silence.data(), 20 * 640);
  Pulled streamed;
  pullInto(a.get(), streamed, zo_a2x_avail(a.get()));
  std::vector<float> out(30 * 63);
  ASSERT_EQ(zo_a2x_deltas(a.get(), silence.data(), 30 * 640, out.data(), 30), 30);
  zo_a2x_push(a.get(), silence.data() + 20 * 640, 10 * 640);
  zo_a2x_finish(a.get());
  pullInto(a.get(), streamed, 100);
  ASSERT_EQ(streamed.frames(), 30u);

  SilenceModel model;
  const auto primed = model.deltas(4, 4);
  std::array<float, 63> prev0;
  for (int i = 0; i < 63; ++i) prev0[i] = (primed[3][i] - MotionA2xContent::normMean(i)) / MotionA2xContent::normStd(i);
  model.posCut = false;
  const auto want = model.deltas(30, 30, 4.0f, prev0);
  expectDeltas(streamed, want);
  for (int f = 0; f < 30; ++f) {
    for (int i = 0; i < 63; ++i) ASSERT_NEAR(out[f * 63 + i], want[f][i], 1e-3f * std::max(1.0f, std::fabs(want[f][i])));
  }
}

}  // namespace
}  // namespace zo::test
