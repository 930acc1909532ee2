// The scheduler's frames as the host sees them, as tables of (kind, driver frame,
// onset), over the scripted engine and recording renderers: the idle loop, an onset,
// the end ramp, the interruption ramp, batches on the steady renderer, hybrid eager,
// the silence time-out and the failure table.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "session/session_fixture.h"

namespace zo::test {
namespace {


constexpr int kSchedulerNt = 10;

// Every table holds with the paste inline and on its own thread.
class Scheduler : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    script.frames = kSchedulerNt;
    for (int i = 0; i < kSchedulerNt; ++i) {
      const Keypoints t = bundle.target(i);
      script.target.insert(script.target.end(), t.begin(), t.end());
    }
    setEngineScript(script);
    ctx = openContext(bundle.dir());
  }
  void TearDown() override { setEngineScript(EngineScript{}); }

  // The silence time-out stays out of the way unless a test is about it.
  Utt open(zo_utt_opts opts = {}) {
    if (opts.motion_dir == nullptr) opts.motion_dir = motionDir.c_str();
    if (opts.silence_s == 0) opts.silence_s = -1;
    Utt u = fake.open(*ctx, opts);
    EXPECT_EQ(waitReady(u.get()), 1);
    return u;
  }
  // Waits until the session's first idle frame waits in the ring: audio pushed now
  // opens an utterance on the next driver frame, with no idle frame in between.
  void settle(zo_utt* u) {
    ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u) == 1; }));
  }
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }
  void push(zo_utt* u, int frames) {
    const std::vector<int16_t> pcm = speech(frames);
    ASSERT_EQ(zo_utt_push_audio(u, pcm.data(), static_cast<int>(pcm.size())), 1);
  }
  // The director's calls after its warm-up render.
  std::vector<RenderCall> directorRenders() {
    std::vector<RenderCall> calls = fake.director->copy();
    if (!calls.empty()) calls.erase(calls.begin());
    return calls;
  }
  Keypoints target(int i) const { return bundle.target(i); }
  // Ramp step k of total from delta onto target row i, as the scheduler forms it.
  Keypoints rampKp(const Keypoints& delta, int k, int total, int i) const {
    const float keep = 1.0f - static_cast<float>(k) / static_cast<float>(total);
    const Keypoints t = target(i);
    Keypoints kp;
    for (int j = 0; j < 63; ++j) kp[j] = keep * delta[j] + t[j];
    return kp;
  }
  Keypoints speechKp(int k, int d) const {
    Keypoints kp = target(d);
    for (float& v : kp) v += scriptedDelta(k);
    return kp;
  }
  Keypoints deltaFrom(const Keypoints& kp, int d) const {
    const Keypoints t = target(d);
    Keypoints delta;
    for (int j = 0; j < 63; ++j) delta[j] = kp[j] - t[j];
    return delta;
  }

  ScopedEnv pipeline{"ZO_UTT_PIPELINE_PASTE", GetParam() ? "1" : "0"};
  EngineScript script;
  const SessionBundle& bundle = sessionBundle();
  const std::string motionDir = bundle.dir();  // it holds xs_target.bin
  Ctx ctx{nullptr, zo_destroy};
  FakeSession fake;
};

bool hasKind(const std::vector<Frame>& f, int kind, size_t count) {
  size_t n = 0;
  for (const Frame& x : f) n += x.info.kind == kind;
  return n >= count;
}

// Pulled until `idleAfter` idle frames follow the last non-idle frame.
std::function<bool(const std::vector<Frame>&)> idleTail(size_t idleAfter, size_t minFrames) {
  return [=](const std::vector<Frame>& f) {
    if (f.size() < minFrames || f.size() < idleAfter) return false;
    for (size_t i = f.size() - idleAfter; i < f.size(); ++i) {
      if (f[i].info.kind != 0) return false;
    }
    return true;
  };
}

