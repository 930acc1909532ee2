// The streaming decode: decodable counts at sample boundaries, frames across push
// sizes, the short-window path's push-size independence, bounded buffers over a long
// stream, and the commit of decoded frames when a decoder run fails.
#include <gmock/gmock.h>

#include "a2x_fixture.h"

namespace zo::test {
namespace {

TEST(A2xStream, SilenceGivesTheHandComputedFramesForEveryPushSize) {
  MotionA2xPlan plan;
  plan.posRows = 64;
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  // 251 frames less a part: frame 200 and later come from the window at frame 100,
  // frames 64 and later wrap into the second half of the positional table.
  const std::vector<float> silence(250 * 640 + 17, 0.0f);
  const int T = 251;
  SilenceModel model;
  const auto want = model.deltas(T, T);
  for (const std::vector<int>& chunks : std::vector<std::vector<int>>{{1000000}, {640}, {1, 639, 4096, 77}, {5120}}) {
    SCOPED_TRACE(chunks.size());
    zo_a2x_reset(a.get(), 0, 1, 1);
    const Pulled got = streamAll(a.get(), silence, chunks, true);
    ASSERT_EQ(got.frames(), static_cast<size_t>(T));
    expectDeltas(got, want);
    for (int f = 0; f < T; ++f) ASSERT_EQ(got.idx[f], f % 8);
    for (int f = 0; f < T; ++f) {
      const auto row = bundle.target(got.idx[f]);
      for (int i = 0; i < 63; ++i) ASSERT_EQ(got.xs[f * 63 + i], row[i]);
    }
  }
  EXPECT_STREQ(zo_a2x_last_error(), "");
}

// Samples pushed -> frames decodable before the finish, 8 s path, right 12.
TEST(A2xStream, DecodableCountAtSampleBoundaries) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  struct Row { int samples; int avail; };
  const Row rows[] = {
      {4480, 0}, {4481, 0}, {2 * 5120 - 640, 0}, {2 * 5120 - 639, 4}, {2 * 5120, 4},
      {3 * 5120 - 640, 4}, {3 * 5120 - 639, 12}, {3 * 5120 + 1, 12},
  };
  for (const Row& r : rows) {
    zo_a2x_reset(a.get(), 0, 1, 1);
    const std::vector<float> pcm(static_cast<size_t>(r.samples), 0.0f);
    zo_a2x_push(a.get(), pcm.data(), r.samples);
    EXPECT_EQ(zo_a2x_avail(a.get()), r.avail) << r.samples;
    EXPECT_EQ(zo_a2x_total(a.get()), -1);
    zo_a2x_finish(a.get());
    EXPECT_EQ(zo_a2x_total(a.get()), (r.samples + 639) / 640);
    Pulled got;
    EXPECT_EQ(pullInto(a.get(), got, 1000), (r.samples + 639) / 640) << r.samples;
  }
}

// With a forward reach the encoder reads keys past a frame: a frame is decodable only
// once every key row it reads is computed. Counting only the larger of reach and
// right context would hand out the last frames averaged with zero rows.
TEST(A2xStream, ForwardReachWaitsForTheFeaturesItReads) {
  MotionA2xPlan plan;
  plan.window = 1;
  plan.layers = 3;  // reach 3 frames forward
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  const std::vector<float> silence(5 * 5120, 0.0f);  // A = 40, features final up to 28
  zo_a2x_push(a.get(), silence.data(), static_cast<int>(silence.size()));
  EXPECT_EQ(zo_a2x_avail(a.get()), 25);  // 40 - 12 - 3, not 40 - max(12, 3) = 28
  Pulled early;
  ASSERT_EQ(pullInto(a.get(), early, 100), 25);
  SilenceModel model;
  model.window = 1;
  const auto want = model.deltas(40, 1000);
  expectDeltas(early, want);
  EXPECT_STREQ(zo_a2x_last_error(), "");
}

TEST(A2xStream, ShortWindowFramesDoNotDependOnPushSizes) {
  MotionA2xPlan plan;
  plan.shortWindow = true;
  plan.wn = true;
  plan.window = 2;
  plan.left = 3;
  plan.layers = 2;
  A2xBundle bundle(plan);
  StderrCapture err;
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  EXPECT_TRUE(a->short_win);
  EXPECT_EQ(a->right, 20);
  EXPECT_EQ(a->right_win, 12);
  EXPECT_THAT(err.take(), ::testing::HasSubstr("short-window w2v frontend loaded (LT=400)"));
  const std::vector<float> pcm = testAudio(16000 * 11 + 333, 3);
  zo_a2x_reset(a.get(), 0, 1, 1);
  const Pulled whole = streamAll(a.get(), pcm, {1 << 30}, false);
  ASSERT_EQ(whole.frames(), (pcm.size() + 639) / 640);
  for (const std::vector<int>& chunks : std::vector<std::vector<int>>{{640}, {1, 5119, 333}, {12000, 7}}) {
    zo_a2x_reset(a.get(), 0, 1, 1);
    const Pulled got = streamAll(a.get(), pcm, chunks, true);
    ASSERT_EQ(got.frames(), whole.frames());
    EXPECT_EQ(got.xd, whole.xd);
    EXPECT_EQ(got.wn, whole.wn);
  }
  // The features are the trunk's positions: frame 0 of block 0 sits at step 336.
  EXPECT_NE(whole.wn[0], 0.0f);
  EXPECT_STREQ(zo_a2x_last_error(), "");
}

// A minute of speech in 100 ms pushes: no read behind the retained windows, and
// the buffers stay bounded.
void streamAMinute(bool shortWindow) {
  MotionA2xPlan plan;
  plan.shortWindow = shortWindow;
  plan.window = 1;
  plan.left = 2;
  plan.layers = 2;
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  ASSERT_EQ(a->short_win, shortWindow);
  const std::vector<float> pcm = testAudio(16000 * 60, 9);
  Pulled got;
  size_t peakPcm = 0, peakFeat = 0;
  for (size_t at = 0; at < pcm.size(); at += 1600) {
    zo_a2x_push(a.get(), pcm.data() + at, 1600);
    pullInto(a.get(), got, zo_a2x_avail(a.get()));
    peakPcm = std::max(peakPcm, a->pcm.size());
    peakFeat = std::max(peakFeat, a->feat.size() / 9216);
  }
  zo_a2x_finish(a.get());
  pullInto(a.get(), got, 10000);
  EXPECT_EQ(got.frames(), 1500u);
  EXPECT_STREQ(zo_a2x_last_error(), "");
  EXPECT_LT(peakPcm, 250000u);  // about 15 s of audio at most
  EXPECT_LT(peakFeat, 600u);
  EXPECT_GT(a->pcm_base, 0);
  EXPECT_GT(a->delta_base, 1000);
}

TEST(A2xStream, LongStreamStaysWithinTheRetainedWindows) { streamAMinute(false); }
TEST(A2xStream, LongShortWindowStreamStaysWithinTheRetainedWindows) { streamAMinute(true); }

// A decoder run that fails at step 5: the four frames before it stay decoded and
// correct, and the engine reports the failure.
TEST(A2xStream, DecoderFailureKeepsTheFramesBeforeIt) {
  MotionA2xPlan plan;
  plan.failAtStep = 5;
  A2xBundle bundle(plan);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  const std::vector<float> silence(20 * 640, 0.0f);
  zo_a2x_push(a.get(), silence.data(), static_cast<int>(silence.size()));
  zo_a2x_finish(a.get());
  EXPECT_EQ(zo_a2x_avail(a.get()), 5);
  EXPECT_THAT(zo_a2x_last_error(), ::testing::StartsWith("zo_a2x extend: "));
  Pulled got;
  EXPECT_EQ(pullInto(a.get(), got, 100), 5);
  expectDeltas(got, SilenceModel().deltas(20, 20));
  EXPECT_EQ(a->decoded, 5);
  EXPECT_EQ(a->ar_h[0], 5.0f);  // the state of frame 4, ready for frame 5
}

TEST(A2xStream, PullEdgeCases) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan, 1);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  int32_t idx[4];
  float xs[4 * 63], xd[4 * 63], wn[4];
  const float one = 0.25f;
  zo_a2x_push(a.get(), &one, 1);
  zo_a2x_finish(a.get());
  EXPECT_EQ(zo_a2x_pull(a.get(), idx, xs, xd, 0), 0);
  EXPECT_EQ(zo_a2x_total(a.get()), 1);
  EXPECT_EQ(zo_a2x_pull_wn(a.get(), idx, xs, xd, wn, 4), 1);
  EXPECT_EQ(idx[0], 0);     // nt 1: always frame 0
  EXPECT_EQ(wn[0], 0.0f);   // no wn output
  EXPECT_EQ(zo_a2x_pull(a.get(), idx, xs, xd, 4), 0);
  EXPECT_EQ(zo_a2x_pull(a.get(), nullptr, xs, xd, 4), 0);
  EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_pull: null engine or output array");
  EXPECT_EQ(zo_a2x_pull_wn(a.get(), idx, xs, xd, nullptr, 4), 0);
  EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_pull_wn: null engine or output array");
  EXPECT_EQ(zo_a2x_avail(nullptr), 0);
}

}  // namespace
}  // namespace zo::test
