// An engine that fails after its creation: the session speaks every frame the engine
// gave before the failure, then ends the utterance with the engine's text as a fatal
// motion failure, asks the failed engine for nothing but the frames it owes, drops
// the audio the host pushes until it ends the failed utterance, and speaks the next
// utterance again. On the a2x engine (its decoder failing at step k, through the C
// API, in every paste, eager and push mode, and fed by a live host in 20 ms chunks at
// real time and slower) and on the scripted engine (a failed pull, a throwing call,
// owed frames over several pulls, the host's three ways to end a failed utterance, an
// engine that works again after its failure).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "audio/zo_motion_source.h"
#include "session/session_fixture.h"

namespace zo::test {
namespace {

constexpr int kFailureNt = 8;
constexpr int kFailureRamp = 6;
// Frames of an utterance that can still be on their way to the host once the
// scheduler has closed it: the output ring, the paste queue, one in the paste
// thread's hands, one in the scheduler's, and a margin.
constexpr size_t kFailureInFlight = 8 + 8 + 1 + 1 + 2;
constexpr int kChunk = 320;  // 20 ms of 16 kHz audio, as a live host pushes it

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

class A2xFailingEngine : public ::testing::Test {
 protected:
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }
  std::string failingDir(int k) { return failingA2xDir(failing, k); }
  // A session in one mode: paste inline or on its thread, eager default or hybrid.
  // The variable stays set until the loader has read what it reads.
  // With `engine`, the session drives the a2x engine through that family.
  Utt open(const std::string& dir, bool pipeline, bool hybrid, const utt::EngineFamily* engine = nullptr) {
    ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", pipeline ? "1" : "0");
    zo_utt_opts o = quietOpts(dir);
    if (hybrid) o.eager = -2;
    Utt u(nullptr, destroySession);
    if (engine == nullptr) {
      u.reset(zo_utt_create(ctx.get(), &o));
    } else {
      utt::Seams seams;
      seams.engine = engine;
      try {
        u.reset(utt::create(*ctx, o, seams));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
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
    const size_t step = chunked ? static_cast<size_t>(kChunk) : pcm.size();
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

class A2xEngineFailure : public A2xFailingEngine, public ::testing::WithParamInterface<FailureRow> {};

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

// ---- A live host: the utterance pushed in 20 ms chunks at real time or slower.

constexpr int kLiveFrames = 60;  // of the host's live utterance
constexpr int kNextFrames = 3;   // of its next utterance, pushed whole

struct LiveRow {
  int k;              // the failing step
  int chunksPerTick;  // pushed for each frame the host shows (one every 40 ms): 2 at real time
};

int spokenIn(const std::vector<Frame>& f) {
  return static_cast<int>(std::count_if(f.begin(), f.end(), [](const Frame& x) { return x.info.kind == 1; }));
}

int32_t sessionState(zo_utt* u) {
  zo_utt_stats st{};
  zo_utt_get_stats(u, &st);
  return st.state;
}

int64_t failures(zo_utt* u) {
  int64_t count = 0;
  zo_utt_render_status(u, nullptr, 0, &count);
  return count;
}

class LiveHostFailure : public A2xFailingEngine, public ::testing::WithParamInterface<LiveRow> {
 protected:
  // The engine has answered for `samples` and handed out no more than `spoken` frames.
  static bool caughtUp(int64_t samples, int spoken) {
    const EngineCalls c = engineCalls();
    return c.answered >= samples && c.given <= spoken;
  }
  static size_t resets() { return engineCalls().utterances.size(); }
  // The live utterance in 20 ms chunks, then its end. The session is faster than the
  // host, so each tick's push finds it done with what came before, whatever the
  // machine's speed: until the failure, the engine has answered for every sample
  // pushed and the host has pulled the speech frames it gave; once the failure is
  // noted, the idle loop is back; from then on the host takes a frame each tick, as
  // long as the session has one to give.
  std::vector<Frame> speakLive(zo_utt* u, int chunksPerTick) {
    const std::vector<int16_t> pcm = speech(kLiveFrames);
    const int chunks = static_cast<int>(pcm.size()) / kChunk;
    std::vector<Frame> got;
    bool back = false;
    for (int c = 1; c <= chunks; ++c) {
      EXPECT_EQ(zo_utt_push_audio(u, pcm.data() + static_cast<size_t>(c - 1) * kChunk, kChunk), 1);
      if (c % chunksPerTick != 0) continue;
      const int64_t pushed = static_cast<int64_t>(c) * kChunk;
      const int spoken = spokenIn(got);
      const std::vector<Frame> tick = pullUntil(u, bytes(), [&](const std::vector<Frame>& f) {
        if (!back && failures(u) == 0) return caughtUp(pushed, spoken + spokenIn(f));
        if (!back) back = sessionState(u) == 0;
        return back && (!f.empty() || sessionState(u) != 0);
      });
      got.insert(got.end(), tick.begin(), tick.end());
    }
    zo_utt_end_utterance(u);
    const std::vector<Frame> tail = pullFrames(u, bytes(), kFailureRamp + static_cast<int>(kFailureInFlight));
    got.insert(got.end(), tail.begin(), tail.end());
    return got;
  }
  // The next utterance, pushed whole: over once its ramp gives way to the idle loop
  // or, should it speak nothing, once `failed` failures are noted and the
  // scheduler is idle again; then the frames that may still be on their way.
  std::vector<Frame> speakNext(zo_utt* u, int64_t failed) {
    say(u, kNextFrames, false);
    size_t overAt = 0;
    return pullUntil(u, bytes(), [&](const std::vector<Frame>& f) {
      if (overAt == 0) {
        const bool ramped = f.size() >= 2 && f[f.size() - 2].info.kind == 2 && f.back().info.kind == 0;
        if (ramped || (failures(u) >= failed && sessionState(u) == 0)) overAt = f.size() + 1;
      }
      return overAt != 0 && f.size() + 1 >= overAt + kFailureInFlight;
    });
  }
};

// The audio the host pushes after the failure, up to its end call, belongs to the
// failed utterance: the k frames decoded before the failure are spoken, the idle loop
// comes back and stays, and the engine is asked nothing more, so the failure is noted
// once. The engine is asked again for the host's next utterance, which speaks up to
// the failing step.
TEST_P(LiveHostFailure, AudioPushedAfterTheFailureJoinsTheFailedUtterance) {
  const LiveRow row = GetParam();
  const std::string dir = failingDir(row.k);
  for (const bool pipeline : {false, true}) {
    for (const bool hybrid : {false, true}) {
      SCOPED_TRACE(std::string(pipeline ? "pipelined" : "inline") + " paste, " + (hybrid ? "hybrid" : "default") +
                   " eager");
      Utt u = open(dir, pipeline, hybrid, &recordedFamily(utt::a2xFamily()));
      ASSERT_TRUE(u);
      expectSpoken(speakLive(u.get(), row.chunksPerTick), row.k, kFailureNt);
      char text[512] = "";
      int64_t count = 0;
      EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, &count), -1);
      EXPECT_THAT(text, ::testing::StartsWith("ep=cpu motion: the engine's avail failed: zo_a2x extend: "));
      EXPECT_EQ(count, 1);
      EXPECT_EQ(resets(), 1u) << "no utterance opened on the failed one's audio";
      zo_utt_stats st{};
      zo_utt_get_stats(u.get(), &st);
      EXPECT_EQ(st.onsets, row.k > 0 ? 1u : 0u);

      const int nextSpoken = std::min(row.k, kNextFrames);
      const int64_t nextFailures = row.k < kNextFrames ? 2 : 1;
      expectSpoken(speakNext(u.get(), nextFailures), nextSpoken, kFailureNt);
      EXPECT_EQ(failures(u.get()), nextFailures);
      EXPECT_EQ(resets(), 2u);
      zo_utt_get_stats(u.get(), &st);
      EXPECT_EQ(st.onsets, (row.k > 0 ? 1u : 0u) + (nextSpoken > 0 ? 1u : 0u));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, LiveHostFailure,
                         ::testing::Values(LiveRow{0, 2}, LiveRow{1, 2}, LiveRow{7, 2}, LiveRow{0, 1}, LiveRow{1, 1},
                                           LiveRow{7, 1}),
                         [](const ::testing::TestParamInfo<LiveRow>& p) {
                           return "Step" + std::to_string(p.param.k) + (p.param.chunksPerTick == 2 ? "AtRealTime"
                                                                                                  : "AtHalfSpeed");
                         });

// ---- The scripted engine: each failure once, the engine working again after it.

class ScriptedEngineFailure : public ScriptedSession {
 protected:
  int32_t avails() {
    const std::shared_ptr<EngineLog> log = engineLog();
    std::lock_guard<std::mutex> lk(log->mu);
    return log->avails;
  }
  using ScriptedSession::open;
  Utt open() { return open(quietOpts(motionDir)); }
  int32_t pulls() {
    const std::shared_ptr<EngineLog> log = engineLog();
    std::lock_guard<std::mutex> lk(log->mu);
    return log->pulls;
  }
  static void push(zo_utt* u, int frames) {
    const std::vector<int16_t> pcm = speech(frames);
    ASSERT_EQ(zo_utt_push_audio(u, pcm.data(), static_cast<int>(pcm.size())), 1);
  }
  static void expectFatal(zo_utt* u, const std::string& text, int64_t failures = 1) {
    char got[256] = "";
    int64_t count = 0;
    EXPECT_EQ(zo_utt_render_status(u, got, sizeof got, &count), -1);
    EXPECT_EQ(got, text);
    EXPECT_EQ(count, failures);
  }

};

// A failed call ends the utterance with the frames before it, although the engine
// would give more: a pull that fails after writing frames 0 .. 11, and a call that
// throws (the second avail, after 32 of 40 frames were pulled). What a failed engine
// had ready is owed and pulled, over as many requests as that takes, and nothing
// beyond it: an avail that fails with 60 frames ready, of which a pull hands out at
// most 32, gives all 60; an owed pull that gives nothing (and says nothing) or throws
// ends the utterance with the frames before it; a pull that throws after an avail
// reported 40 frames owes none of them. Nothing is asked of the engine after the call
// that ends what it owes.
TEST_P(ScriptedEngineFailure, AFailedCallEndsTheUtteranceWithTheFramesBeforeIt) {
  const char* const availText = "ep=fake motion: the engine's avail failed: scripted engine failed";
  const char* const throwText = "ep=fake motion: scripted engine failed";
  struct Row {
    const char* name;
    int frames, spoken;
    const char* text;  // the latest failure's
    int32_t avails, pulls;
    int64_t failures = 1;
    int32_t failAvailAt = -1, failPullAt = -1, throwAtAvail = 0, throwAtPull = 0, emptyPullsFrom = 0;
  };
  const Row rows[] = {
      {.name = "a failed pull", .frames = 30, .spoken = 12,
       .text = "ep=fake motion: the engine's pull failed: scripted engine failed", .avails = 1, .pulls = 1,
       .failPullAt = 12},
      {.name = "a throw", .frames = 40, .spoken = 32, .text = throwText, .avails = 2, .pulls = 1, .throwAtAvail = 2},
      {.name = "an avail failing with 60 ready", .frames = 70, .spoken = 60, .text = availText, .avails = 1,
       .pulls = 3, .failAvailAt = 60},
      {.name = "an owed pull giving nothing", .frames = 70, .spoken = 32, .text = availText, .avails = 1, .pulls = 2,
       .failAvailAt = 60, .emptyPullsFrom = 2},
      {.name = "an owed pull throwing", .frames = 70, .spoken = 32, .text = throwText, .avails = 1, .pulls = 2,
       .failures = 2, .failAvailAt = 60, .throwAtPull = 2},
      {.name = "a pull throwing after an avail of 40", .frames = 40, .spoken = 0, .text = throwText, .avails = 1,
       .pulls = 1, .throwAtPull = 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    script.failAvailAt = r.failAvailAt;
    script.failPullAt = r.failPullAt;
    script.throwAtAvail = r.throwAtAvail;
    script.throwAtPull = r.throwAtPull;
    script.emptyPullsFrom = r.emptyPullsFrom;
    Utt u = open();
    push(u.get(), r.frames);
    zo_utt_end_utterance(u.get());
    expectSpoken(pullPastTheFailure(u.get(), bytes()), r.spoken, kNt);
    expectFatal(u.get(), r.text, r.failures);
    EXPECT_EQ(avails(), r.avails);
    EXPECT_EQ(pulls(), r.pulls);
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

// The audio a host pushes after its engine failed, until it ends the utterance, joins
// the failed utterance and never reaches the engine, also once that utterance has
// handed out its frames and closed. The host's end call, the silence time-out or an
// interruption ends it, and the next utterance speaks.
TEST_P(ScriptedEngineFailure, TheHostsEndOfAFailedUtteranceLetsTheNextOneSpeak) {
  enum class End { call, silence, interruption };
  const std::pair<const char*, End> ends[] = {
      {"the end call", End::call}, {"the silence time-out", End::silence}, {"an interruption", End::interruption}};
  constexpr double kStartMs = 1000;
  constexpr double kSilenceS = 0.5;
  script.failAvailAt = 5;
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    FakeClock clock(kStartMs);
    fake.clock = clock.fn();
    zo_utt_opts opts = quietOpts(motionDir);
    opts.silence_s = kSilenceS;
    Utt u = open(opts);
    ASSERT_TRUE(u);
    // What the scheduler has taken from the session, read as it writes it.
    auto taken = [&](const std::function<bool(const zo_utt&)>& done) {
      return waitFor([&] {
        const std::lock_guard<std::mutex> lk(u->mu);
        return done(*u);
      });
    };
    push(u.get(), 10);
    ASSERT_TRUE(waitFor([&] { return zo_utt_render_status(u.get(), nullptr, 0, nullptr) == -1; }));
    expectSpoken(pullUntil(u.get(), bytes(),
                           [](const std::vector<Frame>& f) {
                             return f.size() >= 2 && f[f.size() - 2].info.kind == 2 && f.back().info.kind == 0;
                           }),
                 5, kNt);
    push(u.get(), 10);
    ASSERT_TRUE(taken([](const zo_utt& s) { return s.pushed.empty(); }));
    switch (end) {
      case End::call:
        zo_utt_end_utterance(u.get());
        ASSERT_TRUE(taken([](const zo_utt& s) { return s.pushed.empty(); }));
        break;
      case End::silence: {
        // With an idle frame waiting, the scheduler reads the clock only to look for
        // the silence, until it has found it.
        ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
        const int64_t before = clock.set(kStartMs + kSilenceS * 1000);
        ASSERT_TRUE(waitFor([&] { return clock.readsElsewhere() > before; }));
        break;
      }
      case End::interruption:
        zo_utt_interrupt(u.get());
        ASSERT_TRUE(taken([](const zo_utt& s) { return s.sched.generationSeen == s.generation; }));
        break;
    }
    push(u.get(), 12);
    zo_utt_end_utterance(u.get());
    expectSpoken(pullTheUtterance(u.get(), bytes(), 12), 12, kNt);
    int64_t count = 0;
    EXPECT_EQ(zo_utt_render_status(u.get(), nullptr, 0, &count), -1);
    EXPECT_EQ(count, 1);
    const std::shared_ptr<EngineLog> log = engineLog();
    EXPECT_EQ(log->copyResets().size(), 2u);
    std::lock_guard<std::mutex> lk(log->mu);
    EXPECT_EQ(log->samples, (10 + 12) * 640) << "the audio after the failure never reached the engine";
  }
}

// The host's next utterance, pushed once it has ended the failed one while that still
// hands out the frames its engine owes, waits in the session until the failed one is
// over and then speaks whole, its onset latency timed from its own first push.
TEST_P(ScriptedEngineFailure, TheNextUtterancePushedWhileTheFailedOneSpeaksFollowsIt) {
  constexpr double kFailedPushMs = 1000, kNextPushMs = 2000;
  FakeClock clock(kFailedPushMs);
  fake.clock = clock.fn();
  script.failAvailAt = 40;
  Utt u = open();
  push(u.get(), 60);
  ASSERT_TRUE(waitFor([&] { return zo_utt_render_status(u.get(), nullptr, 0, nullptr) == -1; }));
  zo_utt_end_utterance(u.get());
  ASSERT_TRUE(waitFor([&] {
    const std::lock_guard<std::mutex> lk(u->mu);
    return u->pushed.empty();
  }));
  clock.set(kNextPushMs);
  push(u.get(), 12);  // the host has pulled nothing yet: 40 frames are still to come
  zo_utt_end_utterance(u.get());
  // Runs of one kind of frame, idle runs left out.
  auto spokenRuns = [](const std::vector<Frame>& f) {
    std::vector<std::pair<int, int>> runs;
    for (const Frame& x : f) {
      if (x.info.kind == 0) continue;
      if (runs.empty() || runs.back().first != x.info.kind) runs.emplace_back(x.info.kind, 0);
      ++runs.back().second;
    }
    return runs;
  };
  const std::vector<std::pair<int, int>> want = {{1, 40}, {2, kFailureRamp}, {1, 12}, {2, kFailureRamp}};
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), [&](const std::vector<Frame>& f) {
    return (spokenRuns(f).size() == want.size() && f.back().info.kind == 0) ||
           f.size() >= 40 + 12 + 2 * kFailureRamp + kFailureInFlight;
  });
  EXPECT_EQ(spokenRuns(got), want) << show(rows(got));
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.last_onset_latency_ms, 0.0) << "the clock stood at the next utterance's push since";
  const std::shared_ptr<EngineLog> log = engineLog();
  EXPECT_EQ(log->copyResets().size(), 2u);
  std::lock_guard<std::mutex> lk(log->mu);
  EXPECT_EQ(log->samples, (60 + 12) * 640);
}

INSTANTIATE_TEST_SUITE_P(Paste, ScriptedEngineFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pipeline" : "Inline"; });

}  // namespace
}  // namespace zo::test