TEST_P(Scheduler, IdleLoopWalksTheDriverFramesAndEqualsThem) {
  Utt u = open();
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(zo_utt_frames_available(u.get()), 1) << "between utterances at most one idle frame waits";
  const std::vector<Frame> got = pullFrames(u.get(), bytes(), 23);
  std::vector<Row> want;
  for (int i = 0; i < 23; ++i) want.emplace_back(0, i % kSchedulerNt, -1);
  EXPECT_EQ(rows(got), want) << show(rows(got));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].info.seq, i);
  u.reset();
  for (int d = 0; d < kSchedulerNt; ++d) {
    const uint8_t* bare = zo_target_frame(ctx.get(), d);
    ASSERT_NE(bare, nullptr) << zo_last_error();
    EXPECT_TRUE(std::equal(got[d].rgb.begin(), got[d].rgb.end(), bare)) << "idle frame " << d << " is not bare";
  }
  EXPECT_TRUE(directorRenders().empty()) << "idle frames render nothing";
}

TEST_P(Scheduler, OnsetSpeechAndTheEndRampOverSixFrames) {
  Utt u = open();
  settle(u.get());
  push(u.get(), 5);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(2, 8));
  const std::vector<Row> want = {{0, 0, -1}, {1, 1, 0},  {1, 2, 1},  {1, 3, 2},  {1, 4, 3},  {1, 5, 4}, {2, 6, -1},
                                 {2, 7, -1}, {2, 8, -1}, {2, 9, -1}, {2, 0, -1}, {2, 1, -1}, {0, 2, -1}, {0, 3, -1}};
  EXPECT_EQ(rows(got), want) << show(rows(got));

  const std::vector<RenderCall> calls = directorRenders();
  ASSERT_EQ(calls.size(), 11u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(calls[k].si, std::vector<int>{k + 1});
    EXPECT_EQ(calls[k].xs[0], target(k + 1));
    EXPECT_EQ(calls[k].xd[0], speechKp(k, k + 1)) << "speech frame " << k;
  }
  const Keypoints delta = deltaFrom(speechKp(4, 5), 5);
  for (int k = 1; k <= 6; ++k) {
    const RenderCall& c = calls[static_cast<size_t>(4 + k)];
    const int d = (5 + k) % kSchedulerNt;
    EXPECT_EQ(c.si, std::vector<int>{d});
    EXPECT_EQ(c.xs[0], target(d));
    EXPECT_EQ(c.xd[0], rampKp(delta, k, 6, d)) << "ramp step " << k;
  }
  EXPECT_EQ(calls.back().xd[0], target(1)) << "the last ramp step renders the target itself";

  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 1u);
  EXPECT_EQ(st.speech_frames_pulled, 5u);
  EXPECT_EQ(st.frames_pulled, got.size());
  EXPECT_GT(st.last_onset_latency_ms, 0.0);
  EXPECT_GT(st.render_ema_ms, 0.0);
  EXPECT_EQ(st.state, 0);
  const std::shared_ptr<EngineLog> log = engineLog();
  EXPECT_EQ(log->copyResets(), std::vector<int32_t>{1});
  EXPECT_EQ(log->finishes, 1);
}

TEST_P(Scheduler, RampOfOneFrameRendersTheTargetAlone) {
  zo_utt_opts opts{};
  opts.ramp_frames = 1;
  Utt u = open(opts);
  settle(u.get());
  push(u.get(), 2);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 4));
  EXPECT_EQ(rows(got), (std::vector<Row>{{0, 0, -1}, {1, 1, 0}, {1, 2, 1}, {2, 3, -1}, {0, 4, -1}})) << show(rows(got));
  const std::vector<RenderCall> calls = directorRenders();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].xd[0], target(3));
}

TEST_P(Scheduler, WithoutTargetKeypointsSpeechGoesStraightToIdle) {
  TempDir empty;
  zo_utt_opts opts{};
  opts.motion_dir = empty.path().c_str();
  Utt u = open(opts);
  settle(u.get());
  push(u.get(), 3);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(2, 5));
  EXPECT_EQ(rows(got), (std::vector<Row>{{0, 0, -1}, {1, 1, 0}, {1, 2, 1}, {1, 3, 2}, {0, 4, -1}, {0, 5, -1}}))
      << show(rows(got));
}

