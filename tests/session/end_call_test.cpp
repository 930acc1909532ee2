// The host's end call is where its utterance ends in the audio it pushed: what it
// pushes after zo_utt_end_utterance returns is its next utterance, which waits until
// the one ended is over (its end ramp included), then opens with its own onset, timed
// from its own first push. A failed utterance's end, by the end call or by the silence
// time-out, lets the next utterance ask the engine again. Counted at the host: a host
// that ends a sentence and pushes the next at once on one thread, whole or in 20 ms
// chunks at real time, or interrupts one and pushes the next at once, on an a2x engine
// failing at step k and on working a2x and motion-pipeline engines; on the scripted engine, a next sentence pushed in chunks at
// set times behind a long one, and the silence time-out of a failed utterance met by
// a push that comes while the scheduler is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "session/session_fixture.h"

namespace zo::test {
namespace {

constexpr int kBoundaryRamp = 6;
constexpr size_t kBoundaryChunk = 320;  // 20 ms of 16 kHz audio, as a live host pushes it
constexpr int kFirstFrames = 25;
constexpr size_t kSecondSamples = 3520;  // five and a half frames: six are due
constexpr int kSecondDue = 6;
// Idle frames pulled in a row after the host's last push. While an utterance is open
// none comes, and between the host's two utterances at most two do (one waiting in
// the ring, one made as the first closes): so many in a row come only once
// everything due has come, or once an utterance was lost.
constexpr size_t kIdleRun = 12;

// Runs of one kind of frame, (kind, length), in the order pulled.
using Runs = std::vector<std::pair<int, int>>;

Runs runsOf(const std::vector<Frame>& f) {
  Runs runs;
  for (const Frame& x : f) {
    if (runs.empty() || runs.back().first != x.info.kind) runs.emplace_back(x.info.kind, 0);
    ++runs.back().second;
  }
  return runs;
}

// The runs that matter to the host: idle runs left out where the idle loop may play,
// before speech and between an end ramp and the next speech; an idle run anywhere else
// (inside a sentence or its ramp) stays and fails the comparison.
Runs spokenRuns(const std::vector<Frame>& f) {
  Runs kept;
  for (const auto& run : runsOf(f)) {
    if (run.first == 0 && (kept.empty() || kept.back().first == 2)) continue;
    kept.push_back(run);
  }
  return kept;
}

std::string showRuns(const Runs& runs) {
  std::string s;
  for (const auto& [kind, n] : runs) s += "(" + std::to_string(kind) + " x" + std::to_string(n) + ")";
  return s;
}

// Each sentence that spoke, as the host counts it: its speech frames with onsets
// 0, 1, ... on consecutive driver frames, opened by onset 0, then the end ramp.
Runs sentencesOf(const std::vector<int>& spoken) {
  Runs want;
  for (const int n : spoken) {
    if (n == 0) continue;
    want.emplace_back(1, n);
    want.emplace_back(2, kBoundaryRamp);
  }
  return want;
}

void expectOnsetsAndWalk(const std::vector<Frame>& got, int nt) {
  for (size_t i = 0; i < got.size(); ++i) {
    const zo_utt_frame_info& f = got[i].info;
    const bool opens = f.kind == 1 && (i == 0 || got[i - 1].info.kind != 1);
    if (f.kind == 1) {
      EXPECT_EQ(f.onset, opens ? 0 : got[i - 1].info.onset + 1) << "frame " << i;
    }
    if (f.kind != 0 && !opens && i > 0) {
      EXPECT_EQ(f.driver_frame, (got[i - 1].info.driver_frame + 1) % nt) << "frame " << i << " skips the walk";
    }
  }
}

int64_t failuresOf(zo_utt* u) {
  int64_t count = 0;
  zo_utt_render_status(u, nullptr, 0, &count);
  return count;
}

int speechCount(const std::vector<Frame>& f) {
  return static_cast<int>(std::count_if(f.begin(), f.end(), [](const Frame& x) { return x.info.kind == 1; }));
}

// ---- The host: ends a sentence and pushes the next at once, on one thread.

enum class EngineKind { failingA2x, a2x, pipeline };

struct BoundaryRow {
  const char* name;
  EngineKind engine;
  int k = -1;  // the failing step
};

void PrintTo(const BoundaryRow& r, std::ostream* os) { *os << r.name; }

class EndCallBoundary : public ::testing::TestWithParam<BoundaryRow> {
 protected:
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }

