// Sentences as a text-to-speech host pushes them: the next one pushed while the
// first is still delivered, right behind it, or after a pause, on the a2x engine and
// on the motion pipeline; every frame of speech pushed is delivered. An engine that
// refuses audio is reported to the host.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "session/session_fixture.h"

namespace zo::test {
namespace {

constexpr int kSentencesNt = 8;
constexpr int kRampFrames = 6;

// ---- A family that forwards to a real engine family and watches the calls the
// session makes: finishes, and pushes that come after a finish of the same utterance.
struct Watch {
  std::mutex mu;
  int finishes = 0;
  int pushesAfterFinish = 0;
  int refused = 0;
  bool finishedUtterance = false;
  const utt::EngineFamily* inner = nullptr;
};

Watch& watch() {
  static Watch* w = new Watch();
  return *w;
}

const MotionSourceOps& innerOps() { return *watch().inner->ops; }

int finishesSeen() {
  std::lock_guard<std::mutex> lk(watch().mu);
  return watch().finishes;
}

const MotionSourceOps kWatchedOps = {
    "watched",
    [](const char* dir, int32_t threads, const char* ep) { return innerOps().create(dir, threads, ep); },
    [](void* h, int32_t v) { innerOps().setEager(h, v); },
    [](void* h, int32_t start, int32_t dir, int32_t mode) {
      {
        std::lock_guard<std::mutex> lk(watch().mu);
        watch().finishedUtterance = false;
      }
      innerOps().reset(h, start, dir, mode);
    },
    [](void* h, const float* samples, int32_t n) {
      {
        std::lock_guard<std::mutex> lk(watch().mu);
        if (watch().finishedUtterance) ++watch().pushesAfterFinish;
      }
      const int32_t r = innerOps().push(h, samples, n);
      std::lock_guard<std::mutex> lk(watch().mu);
      if (r != 1) ++watch().refused;
      return r;
    },
    [](void* h) {
      innerOps().finish(h);
      std::lock_guard<std::mutex> lk(watch().mu);
      ++watch().finishes;
      watch().finishedUtterance = true;
    },
    [](void* h) { return innerOps().avail(h); },
    [](void* h, int32_t* idx, float* xs, float* xd, int32_t max) { return innerOps().pull(h, idx, xs, xd, max); },
    [](void* h) { return innerOps().total(h); },
    [] { return innerOps().lastError(); },
    [](void* h) { innerOps().destroy(h); },
};

const utt::EngineFamily kWatched = {&kWatchedOps, [](void* h) { return watch().inner->frames(h); }};

struct Engine {
  const char* name;
  bool a2x;
  bool hybrid;  // hybrid eager: the motion pipeline speculates, replies come a pass later
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

class Sentences : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lk(watch().mu);
    Watch& w = watch();
    w.finishes = w.pushesAfterFinish = w.refused = 0;
    w.finishedUtterance = false;
    w.inner = GetParam().a2x ? &utt::a2xFamily() : &utt::familyFor(pipelineDir());
  }

  std::string motionDir() const { return GetParam().a2x ? a2xDir() : pipelineDir(); }
  std::string a2xDir() const { return bundle.dir() + "/" + bundle.plan.motionA2x.dir; }
  std::string pipelineDir() const { return bundle.dir() + "/" + bundle.plan.motionPipeline.dir; }
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }

  // A session on the watched engine, the library's own directors; no silence
  // time-out unless one is given, with the session's times on `clock` then.
  Utt open(double silenceS = -1, std::function<double()> clock = {}) {
    const std::string dir = motionDir();
    zo_utt_opts opts{};
    opts.motion_dir = dir.c_str();
    opts.silence_s = silenceS;
    if (GetParam().hybrid) opts.eager = -2;
    utt::Seams seams;
    seams.engine = &kWatched;
    seams.clock = std::move(clock);
    try {
      Utt u(utt::create(*ctx, opts, seams), destroySession);
      EXPECT_EQ(waitReady(u.get()), 1) << zo_utt_last_error();
      return u;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "session refused: " << e.what();
    }
    return Utt(nullptr, destroySession);
  }

  void say(zo_utt* u, int frames) {
    const std::vector<int16_t> pcm = speech(frames);
    ASSERT_EQ(zo_utt_push_audio(u, pcm.data(), static_cast<int>(pcm.size())), 1);
    zo_utt_end_utterance(u);
  }

  // Pulls until the session is idle again after `speechFrames` speech frames (at
  // least one): two idle frames behind the latest speech or ramp frame.
  std::vector<Frame> untilIdle(zo_utt* u, int speechFrames = 1) {
    return pullUntil(
        u, bytes(),
        [speechFrames](const std::vector<Frame>& f) {
          int spoke = 0;
          for (const Frame& x : f) spoke += x.info.kind == 1;
          const size_t n = f.size();
          return spoke >= speechFrames && n >= 2 && f[n - 1].info.kind == 0 && f[n - 2].info.kind == 0;
        },
        120);
  }