TEST_P(Scheduler, InterruptionRampsFromTheLastPulledKeypointsOverFourFrames) {
  Utt u = open();
  settle(u.get());
  push(u.get(), 30);
  std::vector<Frame> before = pullUntil(u.get(), bytes(), [](const std::vector<Frame>& f) { return hasKind(f, 1, 3); });
  zo_utt_interrupt(u.get());
  ASSERT_EQ(rows(before), (std::vector<Row>{{0, 0, -1}, {1, 1, 0}, {1, 2, 1}, {1, 3, 2}}));
  const std::vector<Frame> after = pullUntil(u.get(), bytes(), idleTail(2, 6));
  EXPECT_EQ(rows(after), (std::vector<Row>{{2, 4, -1}, {2, 5, -1}, {2, 6, -1}, {2, 7, -1}, {0, 8, -1}, {0, 9, -1}}))
      << show(rows(after));
  EXPECT_GT(after.front().info.seq, before.back().info.seq);

  const std::vector<RenderCall> calls = directorRenders();
  ASSERT_GE(calls.size(), 4u);
  const Keypoints delta = deltaFrom(speechKp(2, 3), 3);
  for (int k = 1; k <= 4; ++k) {
    const RenderCall& c = calls[calls.size() - 4 + static_cast<size_t>(k - 1)];
    EXPECT_EQ(c.si, std::vector<int>{3 + k});
    EXPECT_EQ(c.xd[0], rampKp(delta, k, 4, 3 + k)) << "ramp step " << k;
  }
}

TEST_P(Scheduler, InterruptionAfterIdleFramesContinuesTheIdleLoop) {
  Utt u = open();
  const std::vector<Frame> before = pullFrames(u.get(), bytes(), 3);
  zo_utt_interrupt(u.get());
  const std::vector<Frame> after = pullFrames(u.get(), bytes(), 3);
  EXPECT_EQ(rows(before), (std::vector<Row>{{0, 0, -1}, {0, 1, -1}, {0, 2, -1}}));
  EXPECT_EQ(rows(after), (std::vector<Row>{{0, 3, -1}, {0, 4, -1}, {0, 5, -1}})) << show(rows(after));
}

// The speech render blocks on a gate while the host interrupts and pushes the next
// utterance's audio: that audio opens the next utterance after the ramp, and its
// onset latency runs from its own first push, on a clock the test drives.
TEST_P(Scheduler, AudioPushedRightAfterAnInterruptionOpensTheNextUtterance) {
  FakeClock clock(1000);
  fake.clock = clock.fn();
  Gate gate;
  std::atomic<bool> armed{false};
  int speechRenders = 0;  // the scheduler's alone
  // The third speech frame's render holds the scheduler while the host interrupts,
  // pushes and ends: however fast the scheduler runs, it is then on driver frame 3.
  fake.director->failWhen = [&](const RenderCall& c) {
    if (armed && c.xd[0] != c.xs[0] && ++speechRenders == 3) gate.hold();
    return std::string();
  };
  Utt u = open();
  const OnExit letGo([&] { gate.open(); });
  settle(u.get());
  armed = true;  // after the warm-up render
  push(u.get(), 30);
  const std::vector<Frame> before =
      pullUntil(u.get(), bytes(), [](const std::vector<Frame>& f) { return hasKind(f, 1, 2); });
  ASSERT_TRUE(gate.arrived());
  zo_utt_interrupt(u.get());
  clock.set(3000);
  push(u.get(), 3);
  zo_utt_end_utterance(u.get());
  clock.set(3500);
  gate.open();
  ASSERT_EQ(rows(before), (std::vector<Row>{{0, 0, -1}, {1, 1, 0}, {1, 2, 1}}));
  const std::vector<Frame> after = pullUntil(u.get(), bytes(), idleTail(1, 14));
  EXPECT_EQ(rows(after), (std::vector<Row>{{2, 3, -1},
                                           {2, 4, -1},
                                           {2, 5, -1},
                                           {2, 6, -1},
                                           {1, 7, 0},
                                           {1, 8, 1},
                                           {1, 9, 2},
                                           {2, 0, -1},
                                           {2, 1, -1},
                                           {2, 2, -1},
                                           {2, 3, -1},
                                           {2, 4, -1},
                                           {2, 5, -1},
                                           {0, 6, -1}}))
      << show(rows(after));
  EXPECT_EQ(engineLog()->copyResets(), (std::vector<int32_t>{1, 7}));
  // The interruption cleared the first push before the host's next one: the second
  // onset entered the ring at 3500, 500 ms after that push (not after 1000, the
  // interrupted utterance's push, nor at 3500, when the scheduler opened it).
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 2u);
  EXPECT_EQ(st.last_onset_latency_ms, 500.0);
}

