// An engine that fails after its creation: the session speaks every frame the engine
// gave before the failure, then ends the utterance with the engine's text as a fatal
// motion failure, asks the failed engine for nothing but the frames it owes, and
// speaks the next utterance again. On the a2x engine (its decoder failing at step k,
// through the C API, in every paste, eager and push mode) and on the scripted engine
// (a failed pull, a throwing call, an engine that works again after its failure).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "session/session_fixture.h"

namespace zo::test {
namespace {

constexpr int kFailureNt = 8;
constexpr int kFailureRamp = 6;
// Frames of an utterance that can still be on their way to the host once the
// scheduler has closed it: the output ring, the paste queue, one in the paste
// thread's hands, one in the scheduler's, and a margin.
constexpr size_t kFailureInFlight = 8 + 8 + 1 + 1 + 2;

// Pulls until the utterance is over: its end ramp followed by an idle frame or, for
// one that spoke nothing, a fatal failure noted, then its close seen, then the frames
// that may still have been on their way.
std::vector<Frame> pullPastTheFailure(zo_utt* u, size_t bytes) {
  bool failed = false;
  size_t closedAt = 0;
  return pullUntil(u, bytes, [&](const std::vector<Frame>& f) {
    if (f.size() >= 2 && f[f.size() - 2].info.kind == 2 && f.back().info.kind == 0) return true;
    if (!failed) {
      failed = zo_utt_render_status(u, nullptr, 0, nullptr) == -1;
    } else if (closedAt == 0) {
      zo_utt_stats st{};
      zo_utt_get_stats(u, &st);
      if (st.state == 0) closedAt = f.size() + 1;
    }
    return closedAt != 0 && f.size() + 1 >= closedAt + kFailureInFlight;
  });
}

// Pulls an utterance of `speech` frames pushed now whole: at most two idle frames
// come before it and idle frames only after its end ramp, so these many frames hold
// it whole, and an utterance that ends at once gives them without waiting.
std::vector<Frame> pullTheUtterance(zo_utt* u, size_t bytes, int speech) {
  return pullFrames(u, bytes, speech + kFailureRamp + static_cast<int>(kFailureInFlight));
}

// Idle frames, then exactly `speech` speech frames with onsets 0, 1, ... on
// consecutive driver frames, then (when it spoke) the end ramp, then idle frames only.
void expectSpoken(const std::vector<Frame>& got, int speech, int nt) {
  size_t first = 0;
  while (first < got.size() && got[first].info.kind == 0) ++first;
  if (speech == 0) {
    EXPECT_EQ(first, got.size()) << "nothing but idle frames: " << show(rows(got));
    return;
  }
  ASSERT_LT(first, got.size()) << show(rows(got));
  int d = got[first].info.driver_frame;
  std::vector<Row> want;
  for (int k = 0; k < speech; ++k) want.emplace_back(1, d++ % nt, k);
  for (int k = 0; k < kFailureRamp; ++k) want.emplace_back(2, d++ % nt, -1);
  while (first + want.size() < got.size()) want.emplace_back(0, d++ % nt, -1);
  const std::vector<Row> seen = rows(got);
  EXPECT_EQ(std::vector<Row>(seen.begin() + static_cast<std::ptrdiff_t>(first), seen.end()), want) << show(seen);
}

// ---- The a2x engine, its decoder failing at step k (the frames 0 .. k - 1 decode).

struct FailureRow {
  int k;       // the failing step
  int frames;  // of audio; up to k + 12 the failure comes only after the end
};

class A2xEngineFailure : public ::testing::TestWithParam<FailureRow> {
 protected:
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }
  // A motion directory for the session's bundle whose decoder fails at step k.
  std::string failingDir(int k) {
    BundlePlan p = keypointsOnlyPlan(kFailureNt);
    p.motionA2x.write = true;
    p.motionA2x.failAtStep = k;
    writeBundle(p, failing.path());
    return failing.file(p.motionA2x.dir);
  }
  // A session in one mode: paste inline or on its thread, eager default or hybrid.
  // The variable stays set until the loader has read what it reads.
  Utt open(const std::string& dir, bool pipeline, bool hybrid) {
    ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", pipeline ? "1" : "0");
    zo_utt_opts o = quietOpts(dir);
    if (hybrid) o.eager = -2;
    Utt u(zo_utt_create(ctx.get(), &o), zo_utt_destroy);
    EXPECT_TRUE(u) << zo_utt_last_error();
    if (u && waitReady(u.get()) != 1) {
      ADD_FAILURE() << "no engine: " << zo_utt_last_error();
      u.reset();
    }
    return u;
  }
  // Pushes the utterance whole or in 20 ms chunks as fast as they go, then ends it.
  static void say(zo_utt* u, int frames, bool chunked) {
    const std::vector<int16_t> pcm = speech(frames);
    const size_t step = chunked ? 320 : pcm.size();
    for (size_t at = 0; at < pcm.size(); at += step) {
      ASSERT_EQ(zo_utt_push_audio(u, pcm.data() + at, static_cast<int>(std::min(step, pcm.size() - at))), 1);
    }
    zo_utt_end_utterance(u);
  }