  const SessionBundle& bundle = engineBundle();
  ScopedEnv hybridEnv{"ZO_UTT_HYBRID", nullptr};  // hybrid eager only where the case asks for it
  ScopedEnv w2v{"W2V_ONNX", motionA2xEncoderPath(engineBundle().plan.motionA2x, engineBundle().dir()).c_str()};
  Ctx ctx = openContext(bundle.dir(), "probe");
};

int speechIn(const std::vector<Frame>& f) {
  int n = 0;
  for (const Frame& x : f) n += x.info.kind == 1;
  return n;
}

// From the first speech frame on, one utterance of each count: its speech frames
// (onsets 0, 1, ... on consecutive driver frames), then its end ramp, each utterance
// after the idle frames that may come between; then the idle loop.
void expectUtterances(const std::vector<Frame>& got, const std::vector<int>& utterances) {
  const std::vector<Row> seen = rows(got);
  size_t at = 0;
  for (const int frames : utterances) {
    while (at < got.size() && got[at].info.kind == 0) ++at;
    ASSERT_LE(at + static_cast<size_t>(frames + kRampFrames + 1), got.size()) << show(seen);
    const int start = got[at].info.driver_frame;
    std::vector<Row> want;
    for (int k = 0; k < frames; ++k) want.emplace_back(1, (start + k) % kSentencesNt, k);
    for (int k = 0; k < kRampFrames; ++k) want.emplace_back(2, (start + frames + k) % kSentencesNt, -1);
    const auto from = seen.begin() + static_cast<std::ptrdiff_t>(at);
    EXPECT_EQ(std::vector<Row>(from, from + static_cast<std::ptrdiff_t>(want.size())), want) << show(seen);
    at += want.size();
  }
  EXPECT_EQ(std::get<0>(seen[at]), 0) << "the idle loop after the last ramp: " << show(seen);
}

void expectOneUtterance(const std::vector<Frame>& got, int frames) { expectUtterances(got, {frames}); }

void expectNoFailure(zo_utt* u) {
  char text[512] = "";
  int64_t count = -1;
  EXPECT_EQ(zo_utt_render_status(u, text, sizeof text, &count), 0) << text;
  EXPECT_EQ(count, 0) << text;
}

// The silence time-out has ended the first sentence, and the second arrives once the
// first one's finish has reached the engine, while its frames are still on their way:
// it joins that utterance.
TEST_P(Sentences, AfterTheSilenceTimeOutTheNextSentenceJoinsBehindTheFinish) {
  constexpr int kFirst = 64, kSecond = 48;
  constexpr double kPushMs = 1000, kSilenceS = 0.5;
  FakeClock clock(kPushMs);
  Utt u = open(kSilenceS, clock.fn());
  ASSERT_TRUE(u);
  const std::vector<int16_t> first = speech(kFirst);
  ASSERT_EQ(zo_utt_push_audio(u.get(), first.data(), static_cast<int>(first.size())), 1);
  clock.set(kPushMs + kSilenceS * 1000);
  // The host pulls slowly until the finish has been handed to the engine: the
  // ring (8) and the frame buffer (32) hold fewer than the first sentence's frames,
  // so the utterance is still being delivered.
  std::vector<Frame> got = pullUntil(u.get(), bytes(), [](const std::vector<Frame>&) { return finishesSeen() >= 1; },
                                     120);
  ASSERT_GE(finishesSeen(), 1);
  ASSERT_LT(speechIn(got), kFirst) << "the first sentence was delivered before its finish";
  say(u.get(), kSecond);
  const std::vector<Frame> rest = untilIdle(u.get());
  got.insert(got.end(), rest.begin(), rest.end());

  EXPECT_EQ(speechIn(got), kFirst + kSecond) << show(rows(got));
  expectOneUtterance(got, kFirst + kSecond);
  {
    std::lock_guard<std::mutex> lk(watch().mu);
    EXPECT_GE(watch().pushesAfterFinish, 1) << "the second sentence came before the finish: nothing was tested";
    EXPECT_EQ(watch().refused, 0);
  }
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 1u);
  EXPECT_EQ(st.speech_frames_pulled, static_cast<uint64_t>(kFirst + kSecond));
  expectNoFailure(u.get());
}