TEST_P(Scheduler, OnsetFrameFromTheEnvironmentStartsEveryUtterance) {
  ScopedEnv onset("ZO_UTT_ONSET_SI", "27");  // modulo NT = 10: frame 7
  Utt u = open();
  settle(u.get());
  push(u.get(), 2);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 10));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(rows(got)[1], Row(1, 7, 0));
  EXPECT_EQ(rows(got)[2], Row(1, 8, 1));
  EXPECT_EQ(engineLog()->copyResets(), std::vector<int32_t>{7});
}

TEST_P(Scheduler, SteadyRendererTakesBatchesOf24AfterTheFirstFrame) {
  fake.steadyBatch = 24;
  Utt u = open();
  settle(u.get());
  push(u.get(), 60);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 67));
  std::vector<Row> want = {{0, 0, -1}};
  for (int k = 0; k < 60; ++k) want.emplace_back(1, (1 + k) % kSchedulerNt, k);
  for (int k = 0; k < 6; ++k) want.emplace_back(2, (61 + k) % kSchedulerNt, -1);
  want.emplace_back(0, 67 % kSchedulerNt, -1);
  EXPECT_EQ(rows(got), want) << show(rows(got));

  std::vector<RenderCall> chunk = fake.steady->copy();
  ASSERT_FALSE(chunk.empty());
  EXPECT_EQ(chunk.front().n(), 1) << "the steady renderer's warm-up";
  chunk.erase(chunk.begin());
  std::vector<int> sizes;
  for (const RenderCall& c : chunk) sizes.push_back(c.n());
  EXPECT_EQ(sizes, (std::vector<int>{24, 24}));
  int first = 1;
  for (const RenderCall& c : chunk) {
    for (int i = 0; i < c.n(); ++i) {
      const int k = first + i;
      EXPECT_EQ(c.si[static_cast<size_t>(i)], (1 + k) % kSchedulerNt);
      EXPECT_EQ(c.xd[static_cast<size_t>(i)], speechKp(k, (1 + k) % kSchedulerNt));
    }
    first += c.n();
  }
  // The director: the first speech frame alone, the 11 left over one by one, 6 ramp steps.
  EXPECT_EQ(directorRenders().size(), 1u + 11u + 6u);
}

// Audio pushed while the ring is full and most of the frame buffer unread: the
// reply's frames join behind the unread ones, which move to the buffer's front.
TEST_P(Scheduler, FramesPulledIntoAFullBufferKeepTheirOrder) {
  Utt u = open();
  settle(u.get());
  push(u.get(), 40);
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }));
  push(u.get(), 10);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 58));
  std::vector<Row> want = {{0, 0, -1}};
  for (int k = 0; k < 50; ++k) want.emplace_back(1, (1 + k) % kSchedulerNt, k);
  for (int k = 0; k < 6; ++k) want.emplace_back(2, (51 + k) % kSchedulerNt, -1);
  want.emplace_back(0, 57 % kSchedulerNt, -1);
  EXPECT_EQ(rows(got), want) << show(rows(got));
  const std::vector<RenderCall> calls = directorRenders();
  ASSERT_EQ(calls.size(), 50u + 6u);
  for (int k = 0; k < 50; ++k) {
    EXPECT_EQ(calls[static_cast<size_t>(k)].xd[0], speechKp(k, (1 + k) % kSchedulerNt)) << "speech frame " << k;
  }
}

TEST(SchedulerDecisions, HybridEagerHysteresis) {
  const std::vector<int32_t> ahead = {0, 10, 23, 24, 30, 20, 12, 11, 5, 23, 24, 11};
  const std::vector<int32_t> want = {3, 3, 3, 24, 24, 24, 24, 3, 3, 3, 24, 3};
  int32_t high = 0;
  std::vector<int32_t> got;
  for (int32_t a : ahead) got.push_back(utt::hybridEager(a, high));
  EXPECT_EQ(got, want);
}