  const SessionBundle& bundle = engineBundle();
  ScopedEnv w2v{"W2V_ONNX", motionA2xEncoderPath(engineBundle().plan.motionA2x, engineBundle().dir()).c_str()};
  Ctx ctx = openContext(bundle.dir(), "probe");
  TempDir failing;
};

// Exactly the k frames decoded before the failure are spoken, then the end ramp and the
// idle loop; the failure is noted once, with the engine's text. The host pulls only
// once the whole utterance is pushed: with more than a ring and a paste queue of frames
// to give, the utterance is still open when its later audio comes, which joins it.
TEST_P(A2xEngineFailure, AnEngineThatFailsMidUtteranceEndsItWithItsText) {
  const FailureRow row = GetParam();
  const std::string dir = failingDir(row.k);
  for (const bool pipeline : {false, true}) {
    for (const bool hybrid : {false, true}) {
      for (const bool chunked : {false, true}) {
        SCOPED_TRACE(std::string(pipeline ? "pipelined" : "inline") + " paste, " + (hybrid ? "hybrid" : "default") +
                     " eager, " + (chunked ? "chunked" : "whole") + " push");
        Utt u = open(dir, pipeline, hybrid);
        ASSERT_TRUE(u);
        say(u.get(), row.frames, chunked);
        const std::vector<Frame> got = pullPastTheFailure(u.get(), bytes());
        expectSpoken(got, row.k, kFailureNt);
        char text[512] = "";
        int64_t count = 0;
        EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, &count), -1);
        EXPECT_THAT(text, ::testing::StartsWith("ep=cpu motion: the engine's avail failed: zo_a2x extend: "));
        EXPECT_STREQ(zo_utt_last_error(), text);
        EXPECT_EQ(count, 1) << "the failed engine is not asked to decode again";
        zo_utt_stats st{};
        zo_utt_get_stats(u.get(), &st);
        EXPECT_EQ(st.state, 0) << "the failed utterance is over";
        EXPECT_EQ(st.onsets, row.k > 0 ? 1u : 0u) << "its later audio opened no utterance";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, A2xEngineFailure,
                         ::testing::Values(FailureRow{0, 12}, FailureRow{5, 17}, FailureRow{40, 52}, FailureRow{20, 60},
                                           FailureRow{40, 60}),
                         [](const ::testing::TestParamInfo<FailureRow>& p) {
                           return "Step" + std::to_string(p.param.k) + "Of" + std::to_string(p.param.frames);
                         });

// The failure belongs to its utterance: the next one, shorter than the failing step,
// speaks every frame. The render status stays fatal.
TEST_F(A2xEngineFailure, AnEngineThatFailedAnUtteranceSpeaksTheNext) {
  const std::string dir = failingDir(20);
  Utt u = open(dir, true, false);
  ASSERT_TRUE(u);
  say(u.get(), 32, false);
  expectSpoken(pullPastTheFailure(u.get(), bytes()), 20, kFailureNt);
  say(u.get(), 12, false);
  expectSpoken(pullTheUtterance(u.get(), bytes(), 12), 12, kFailureNt);
  int64_t count = 0;
  EXPECT_EQ(zo_utt_render_status(u.get(), nullptr, 0, &count), -1);
  EXPECT_EQ(count, 1);
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 2u);
}

// ---- The scripted engine: each failure once, the engine working again after it.

class ScriptedEngineFailure : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kNt = 10;  // the session bundle's frames, which the script walks
  void SetUp() override {
    script.frames = kNt;
    for (int i = 0; i < kNt; ++i) {
      const Keypoints t = bundle.target(i);
      script.target.insert(script.target.end(), t.begin(), t.end());
    }
    ctx = openContext(bundle.dir());
  }
  void TearDown() override { setEngineScript(EngineScript{}); }
  int32_t avails() {
    const std::shared_ptr<EngineLog> log = engineLog();
    std::lock_guard<std::mutex> lk(log->mu);
    return log->avails;
  }
  Utt open() {
    setEngineScript(script);
    ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", GetParam() ? "1" : "0");
    Utt u = fake.open(*ctx, quietOpts(motionDir));
    EXPECT_EQ(waitReady(u.get()), 1);
    return u;
  }
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }
  static void push(zo_utt* u, int frames) {
    const std::vector<int16_t> pcm = speech(frames);
    ASSERT_EQ(zo_utt_push_audio(u, pcm.data(), static_cast<int>(pcm.size())), 1);
  }
  static void expectFatal(zo_utt* u, const std::string& text) {
    char got[256] = "";
    int64_t count = 0;
    EXPECT_EQ(zo_utt_render_status(u, got, sizeof got, &count), -1);
    EXPECT_EQ(got, text);
    EXPECT_EQ(count, 1);
  }

  EngineScript script;
  const SessionBundle& bundle = sessionBundle();
  const std::string motionDir = bundle.dir();  // it holds xs_target.bin
  Ctx ctx{nullptr, zo_destroy};
  FakeSession fake;
};