  // A session on the row's engine, its calls recorded; the library's directors and
  // paste mode; no silence time-out.
  Utt open() {
    const BoundaryRow& row = GetParam();
    switch (row.engine) {
      case EngineKind::failingA2x:
        if (dir.empty()) dir = failingA2xDir(failing, row.k);
        break;
      case EngineKind::a2x: dir = bundle.dir() + "/" + bundle.plan.motionA2x.dir; break;
      case EngineKind::pipeline: dir = bundle.dir() + "/" + bundle.plan.motionPipeline.dir; break;
    }
    const zo_utt_opts o = quietOpts(dir);
    utt::Seams seams;
    seams.engine = &recordedFamily(row.engine == EngineKind::pipeline ? utt::familyFor(dir) : utt::a2xFamily());
    Utt u(nullptr, destroySession);
    try {
      u.reset(utt::create(*ctx, o, seams));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "session refused: " << e.what();
    }
    if (u && waitReady(u.get()) != 1) {
      ADD_FAILURE() << "no engine: " << zo_utt_last_error();
      u.reset();
    }
    return u;
  }

  // Pushes a sentence whole, or in 20 ms chunks one every 20 ms of the host's clock,
  // taking the frames that wait between the chunks, as a live host does.
  void pushSentence(zo_utt* u, const std::vector<int16_t>& pcm, bool realTime, std::vector<Frame>& got) {
    const size_t step = realTime ? kBoundaryChunk : pcm.size();
    for (size_t at = 0; at < pcm.size(); at += step) {
      if (realTime && at > 0) {
        tick += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(tick);
        pullAvailable(u, bytes(), got);
      }
      ASSERT_EQ(zo_utt_push_audio(u, pcm.data() + at, static_cast<int>(std::min(step, pcm.size() - at))), 1);
    }
  }

  // The first sentence, its end, the next sentence pushed right behind the end call
  // with nothing between, its end; then the frames until kIdleRun idle frames in a
  // row came, which should be once everything due has come (`spoken` speech frames,
  // `failed` failures noted).
  std::vector<Frame> speakBoth(zo_utt* u, bool realTime, int spoken, int64_t failed) {
    const std::vector<int16_t> first = speech(kFirstFrames);
    std::vector<int16_t> second = speech(kSecondDue);
    second.resize(kSecondSamples);
    std::vector<Frame> got;
    tick = std::chrono::steady_clock::now();
    pushSentence(u, first, realTime, got);
    zo_utt_end_utterance(u);
    pushSentence(u, second, realTime, got);
    zo_utt_end_utterance(u);
    bool due = false;
    size_t idleRun = 0, seen = 0;
    const std::vector<Frame> rest = pullUntil(u, bytes(), [&](const std::vector<Frame>& f) {
      for (; seen < f.size(); ++seen) idleRun = f[seen].info.kind == 0 ? idleRun + 1 : 0;
      if (!due) due = speechCount(got) + speechCount(f) >= spoken && failuresOf(u) >= failed;
      return idleRun >= kIdleRun;
    });
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(due) << "the idle loop went on after the host's last push, with " << speechCount(got) << " of "
                     << spoken << " speech frames and " << failuresOf(u) << " of " << failed
                     << " failures: an utterance was lost";
    return got;
  }