TEST(SchedulerDecisions, SpeechBatchSizes) {
  struct Case {
    int32_t buffered, backlog, capacity;
    bool inFlight;
    int32_t want;
  };
  const Case cases[] = {
      {5, 0, 0, false, 1},    // no steady renderer, or the utterance's first frame
      {24, 0, 24, false, 24}, {31, 9, 24, false, 24}, {10, 20, 24, true, 0},  // a full batch is on its way
      {10, 20, 24, false, 1}, {10, 5, 24, true, 1},   {1, 0, 1, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utt::speechBatch(c.buffered, c.backlog, c.capacity, c.inFlight), c.want)
        << c.buffered << " buffered, " << c.backlog << " backlog, capacity " << c.capacity;
  }
}

TEST_P(Scheduler, HybridEagerGoesHighWhileTheEngineHoldsFramesAndLowAgainForTheNextUtterance) {
  zo_utt_opts opts{};
  opts.eager = -2;
  Utt u = open(opts);
  settle(u.get());
  push(u.get(), 100);
  zo_utt_end_utterance(u.get());
  std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 108));
  push(u.get(), 2);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> second = pullUntil(u.get(), bytes(), idleTail(1, 9));
  std::vector<int32_t> onsets;
  for (const Frame& f : got) {
    if (f.info.kind == 1) onsets.push_back(f.info.onset);
  }
  ASSERT_EQ(onsets.size(), 100u);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(onsets[static_cast<size_t>(k)], k);
  // The engine held most of the 100 frames when the buffer first ran low: high.
  const std::vector<int32_t> eagers = engineLog()->copyEagers();
  ASSERT_GE(eagers.size(), 3u);
  EXPECT_EQ(eagers[1], 24);
  EXPECT_EQ(eagers.front(), 3) << "the loader's value";
  EXPECT_EQ(eagers.back(), 3) << "a new utterance starts low";
  for (size_t i = 1; i < eagers.size(); ++i) {
    EXPECT_NE(eagers[i], eagers[i - 1]) << "only changes are sent";
    EXPECT_TRUE(eagers[i] == 3 || eagers[i] == 24);
  }
  EXPECT_TRUE(hasKind(second, 1, 2));
}

// With hybrid eager a reply is collected in the next pass, which goes on at once: an
// engine that has nothing to give must not be asked again at full speed.
TEST_P(Scheduler, HybridEagerAsksAnEngineWithNothingReadyOncePerSlice) {
  script.holdBack = 1000;  // nothing before the finish
  setEngineScript(script);
  zo_utt_opts opts{};
  opts.eager = -2;
  opts.silence_s = -1;
  Utt u = open(opts);
  settle(u.get());
  push(u.get(), 5);
  const std::shared_ptr<EngineLog> log = engineLog();
  auto avails = [&] {
    std::lock_guard<std::mutex> lk(log->mu);
    return log->avails;
  };
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(log->mu);
    return log->samples == 5 * 640;
  }));
  const int32_t start = avails();
  const double ms = sleepMs(200);
  const int32_t polls = avails() - start;
  EXPECT_GT(polls, 0) << "the engine is still asked";
  EXPECT_LT(polls, 2 * ms) << "an engine with nothing ready is asked once per 2 ms slice";
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 12));
  EXPECT_TRUE(hasKind(got, 1, 5)) << show(rows(got));
}

