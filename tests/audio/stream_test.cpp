// The streaming decode: decodable counts at sample boundaries, frames across push
// sizes, the short-window path's push-size independence, bounded buffers over a long
// stream, and the frames decoded before a decoder run fails.
#include <gmock/gmock.h>

#include <cmath>

#include "a2x_fixture.h"
#include "audio/zo_a2x_half.h"
#include "broken_copy.h"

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

// The window normalisation, bit for bit, on windows whose sums are exact in double
// whatever their order (a dyadic offset plus deviations in +- pairs): a large offset
// shows the mean subtracted, a variance near the epsilon shows its size.
TEST(A2xStream, WindowNormalisationIsTheFormulaBitForBit) {
  struct Row { const char* name; size_t n; float offset; float unit; };
  const Row rows[] = {
      {"8 s window, offset 0.75", 128000, 0.75f, 0x1p-7f},
      {"2 s window, offset -0.25", 32000, -0.25f, 0x1p-9f},
      {"variance near the epsilon", 128000, 0.5f, 0x1p-17f},
      {"variance far below it", 32000, 0.125f, 0x1p-22f},
      {"silence", 32000, 0.0f, 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<float> x(r.n);
    for (size_t i = 0; i < r.n; i += 2) {
      const float d = r.unit * static_cast<float>(static_cast<int>((i / 2 * 37) % 201) - 100);
      x[i] = r.offset + d;
      x[i + 1] = r.offset - d;
    }
    const std::vector<float> want = normalisedReference(x.data(), x.size());
    a2x::normalise_window(x.data(), x.size());
    for (size_t i = 0; i < r.n; ++i) ASSERT_EQ(x[i], want[i]) << i;
  }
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

// Before the finish a frame's features are final once `right` frames of audio follow
// it, and keep the normalisation of the window they were computed in: with audio for
// 40 frames, frames 0 ... 27 come from window 0 holding those 40 frames, the rest
// from window 0 run again on all the audio. The audio grows loud after the first 40
// frames, so a frame finalised early differs from the same frame computed later.
TEST(A2xStream, FeaturesWaitForTheirRightContext) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  ScopedEnv right("ZO_A2X_W2V_RIGHT", nullptr);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  ASSERT_EQ(a->right, 12);
  std::vector<float> pcm = quietAudio(40 * 640);
  const std::vector<float> loud = testAudio(60 * 640, 6);
  pcm.insert(pcm.end(), loud.begin(), loud.end());
  zo_a2x_push(a.get(), pcm.data(), 40 * 640);  // A = 40
  EXPECT_EQ(zo_a2x_avail(a.get()), 28);          // 40 - 12
  zo_a2x_push(a.get(), pcm.data() + 40 * 640, 60 * 640);
  zo_a2x_finish(a.get());
  Pulled got;
  ASSERT_EQ(pullInto(a.get(), got, 200), 100);
  const LongWindowFeatures early(pcm, 0, 40 * 640), whole(pcm, 0, 100 * 640);
  SilenceModel model;
  model.feature = [&](int f, int d) { return f < 28 ? early.value(f, d) : whole.value(f, d); };
  const auto want = model.deltas(100, 100);
  // Features are binary16: one value rounded the other way moves a delta by 0.016 at most.
  for (size_t f = 0; f < got.frames(); ++f) {
    for (int i = 0; i < 63; ++i) ASSERT_NEAR(got.delta(f, i), want[f][i], 0.03f) << "frame " << f << " value " << i;
  }
  EXPECT_STREQ(zo_a2x_last_error(), "");
}

// The short-window path places frame f where an 8 s window would: at local position
// fl of the window at base (0 up to frame 199, else 100 x (floor(f / 100) - 1)), on
// trunk steps of the block's 2 s window, which ends right_win + 8 frames past the
// block's first frame. The fixture's trunk holds its step in channel 0, so each
// frame's wn is that channel interpolated at the position and rounded to binary16.
TEST(A2xStream, ShortWindowFramesSitWhereTheLongWindowPutsThem) {
  MotionA2xPlan plan;
  plan.shortWindow = true;
  plan.wn = true;
  A2xBundle bundle(plan);
  ScopedEnv right("ZO_A2X_W2V_RIGHT", nullptr);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  ASSERT_TRUE(a->short_win);
  const int T = 270;
  const Pulled got = streamAll(a.get(), testAudio(static_cast<size_t>(T) * 640, 5), {640}, true);
  ASSERT_EQ(got.frames(), static_cast<size_t>(T));
  for (int f = 0; f < T; ++f) {
    const int64_t f0 = f / 8 * 8;
    const int64_t start = (12 + f0 + 8) * 640 - 32000;
    const int64_t base = f <= 199 ? 0 : (f / 100 - 1) * 100;
    const double pos = static_cast<double>(base * 640 - start) / 80 + static_cast<double>(f - base) * (1598.0 / 199.0);
    const double i0 = std::floor(pos), i1 = std::min(i0 + 1, 399.0), w = pos - i0;
    const float want = a2x::roundHalfFlush(static_cast<float>(i0 * (1 - w) + i1 * w));
    ASSERT_EQ(got.wn[static_cast<size_t>(f)], want) << "frame " << f << " at trunk position " << pos;
  }
  EXPECT_STREQ(zo_a2x_last_error(), "");
}

// The streaming encoder's bands: at most 64 query frames, keys from left_reach before
// to window_reach after within the available frames, and a band that starts inside the
// positional table ends at its last row with its keys. The probe encoder reports each
// band's length and first key; one pull after the finish decodes everything at once.
TEST(A2xStream, EncoderBandsReachTheirKeysAndStopAtTheTable) {
  const BandProbeEngine a;
  ASSERT_TRUE(a.get()) << zo_a2x_last_error();
  const int T = 130;
  const std::vector<float> pcm = testAudio(static_cast<size_t>(T) * 640, 7);
  zo_a2x_push(a.get(), pcm.data(), T * 640);
  zo_a2x_finish(a.get());
  Pulled got;
  ASSERT_EQ(pullInto(a.get(), got, T, T), T);
  const int P = BandProbeEngine::kPosRows, half = P / 2;
  int bands = 0;
  for (int q0 = 0; q0 < T; ++bands) {
    int q1 = std::min(q0 + 64, T);
    const int k0 = std::max(0, q0 - 6);
    int k1 = std::min(q1 + 4, T);
    if (q0 < P) {
      q1 = std::min(q1, P);
      k1 = std::min(k1, P);
    }
    const int row = k0 < P ? k0 : half + (k0 - P) % (P - half);
    for (int q = q0; q < q1; ++q) {
      EXPECT_EQ(got.wn[static_cast<size_t>(q)], 1000.0f * static_cast<float>(k1 - k0) + row) << "frame " << q;
    }
    q0 = q1;
  }
  EXPECT_EQ(bands, 3);  // 0 .. 39 cut at the table, 40 .. 103, 104 .. 129
  EXPECT_STREQ(zo_a2x_last_error(), "");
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

// A decoder run that fails at step k: the call that ran it leaves its text, and the
// k frames decoded before the failure are the caller's, however many steps they took
// (avail counts them, a pull hands them out at once). They are the model's frames, the
// decoder state is frame k - 1's, and every later call that needs frame k fails again.
TEST(A2xStream, ADecoderFailingAtStepKLeavesItsKFramesToPull) {
  struct Row { const char* name; bool shortWindow; int k; bool pullsAlone; };
  const Row rows[] = {
      {"8 s path, the first step", false, 0, false},
      {"8 s path, inside the first avail step", false, 5, false},
      {"8 s path, in the second avail step", false, 70, false},
      {"8 s path, pulls alone", false, 70, true},
      {"short window, in the second block", true, 13, false},
      {"short window, pulls alone", true, 13, true},
  };
  constexpr int kFrames = 100;
  const std::vector<float> silence(kFrames * 640, 0.0f);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MotionA2xPlan plan;
    plan.shortWindow = r.shortWindow;
    plan.failAtStep = r.k;
    A2xBundle bundle(plan);
    EnginePtr a = makeEngine(bundle.motionDir());
    ASSERT_TRUE(a) << zo_a2x_last_error();
    ASSERT_EQ(a->short_win, r.shortWindow);
    zo_a2x_push(a.get(), silence.data(), static_cast<int>(silence.size()));
    zo_a2x_finish(a.get());
    Pulled got;
    std::string failure;
    for (int call = 0; failure.empty() && call < kFrames; ++call) {
      a2x::g_err().clear();
      const int ready = r.pullsAlone ? kFrames : zo_a2x_avail(a.get());
      failure = zo_a2x_last_error();
      pullInto(a.get(), got, ready);  // after a failed avail: its frames, decoding nothing
      if (r.pullsAlone) failure = zo_a2x_last_error();
    }
    EXPECT_THAT(failure, ::testing::StartsWith("zo_a2x extend: "));
    ASSERT_EQ(got.frames(), static_cast<size_t>(r.k));
    EXPECT_EQ(a->decoded, r.k);
    EXPECT_EQ(a->ar_h[0], static_cast<float>(r.k));  // the state of frame k - 1, ready for frame k
    if (!r.shortWindow) expectDeltas(got, SilenceModel().deltas(kFrames, kFrames));
    a2x::g_err().clear();
    int32_t idx[4];
    float xs[4 * 63], xd[4 * 63];
    EXPECT_EQ(zo_a2x_pull(a.get(), idx, xs, xd, 4), 0);
    EXPECT_THAT(zo_a2x_last_error(), ::testing::StartsWith("zo_a2x extend: ")) << "the pull's own decode failed";
    a2x::g_err().clear();
    EXPECT_EQ(zo_a2x_avail(a.get()), 0);
    EXPECT_THAT(zo_a2x_last_error(), ::testing::StartsWith("zo_a2x extend: "));
  }
}

// A trunk of 400 steps on silence and 300 on speech passes the creation, which runs
// only silence; then every block it serves fails, and each call that needs one says
// so with the trunk's text.
TEST(A2xStream, ATrunkThatShortensOnSpeechFailsEachDecodeWithItsText) {
  MotionA2xPlan plan;
  plan.shortWindow = true;
  A2xBundle bundle(plan);
  writeShortWindowTrunk(bundle.encoderDir() + "/audio_encoder_fp16_window_trunk.onnx", 400, 0, 300);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  const std::vector<float> pcm = testAudio(16000 * 2, 4);
  zo_a2x_push(a.get(), pcm.data(), static_cast<int>(pcm.size()));
  zo_a2x_finish(a.get());
  a2x::g_err().clear();
  const std::string failure = "zo_a2x extend: w2v_win: trunk output has 300 time steps where 400 were recorded";
  EXPECT_EQ(zo_a2x_avail(a.get()), 0);
  EXPECT_EQ(zo_a2x_last_error(), failure);
  a2x::g_err().clear();
  int32_t idx[4];
  float xs[4 * 63], xd[4 * 63];
  EXPECT_EQ(zo_a2x_pull(a.get(), idx, xs, xd, 4), 0);
  EXPECT_EQ(zo_a2x_last_error(), failure);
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