// Push, end, push, end at once, as a host that has both sentences ready: two
// utterances, each spoken whole with its own onset and end ramp.
TEST_P(Sentences, BackToBackSentencesAreAllSpoken) {
  constexpr int kFirst = 40, kSecond = 56;
  Utt u = open();
  ASSERT_TRUE(u);
  say(u.get(), kFirst);
  say(u.get(), kSecond);
  const std::vector<Frame> got = untilIdle(u.get(), kFirst + kSecond);
  EXPECT_EQ(speechIn(got), kFirst + kSecond) << show(rows(got));
  expectUtterances(got, {kFirst, kSecond});
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 2u);
  std::lock_guard<std::mutex> lk(watch().mu);
  EXPECT_EQ(watch().refused, 0);
  EXPECT_EQ(watch().finishes, 2);
  EXPECT_EQ(watch().pushesAfterFinish, 0) << "the second sentence joined the first behind its finish";
}

// After a pause the second sentence is an utterance of its own, with its onset
// and its own end ramp.
TEST_P(Sentences, AfterAPauseTheNextSentenceIsAnUtteranceOfItsOwn) {
  constexpr int kFirst = 24, kSecond = 36;
  Utt u = open();
  ASSERT_TRUE(u);
  say(u.get(), kFirst);
  const std::vector<Frame> first = untilIdle(u.get());
  say(u.get(), kSecond);
  const std::vector<Frame> second = untilIdle(u.get());
  EXPECT_EQ(speechIn(first), kFirst) << show(rows(first));
  EXPECT_EQ(speechIn(second), kSecond) << show(rows(second));
  expectOneUtterance(first, kFirst);
  expectOneUtterance(second, kSecond);
  {
    std::lock_guard<std::mutex> lk(watch().mu);
    EXPECT_EQ(watch().pushesAfterFinish, 0) << "the second sentence reset the engine first";
    EXPECT_EQ(watch().finishes, 2);
  }
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 2u);
  expectNoFailure(u.get());
}

INSTANTIATE_TEST_SUITE_P(Engines, Sentences,
                         ::testing::Values(Engine{"a2x", true, false}, Engine{"pipeline", false, false},
                                           Engine{"pipeline_hybrid", false, true}),
                         [](const ::testing::TestParamInfo<Engine>& p) { return std::string(p.param.name); });

// ---- An engine that takes no audio: its pushes fail with a text.
struct DeafEngine {
  bool finished = false;
};

std::string& deafError() {
  thread_local std::string text;
  return text;
}

const MotionSourceOps kDeafOps = {
    "deaf",
    [](const char*, int32_t, const char*) -> void* { return new DeafEngine(); },
    [](void*, int32_t) {},
    [](void* h, int32_t, int32_t, int32_t) { static_cast<DeafEngine*>(h)->finished = false; },
    [](void*, const float*, int32_t) -> int32_t {
      deafError() = "deaf engine: no audio taken";
      return 0;
    },
    [](void* h) { static_cast<DeafEngine*>(h)->finished = true; },
    // Nothing to give is no failure: these leave no text, as the call shape asks.
    [](void*) -> int32_t {
      deafError().clear();
      return 0;
    },
    [](void*, int32_t*, float*, float*, int32_t) -> int32_t {
      deafError().clear();
      return 0;
    },
    [](void* h) -> int32_t { return static_cast<DeafEngine*>(h)->finished ? 0 : -1; },
    [] { return deafError().c_str(); },
    [](void* h) { delete static_cast<DeafEngine*>(h); },
};

const utt::EngineFamily kDeaf = {&kDeafOps, [](void*) { return kSentencesNt; }};

// Audio the engine refuses never becomes frames: the session says so through the
// render status, fatally, and the host's last error.
TEST(SentencesRefused, AnEngineThatRefusesAudioIsReported) {
  Ctx ctx = openContext(engineBundle().dir(), "probe");
  ASSERT_TRUE(ctx);
  FakeSession fake;
  utt::Seams seams;
  seams.engine = &kDeaf;
  const int crop = zo_crop(ctx.get());
  seams.director = [log = fake.director, crop](zo_ctx&) { return fakeRenderer(crop, 1, log); };
  zo_utt_opts opts{};
  opts.motion_dir = "unused";
  opts.silence_s = -1;
  opts.steady_model = "-";
  Utt u(utt::create(*ctx, opts, seams), destroySession);
  ASSERT_TRUE(u);
  ASSERT_EQ(waitReady(u.get()), 1);
  const std::vector<int16_t> pcm = speech(3);
  ASSERT_EQ(zo_utt_push_audio(u.get(), pcm.data(), static_cast<int>(pcm.size())), 1);
  char text[512] = "";
  int64_t count = 0;
  EXPECT_TRUE(waitFor([&] { return zo_utt_render_status(u.get(), text, sizeof text, &count) == -1; }))
      << "a refused push went unreported";
  EXPECT_EQ(std::string(text), "ep=fake motion: the engine refused 1920 samples: deaf engine: no audio taken");
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(zo_utt_last_error(), text);
}

}  // namespace
}  // namespace zo::test