// The silence time-out on a clock the test drives: the utterance stays open while
// less than 500 ms have passed since the latest push, an empty push included, and
// ends when 500 ms have.
TEST_P(Scheduler, SilenceEndsAnUtteranceAndAnEmptyPushExtendsIt) {
  FakeClock clock(1000);
  fake.clock = clock.fn();
  zo_utt_opts opts{};
  opts.silence_s = 0.5;
  Utt u = open(opts);
  settle(u.get());
  push(u.get(), 2);
  const std::vector<Frame> speech = pullFrames(u.get(), bytes(), 3);
  EXPECT_EQ(rows(speech), (std::vector<Row>{{0, 0, -1}, {1, 1, 0}, {1, 2, 1}}));
  // After each step the scheduler has looked at the clock in a whole pass of its own.
  auto stillSpeaking = [&](const char* when) {
    ASSERT_TRUE(clock.seenTwice()) << when;
    zo_utt_stats st{};
    zo_utt_get_stats(u.get(), &st);
    EXPECT_EQ(st.state, 2) << when;
    EXPECT_EQ(zo_utt_frames_available(u.get()), 0) << when;
  };
  stillSpeaking("at the push");
  clock.set(1499);
  stillSpeaking("499 ms after the push");
  const int16_t none = 0;
  ASSERT_EQ(zo_utt_push_audio(u.get(), &none, 0), 1);
  stillSpeaking("at the empty push");
  clock.set(1998);
  stillSpeaking("998 ms after the first push, 499 ms after the empty one");
  clock.set(1999);
  const std::vector<Frame> ramp = pullFrames(u.get(), bytes(), 7);
  EXPECT_EQ(rows(ramp).front(), Row(2, 3, -1));
  EXPECT_EQ(rows(ramp).back(), Row(0, 9, -1));
}

TEST_P(Scheduler, NegativeSilenceNeverEndsAnUtteranceByItself) {
  zo_utt_opts opts{};
  opts.silence_s = -1;
  Utt u = open(opts);
  settle(u.get());
  push(u.get(), 2);
  pullFrames(u.get(), bytes(), 3);
  EXPECT_FALSE(waitFor([&] { return zo_utt_frames_available(u.get()) > 0; }, 0.8));
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.state, 2) << "still speaking, with nothing buffered";
  zo_utt_end_utterance(u.get());
  EXPECT_EQ(rows(pullFrames(u.get(), bytes(), 1)).front(), Row(2, 3, -1));
}

TEST_P(Scheduler, PersistentRenderFailureIsPacedAndAnInterruptionResumesTheIdleLoop) {
  fake.director->failWhen = [](const RenderCall& c) {
    return c.xd[0] != c.xs[0] ? std::string("scripted failure") : std::string();
  };
  Utt u = open();
  settle(u.get());
  push(u.get(), 5);
  ASSERT_TRUE(waitFor([&] { return fake.director->failures.load() >= 2; }));
  const int64_t start = fake.director->failures.load();
  const double ms = sleepMs(200);
  const int64_t retried = fake.director->failures.load() - start;
  EXPECT_LT(retried, 2 * ms) << "a failing frame is retried once per 2 ms slice, not at full speed";
  EXPECT_EQ(zo_utt_frames_available(u.get()), 1)
      << "only the idle frame before the onset: the failing frame stays buffered and no idle frame is interleaved";

  char text[128];
  int64_t count = 0;
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, &count), -1);
  EXPECT_STREQ(text, "ep=fake render: scripted failure");
  EXPECT_STREQ(zo_utt_last_error(), "ep=fake render: scripted failure");
  EXPECT_GE(count, 2);

  zo_utt_interrupt(u.get());  // drops the idle frame; nothing was pulled, so the loop goes on from frame 1
  const std::vector<Frame> after = pullFrames(u.get(), bytes(), 2);
  EXPECT_EQ(rows(after), (std::vector<Row>{{0, 1, -1}, {0, 2, -1}})) << show(rows(after));
  EXPECT_EQ(zo_utt_render_status(u.get(), nullptr, 0, nullptr), -1) << "the fatal flag never clears";
}

TEST_P(Scheduler, FailedChunkRendersFallBackToTheDirector) {
  fake.steadyBatch = 24;
  fake.steady->failWhen = [](const RenderCall& c) { return c.n() > 1 ? std::string("chunk refused") : std::string(); };
  Utt u = open();
  settle(u.get());
  push(u.get(), 40);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 48));
  size_t speechFrames = 0;
  for (const Frame& f : got) speechFrames += f.info.kind == 1;
  EXPECT_EQ(speechFrames, 40u);
  char text[128];
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, nullptr), 0) << "not fatal";
  EXPECT_STREQ(text, "ep=fake b24 chunk: chunk refused");
  EXPECT_EQ(directorRenders().size(), 40u + 6u);
}