  const SessionBundle& bundle = engineBundle();
  ScopedEnv hybridEnv{"ZO_UTT_HYBRID", nullptr};
  ScopedEnv w2v{"W2V_ONNX", motionA2xEncoderPath(engineBundle().plan.motionA2x, engineBundle().dir()).c_str()};
  Ctx ctx = openContext(bundle.dir(), "probe");
  TempDir failing;
  std::string dir;
  std::chrono::steady_clock::time_point tick;
};

// The sentences are two utterances: each speaks the frames due for its own audio with
// an onset of its own, its end ramp after it and none inside it; every sample of the
// next sentence reaches the engine after a reset of its own. On the failing engine
// the first sentence speaks the k frames decoded before the failure, noted once, and
// the next asks the engine again: it speaks up to the failing step, and fails again
// when its frames reach it.
TEST_P(EndCallBoundary, AudioPushedAfterTheEndCallIsTheNextUtterance) {
  const BoundaryRow& row = GetParam();
  const bool fails = row.engine == EngineKind::failingA2x;
  const std::vector<int> spoken = fails ? std::vector<int>{row.k, std::min(row.k, kSecondDue)}
                                        : std::vector<int>{kFirstFrames, kSecondDue};
  const int64_t failed = fails ? 1 + (kSecondDue > row.k ? 1 : 0) : 0;
  for (const bool realTime : {false, true}) {
    SCOPED_TRACE(realTime ? "20 ms chunks at real time" : "each sentence whole");
    Utt u = open();
    ASSERT_TRUE(u);
    const std::vector<Frame> got = speakBoth(u.get(), realTime, spoken[0] + spoken[1], failed);
    EXPECT_EQ(showRuns(spokenRuns(got)), showRuns(sentencesOf(spoken))) << show(rows(got));
    expectOnsetsAndWalk(got, bundle.plan.nt);
    zo_utt_stats st{};
    zo_utt_get_stats(u.get(), &st);
    EXPECT_EQ(st.onsets, static_cast<uint64_t>((spoken[0] > 0 ? 1 : 0) + (spoken[1] > 0 ? 1 : 0)));
    EXPECT_EQ(failuresOf(u.get()), failed);
    const EngineCalls calls = engineCalls();
    // The samples each reset was followed by: the first sentence's (all of them on a
    // working engine), then the next sentence's, whole.
    const int64_t firstSamples = int64_t{kFirstFrames} * 640;
    const int64_t firstTaken = calls.utterances.empty() ? 0 : calls.utterances[0];
    const std::vector<int64_t> want = {fails ? std::min(firstTaken, firstSamples) : firstSamples,
                                       static_cast<int64_t>(kSecondSamples)};
    EXPECT_EQ(calls.utterances, want) << "an engine reset for each sentence, its audio alone after it";
  }
}

// A host that interrupts a sentence while it speaks (a barge-in) and pushes the next
// at once on one thread, with nothing between: after the frames it pulled come the
// interrupt ramp (none when it last pulled an idle frame) and then the next sentence,
// whole, with an onset of its own; nothing of the interrupted sentence speaks again,
// and the next reaches the engine after a reset of its own. On the failing engine the
// host interrupts once its first speech frames came, or its failure where the engine
// fails before them; the next sentence fails again where its frames reach step k.
TEST_P(EndCallBoundary, AudioPushedRightAfterAnInterruptionIsTheNextUtterance) {
  constexpr int kInterruptRamp = 4;
  const BoundaryRow& row = GetParam();
  const bool fails = row.engine == EngineKind::failingA2x;
  const int speechBefore = fails ? std::min(row.k, 3) : 3;
  const bool failureBefore = fails && row.k < 3;
  const int nextSpoken = fails ? std::min(row.k, kSecondDue) : kSecondDue;
  for (const bool realTime : {false, true}) {
    SCOPED_TRACE(realTime ? "20 ms chunks at real time" : "each sentence whole");
    Utt u = open();
    ASSERT_TRUE(u);
    const std::vector<int16_t> first = speech(kFirstFrames);
    std::vector<int16_t> second = speech(kSecondDue);
    second.resize(kSecondSamples);
    const auto due = [&](const std::vector<Frame>& f) {
      return speechCount(f) >= speechBefore && (!failureBefore || failuresOf(u.get()) >= 1);
    };
    // The first sentence, its frames taken as they come, until the host barges in.
    std::vector<Frame> before;
    tick = std::chrono::steady_clock::now();
    const size_t step = realTime ? kBoundaryChunk : first.size();
    for (size_t at = 0; at < first.size() && !due(before); at += step) {
      if (at > 0) {
        tick += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(tick);
      }
      ASSERT_EQ(zo_utt_push_audio(u.get(), first.data() + at, static_cast<int>(std::min(step, first.size() - at))), 1);
      pullAvailable(u.get(), bytes(), before);
    }
    if (!due(before)) {
      const std::vector<Frame> more = pullUntil(u.get(), bytes(), due);
      before.insert(before.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(due(before)) << "the first sentence never spoke: " << show(rows(before));
    zo_utt_interrupt(u.get());
    ASSERT_EQ(zo_utt_push_audio(u.get(), second.data(), static_cast<int>(second.size())), 1);
    zo_utt_end_utterance(u.get());
    size_t idleRun = 0, seen = 0;
    const std::vector<Frame> after = pullUntil(u.get(), bytes(), [&](const std::vector<Frame>& f) {
      for (; seen < f.size(); ++seen) idleRun = f[seen].info.kind == 0 ? idleRun + 1 : 0;
      return idleRun >= kIdleRun && speechCount(f) >= nextSpoken;
    });

    Runs want = spokenRuns(before);
    if (before.back().info.kind != 0) {
      if (want.empty() || want.back().first != 2) want.emplace_back(2, 0);
      want.back().second += kInterruptRamp;
    }
    const Runs next = sentencesOf({nextSpoken});
    want.insert(want.end(), next.begin(), next.end());
    std::vector<Frame> got = before;
    got.insert(got.end(), after.begin(), after.end());
    EXPECT_EQ(showRuns(spokenRuns(got)), showRuns(want)) << show(rows(got));
    expectOnsetsAndWalk(after, bundle.plan.nt);
    zo_utt_stats st{};
    zo_utt_get_stats(u.get(), &st);
    EXPECT_EQ(st.onsets, static_cast<uint64_t>((speechCount(before) > 0 ? 1 : 0) + (nextSpoken > 0 ? 1 : 0)));
    // The interrupted sentence's failure once, where it came before the barge-in (else
    // perhaps), and the next sentence's where it reaches step k.
    const int64_t failures = failuresOf(u.get());
    if (!fails) {
      EXPECT_EQ(failures, 0);
    } else if (failureBefore) {
      EXPECT_EQ(failures, 2);
    } else {
      EXPECT_LE(failures, 1);
    }
    const EngineCalls calls = engineCalls();
    ASSERT_EQ(calls.utterances.size(), 2u) << "an engine reset for each sentence";
    EXPECT_EQ(calls.utterances[1], static_cast<int64_t>(kSecondSamples)) << "the next sentence's audio alone after it";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EndCallBoundary,
                         ::testing::Values(BoundaryRow{"A2xFailingAtStep0", EngineKind::failingA2x, 0},
                                           BoundaryRow{"A2xFailingAtStep1", EngineKind::failingA2x, 1},
                                           BoundaryRow{"A2xFailingAtStep7", EngineKind::failingA2x, 7},
                                           BoundaryRow{"A2x", EngineKind::a2x},
                                           BoundaryRow{"MotionPipeline", EngineKind::pipeline}),
                         [](const ::testing::TestParamInfo<BoundaryRow>& p) { return std::string(p.param.name); });

// ---- The scripted engine and the session's test clock.

class ScriptedBoundary : public ScriptedSession {
 protected:
  static void push(zo_utt* u, const std::vector<int16_t>& pcm, size_t from, size_t n) {
    ASSERT_EQ(zo_utt_push_audio(u, pcm.data() + from, static_cast<int>(n)), 1);
  }
  // Pulls into `got` until its runs (as the host counts them) are `runs` long and an
  // idle frame follows, or more frames came than they and a margin hold.
  void pullRuns(zo_utt* u, std::vector<Frame>& got, size_t runs, size_t most) {
    const size_t before = got.size();
    const std::vector<Frame> rest = pullUntil(u, bytes(), [&](const std::vector<Frame>& f) {
      std::vector<Frame> all(got);
      all.insert(all.end(), f.begin(), f.end());
      return (spokenRuns(all).size() >= runs && all.back().info.kind == 0) || all.size() >= before + most;
    });
    got.insert(got.end(), rest.begin(), rest.end());
  }
  // The engine's resets and the samples pushed into it.
  std::vector<int64_t> resetsAndSamples() {
    const std::shared_ptr<EngineLog> log = engineLog();
    const std::lock_guard<std::mutex> lk(log->mu);
    return {static_cast<int64_t>(log->resets.size()), log->samples};
  }

};

// The next sentence pushed in three chunks at three times behind a sentence of 40
// frames, whose frames the host has not pulled yet: the chunks wait together until
// the first utterance is over, and the next utterance's onset is timed from its
// first chunk. An end call with nothing pushed before it, at the start and again
// after the last end call, has no effect.
TEST_P(ScriptedBoundary, TheNextUtterancesOnsetIsTimedFromItsFirstChunk) {
  constexpr double kFirstMs = 1000, kChunkMs[] = {2000, 2020, 2040}, kPullMs = 3000;
  constexpr int kFirst = 40;
  constexpr size_t kChunkSamples = 1000;  // three of them: five frames due
  FakeClock clock(kFirstMs);
  fake.clock = clock.fn();
  Utt u = open(quietOpts(motionDir));
  ASSERT_TRUE(u);
  zo_utt_end_utterance(u.get());
  const std::vector<int16_t> first = speech(kFirst);
  push(u.get(), first, 0, first.size());
  zo_utt_end_utterance(u.get());
  const std::vector<int16_t> second = speech(5);
  for (size_t c = 0; c < 3; ++c) {
    clock.set(kChunkMs[c]);
    push(u.get(), second, c * kChunkSamples, kChunkSamples);
  }
  zo_utt_end_utterance(u.get());
  zo_utt_end_utterance(u.get());
  clock.set(kPullMs);
  const Runs want = sentencesOf({kFirst, 5});
  std::vector<Frame> got;
  pullRuns(u.get(), got, want.size(), kFirst + 5 + 2 * kBoundaryRamp + 24);
  EXPECT_EQ(showRuns(spokenRuns(got)), showRuns(want)) << show(rows(got));
  expectOnsetsAndWalk(got, kNt);
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 2u);
  EXPECT_EQ(st.last_onset_latency_ms, kPullMs - kChunkMs[0]) << "timed from the first chunk's push";
  EXPECT_EQ(resetsAndSamples(), (std::vector<int64_t>{2, int64_t{kFirst} * 640 + 3 * kChunkSamples}));
}

// The silence time-out ends a failed utterance where the host paused: a sentence the
// host pushes once it has been silent that long, with its end call, opens the next
// utterance, also when the scheduler only looks once the push is there. The scheduler
// is held in a render meanwhile: the last step of the failed utterance's end ramp
// (it has handed out what its engine owed), or a speech frame of a failed utterance
// that still owes frames.
TEST_P(ScriptedBoundary, ASilenceEndsAFailedUtteranceBeforeTheAudioPushedAfterIt) {
  constexpr double kStartMs = 1000, kSilenceS = 0.5;
  constexpr int kNext = 12;
  struct Row {
    const char* name;
    int frames;     // of the failed utterance's audio
    int failAt;     // frames its engine gives before its avail fails
    bool holdRamp;  // held at the last ramp step, else at the third speech render
  };
  const Row rowsOf[] = {{"closed", 10, 5, true}, {"still speaking", 60, 40, false}};
  for (const Row& r : rowsOf) {
    SCOPED_TRACE(std::string("the failed utterance ") + r.name);
    script.failAvailAt = r.failAt;
    FakeClock clock(kStartMs);
    fake.clock = clock.fn();
    Gate held;
    std::atomic<bool> armed{false};
    int speechRenders = 0;
    fake.director->failWhen = [&](const RenderCall& c) {
      if (!armed) return std::string();
      const bool lastRampStep = c.xd[0] == c.xs[0];
      if (r.holdRamp ? lastRampStep : (!lastRampStep && ++speechRenders == 3)) {
        armed = false;
        held.hold();
      }
      return std::string();
    };
    zo_utt_opts opts = quietOpts(motionDir);
    opts.silence_s = kSilenceS;
    Utt u = open(opts);
    ASSERT_TRUE(u);
    const OnExit letGo([&] { held.open(); });
    armed = true;  // after the warm-up render
    const std::vector<int16_t> failed = speech(r.frames);
    push(u.get(), failed, 0, failed.size());
    // The host pulls meanwhile: with the paste inline, the ring has no room for the ramp.
    std::vector<Frame> got = pullUntil(u.get(), bytes(), [&](const std::vector<Frame>&) { return held.arrived(0); });
    ASSERT_TRUE(held.arrived(0)) << "the scheduler never rendered the frame to hold it at";
    ASSERT_EQ(failuresOf(u.get()), 1);
    clock.set(kStartMs + kSilenceS * 1000);
    const std::vector<int16_t> next = speech(kNext);
    push(u.get(), next, 0, next.size());
    zo_utt_end_utterance(u.get());
    held.open();
    const Runs want = sentencesOf({r.failAt, kNext});
    pullRuns(u.get(), got, want.size(), r.failAt + kNext + 2 * kBoundaryRamp + 24);
    EXPECT_EQ(showRuns(spokenRuns(got)), showRuns(want)) << show(rows(got));
    EXPECT_EQ(failuresOf(u.get()), 1);
    EXPECT_EQ(resetsAndSamples(), (std::vector<int64_t>{2, int64_t{r.frames + kNext} * 640}))
        << "the next sentence reached the engine after a reset of its own";
    fake.director->failWhen = nullptr;
  }
}

// With hybrid eager the scheduler goes on while a request is in flight: a sentence the
// host pushes a silence time-out after the one before, with its end call, is taken
// while the engine still works on the request that fails. The silence ended the
// utterance before that sentence, and the failed engine was never handed it: it opens
// the next utterance, timed from its own push.
TEST_P(ScriptedBoundary, ASentenceTakenWhileTheFailingRequestIsInFlightOpensTheNextUtterance) {
  constexpr double kStartMs = 1000, kSilenceS = 0.5, kNextMs = kStartMs + kSilenceS * 1000;
  constexpr int kFailed = 10, kFailAt = 5, kNext = 12;
  script.failAvailAt = kFailAt;
  FakeClock clock(kStartMs);
  fake.clock = clock.fn();
  Gate held;
  std::atomic<bool> armed{false};
  script.onAvail = [&] {
    if (armed.exchange(false)) held.hold();
  };
  zo_utt_opts opts = quietOpts(motionDir);
  opts.silence_s = kSilenceS;
  opts.eager = -2;  // hybrid
  Utt u = open(opts);
  ASSERT_TRUE(u);
  const OnExit letGo([&] { held.open(); });
  armed = true;  // after the warm-up
  const std::vector<int16_t> failed = speech(kFailed), next = speech(kNext);
  push(u.get(), failed, 0, failed.size());
  ASSERT_TRUE(held.arrived()) << "the engine was never asked for the failing utterance's frames";
  clock.set(kNextMs);
  push(u.get(), next, 0, next.size());
  zo_utt_end_utterance(u.get());
  ASSERT_TRUE(waitFor([&] {
    const std::lock_guard<std::mutex> lk(u->mu);
    return u->pushed.empty();
  })) << "the scheduler never took the next sentence";
  held.open();
  const Runs want = sentencesOf({kFailAt, kNext});
  std::vector<Frame> got;
  pullRuns(u.get(), got, want.size(), kFailAt + kNext + 2 * kBoundaryRamp + 24);
  EXPECT_EQ(showRuns(spokenRuns(got)), showRuns(want)) << show(rows(got));
  EXPECT_EQ(failuresOf(u.get()), 1);
  EXPECT_EQ(resetsAndSamples(), (std::vector<int64_t>{2, int64_t{kFailed + kNext} * 640}))
      << "the next sentence reached the engine after a reset of its own";
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 2u);
  EXPECT_EQ(st.last_onset_latency_ms, 0.0) << "timed from its own push, where the clock stayed";
}

// An interruption drops the next sentence waiting behind the one it interrupts: what
// the host pushed before zo_utt_interrupt returned never speaks, and the engine is
// not reset for it.
TEST_P(ScriptedBoundary, AnInterruptionDropsTheSentenceWaitingBehindTheEndedOne) {
  Utt u = open(quietOpts(motionDir));
  ASSERT_TRUE(u);
  const std::vector<int16_t> first = speech(40), next = speech(5);
  push(u.get(), first, 0, first.size());
  zo_utt_end_utterance(u.get());
  push(u.get(), next, 0, next.size());
  zo_utt_end_utterance(u.get());
  std::vector<Frame> got = pullUntil(u.get(), bytes(), [](const std::vector<Frame>& f) { return speechCount(f) == 3; });
  zo_utt_interrupt(u.get());
  constexpr int kInterruptRamp = 4;
  size_t seen = 0, idleRun = 0;
  const std::vector<Frame> after = pullUntil(u.get(), bytes(), [&](const std::vector<Frame>& f) {
    for (; seen < f.size(); ++seen) idleRun = f[seen].info.kind == 0 ? idleRun + 1 : 0;
    return idleRun >= kIdleRun;
  });
  got.insert(got.end(), after.begin(), after.end());
  EXPECT_EQ(showRuns(spokenRuns(got)), showRuns({{1, 3}, {2, kInterruptRamp}})) << show(rows(got));
  EXPECT_EQ(resetsAndSamples(), (std::vector<int64_t>{1, 40 * 640}));
}

INSTANTIATE_TEST_SUITE_P(Paste, ScriptedBoundary, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pipeline" : "Inline"; });

}  // namespace
}  // namespace zo::test