// A failed call ends the utterance with the frames before it, although the engine
// would give more: a pull that fails after writing frames 0 .. 11, and a call that
// throws (the second avail, after 32 of 40 frames were pulled). Nothing is asked of
// the engine after its failure.
TEST_P(ScriptedEngineFailure, AFailedCallEndsTheUtteranceWithTheFramesBeforeIt) {
  struct Row {
    const char* name;
    int32_t failPullAt, throwAtAvail;
    int frames, spoken;
    const char* text;
    int32_t avails;
  };
  const Row rows[] = {
      {"a failed pull", 12, 0, 30, 12, "ep=fake motion: the engine's pull failed: scripted engine failed", 1},
      {"a throw", -1, 2, 40, 32, "ep=fake motion: scripted engine failed", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    script.failPullAt = r.failPullAt;
    script.throwAtAvail = r.throwAtAvail;
    Utt u = open();
    push(u.get(), r.frames);
    zo_utt_end_utterance(u.get());
    expectSpoken(pullPastTheFailure(u.get(), bytes()), r.spoken, kNt);
    expectFatal(u.get(), r.text);
    EXPECT_EQ(avails(), r.avails);
  }
}

// An avail that fails with 40 frames ready: all 40 are spoken, over two pulls (the
// frame buffer holds 32), and the engine is asked for nothing else: neither another
// avail nor the audio pushed once the failure is noted, which joins the failed
// utterance. The next utterance speaks, the engine working again.
TEST_P(ScriptedEngineFailure, AFailedEngineIsAskedForTheFramesItOwesAndNothingElse) {
  script.failAvailAt = 40;
  Utt u = open();
  push(u.get(), 60);
  ASSERT_TRUE(waitFor([&] { return zo_utt_render_status(u.get(), nullptr, 0, nullptr) == -1; }));
  push(u.get(), 10);  // the host pulls nothing yet: the utterance is open, 40 frames to give
  zo_utt_end_utterance(u.get());
  expectSpoken(pullPastTheFailure(u.get(), bytes()), 40, kNt);
  expectFatal(u.get(), "ep=fake motion: the engine's avail failed: scripted engine failed");
  EXPECT_EQ(avails(), 1);
  {
    const std::shared_ptr<EngineLog> log = engineLog();
    std::lock_guard<std::mutex> lk(log->mu);
    EXPECT_EQ(log->samples, 60 * 640);
  }
  push(u.get(), 12);
  zo_utt_end_utterance(u.get());
  expectSpoken(pullTheUtterance(u.get(), bytes(), 12), 12, kNt);
}

INSTANTIATE_TEST_SUITE_P(Paste, ScriptedEngineFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pipeline" : "Inline"; });

}  // namespace
}  // namespace zo::test