TEST_P(Scheduler, FailedRampStepsAreSkippedAndTheRampAdvances) {
  std::atomic<int> calls{0};
  // Warm-up and three speech frames render; every ramp step fails.
  fake.director->failWhen = [&](const RenderCall&) { return ++calls > 4 ? std::string("ramp refused") : std::string(); };
  Utt u = open();
  settle(u.get());
  push(u.get(), 3);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullFrames(u.get(), bytes(), 6);
  EXPECT_EQ(rows(got), (std::vector<Row>{{0, 0, -1}, {1, 1, 0}, {1, 2, 1}, {1, 3, 2}, {0, 0, -1}, {0, 1, -1}}))
      << show(rows(got));
  char text[128];
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, nullptr), -1);
  EXPECT_STREQ(text, "ep=fake ramp: ramp refused");
}

// The statistics on a clock the test drives, the director's speech renders taking
// known times: the render average seeds on the first frame time and then weighs
// 0.9 old + 0.1 new; the onset latency runs from the first push of its utterance,
// also when the scheduler opens that utterance later; the stage report averages the
// same frame times.
TEST_P(Scheduler, StatisticsRunOnTheSessionsClock) {
  FakeClock clock(1000);
  fake.clock = clock.fn();
  // Speech renders in order: five of the first utterance, one of the second.
  const std::vector<double> renderMs = {4, 6, 9, 13, 2, 7};
  Gate firstRamp;
  std::atomic<bool> armed{false};
  size_t renders = 0;  // the scheduler's alone
  fake.director->failWhen = [&](const RenderCall&) {
    if (!armed) return std::string();  // the warm-up
    const size_t n = renders++;
    if (n < 5) clock.advance(renderMs[n]);
    if (n == 5) firstRamp.hold();
    if (n == 11) clock.advance(renderMs[5]);
    return std::string();
  };
  Utt u = open();
  const OnExit letGo([&] { firstRamp.open(); });
  settle(u.get());
  armed = true;
  push(u.get(), 5);
  zo_utt_end_utterance(u.get());
  std::vector<Frame> first;
  ASSERT_TRUE(waitFor([&] {
    pullAvailable(u.get(), bytes(), first);
    return firstRamp.arrived(0);
  }));
  // The next utterance's first push at 2000; the scheduler takes it once the ramp is
  // over, at 2500, and its one frame renders in 7 ms.
  clock.set(2000);
  push(u.get(), 1);
  zo_utt_end_utterance(u.get());
  clock.set(2500);
  firstRamp.open();
  pullUntil(u.get(), bytes(), [](const std::vector<Frame>& f) {
    return !f.empty() && f.back().info.kind == 0 && hasKind(f, 1, 1) && hasKind(f, 2, 12);
  });

  double ema = 0;
  for (const double ms : renderMs) ema = ema == 0 ? ms : 0.9 * ema + 0.1 * ms;
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_DOUBLE_EQ(st.render_ema_ms, ema);
  EXPECT_EQ(st.onsets, 2u);
  EXPECT_EQ(st.last_onset_latency_ms, 2507.0 - 2000.0);
  EXPECT_EQ(st.speech_frames_pulled, 6u);

  ScopedEnv report("ZO_UTT_STAGE_REPORT", "1");
  StderrCapture err;
  u.reset();
  const std::string line = err.take();
  if (GetParam()) {
    // 41 ms over 6 frames, none of it waiting for queue room.
    EXPECT_NE(line.find(" stageA_ms=6.833 stageA_work_ms=6.833 stageA_wait_ms=0.000 "), std::string::npos) << line;
  } else {
    EXPECT_NE(line.find("[zo_utt-stage] MEASURED NOTHING"), std::string::npos) << line;
  }
}

// A host pushing while the scheduler clears the first push: once for audio that came
// before the engine was ready, once at each end of an utterance. The pushes and the
// clears meet on the session mutex (ThreadSanitizer reports a clear without it), and
// the next utterance's onset times from its own push.
TEST_P(Scheduler, PushesMeetTheSchedulersClearsOfTheFirstPush) {
  Gate engine;
  script.onCreate = [&] { engine.hold(); };
  setEngineScript(script);
  FakeClock clock(1000);
  fake.clock = clock.fn();
  zo_utt_opts opts{};
  opts.motion_dir = motionDir.c_str();
  opts.silence_s = -1;
  Utt u = fake.open(*ctx, opts);
  ASSERT_TRUE(u);
  const OnExit letGo([&] { engine.open(); });
  const std::vector<int16_t> chunk = speech(1);
  {
    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0};
    JoinedThread host(
        [&] {
          while (!stop && pushes < 2000) {
            EXPECT_EQ(zo_utt_push_audio(u.get(), chunk.data(), 64), 1);
            ++pushes;
          }
        },
        [&] { stop = true; });
    ASSERT_TRUE(engine.arrived());
    host.join();
  }
  // Every chunk was dropped, and with it the time of its first push.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(u->mu);
    return u->pushed.empty();
  }));
  engine.open();
  ASSERT_EQ(waitReady(u.get()), 1);
  EXPECT_EQ(engineLog()->samples, 0) << "audio before the engine was ready reached it";

  clock.set(5000);
  settle(u.get());
  std::atomic<bool> stop{false};
  JoinedThread empties(
      [&] {
        const int16_t none = 0;
        while (!stop) EXPECT_EQ(zo_utt_push_audio(u.get(), &none, 0), 1);
      },
      [&] { stop = true; });
  for (int utterance = 0; utterance < 8; ++utterance) {
    SCOPED_TRACE("utterance " + std::to_string(utterance));
    push(u.get(), 2);
    zo_utt_end_utterance(u.get());
    const std::vector<Frame> got = pullUntil(u.get(), bytes(), idleTail(1, 9));
    std::vector<int> kinds, onsets;
    for (const Frame& f : got) {
      if (f.info.kind == 0) continue;
      kinds.push_back(f.info.kind);
      onsets.push_back(f.info.onset);
    }
    EXPECT_EQ(kinds, (std::vector<int>{1, 1, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(onsets, (std::vector<int>{0, 1, -1, -1, -1, -1, -1, -1}));
  }
  stop = true;
  empties.join();
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 8u);
  EXPECT_EQ(st.last_onset_latency_ms, 0.0) << "the clock stood at 5000 for every push since the engine was ready";
}

// A host polling the statistics from a thread of its own while the session speaks:
// the scheduler's render average and the pull counters meet the poll on the session
// mutex (ThreadSanitizer reports a counter written without it), and every value the
// poll sees is one the session really had.
TEST_P(Scheduler, StatisticsPolledWhileTheSessionSpeaks) {
  Utt u = open();
  settle(u.get());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> polls{0};
  JoinedThread poller(
      [&] {
        zo_utt_stats last{};
        while (!stop) {
          zo_utt_stats st{};
          zo_utt_get_stats(u.get(), &st);
          EXPECT_GE(st.frames_pulled, last.frames_pulled);
          EXPECT_GE(st.speech_frames_pulled, last.speech_frames_pulled);
          EXPECT_LE(st.speech_frames_pulled, st.frames_pulled);
          EXPECT_GE(st.render_ema_ms, 0.0);
          EXPECT_TRUE(st.state >= 0 && st.state <= 3) << st.state;
          last = st;
          ++polls;
        }
      },
      [&] { stop = true; });
  constexpr int kUtterances = 4, kFrames = 12;
  for (int utterance = 0; utterance < kUtterances; ++utterance) {
    SCOPED_TRACE("utterance " + std::to_string(utterance));
    push(u.get(), kFrames);
    zo_utt_end_utterance(u.get());
    const std::vector<Frame> got = pullUntil(u.get(), bytes(), [](const std::vector<Frame>& f) {
      return hasKind(f, 1, kFrames) && idleTail(1, kFrames + 6 + 1)(f);
    });
    EXPECT_TRUE(hasKind(got, 1, kFrames)) << show(rows(got));
  }
  // The poll went on through the speech: one more look after it proves it was running.
  const int64_t seen = polls;
  ASSERT_TRUE(waitFor([&] { return polls > seen; }));
  stop = true;
  poller.join();
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.speech_frames_pulled, static_cast<uint64_t>(kUtterances * kFrames));
  EXPECT_EQ(st.onsets, static_cast<uint64_t>(kUtterances));
  EXPECT_GT(st.render_ema_ms, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Paste, Scheduler, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pipeline" : "Inline"; });

}  // namespace
}  // namespace zo::test
