// The session's functions and options: argument errors, the settings the options and
// the environment give, one session per context, the loader's readiness, warm-up and
// steady renderer, the render status and the stage report's text.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "session/session_fixture.h"

namespace zo::test {
namespace {

// Gives each test its own context, so a session left over from one test cannot block the next. The
// members are built before SetUp runs, and SetUp makes the scripted engine produce as many frames
// as the bundle's plan holds. TearDown puts the default script back, because the script is shared
// beyond the fixture. A session held in a local of the test body ends before the context member
// does. Tests that need another script set it before they open a session, since the engine is
// created after that.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineScript script;
    script.frames = sessionBundle().plan.nt;
    setEngineScript(script);
  }
  void TearDown() override { setEngineScript(EngineScript{}); }
  zo_utt_opts opts() const { return quietOpts(motionDir); }
  // Bytes in one pulled frame, at three per pixel; the tests size their buffers with it.
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }

  const std::string motionDir = sessionBundle().dir();
  Ctx ctx = openContext(sessionBundle().dir());
  FakeSession fake;
};

// Checks that bad arguments come back as an error value and a text, not as a crash. The value
// depends on the function: ready gives -1 for a null handle, while push, pull and the frame count
// give 0.
TEST_F(Api, NullArgumentsAndHandles) {
  EXPECT_EQ(zo_utt_create(nullptr, nullptr), nullptr);
  EXPECT_STREQ(zo_utt_last_error(), "zo_utt_create: NULL ctx/opts");
  const zo_utt_opts o = opts();
  EXPECT_EQ(zo_utt_create(nullptr, &o), nullptr);
  EXPECT_EQ(zo_utt_create(ctx.get(), nullptr), nullptr);
  EXPECT_EQ(zo_utt_open(nullptr, motionDir.c_str()), nullptr);
  EXPECT_STREQ(zo_utt_last_error(), "zo_utt_open: NULL ctx");
  {
    // This context can build its director, so the missing directory is the only thing left to
    // complain about. The text names zo_utt_create although zo_utt_open was called, because
    // opening goes through creation.
    Ctx withDirector = openContext(engineBundle().dir(), "probe");
    for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
      EXPECT_EQ(zo_utt_open(withDirector.get(), dir), nullptr);
      EXPECT_STREQ(zo_utt_last_error(), "zo_utt_create: opts.motion_dir required");
    }
  }
  // With the options read, the director is built: a context without one says so.
  EXPECT_EQ(zo_utt_open(ctx.get(), motionDir.c_str()), nullptr);
  // Only the start of the text is compared, since what follows it depends on the path that could
  // not be opened.
  EXPECT_EQ(std::string(zo_utt_last_error()).rfind("zo_utt_create: Renderer: cannot open ", 0), 0u)
      << zo_utt_last_error();
  EXPECT_EQ(zo_utt_ready(nullptr), -1);
  const int16_t s[1] = {0};
  EXPECT_EQ(zo_utt_push_audio(nullptr, s, 1), 0);
  EXPECT_STREQ(zo_utt_last_error(), "zo_utt_push_audio: bad args");
  uint8_t b[1];
  EXPECT_EQ(zo_utt_pull_frame(nullptr, b, 1, nullptr), 0);
  EXPECT_STREQ(zo_utt_last_error(), "zo_utt_pull_frame: bad args");
  EXPECT_EQ(zo_utt_frames_available(nullptr), 0);
  EXPECT_EQ(zo_utt_render_status(nullptr, nullptr, 0, nullptr), 0);
  // The calls from here to destroy return nothing to compare; the test passes if they come back.
  zo_utt_stats st{};
  zo_utt_get_stats(nullptr, &st);
  zo_utt_end_utterance(nullptr);
  zo_utt_interrupt(nullptr);
  zo_utt_destroy(nullptr);

  Utt u = fake.open(*ctx, opts());
  EXPECT_EQ(zo_utt_push_audio(u.get(), nullptr, 1), 0);
  // A negative count is refused, while the count of 0 below is accepted.
  EXPECT_EQ(zo_utt_push_audio(u.get(), s, -1), 0);
  EXPECT_STREQ(zo_utt_last_error(), "zo_utt_push_audio: bad args");
  EXPECT_EQ(zo_utt_push_audio(u.get(), s, 0), 1) << "an empty push is a push";
  EXPECT_EQ(zo_utt_pull_frame(u.get(), nullptr, 1, nullptr), 0);
  zo_utt_get_stats(u.get(), nullptr);
}

TEST_F(Api, OneSessionPerContextAndTheFrameFunctionsWaitForItsEnd) {
  Utt u = fake.open(*ctx, opts());
  ASSERT_TRUE(u);
  // Held in an owner although it should be null: if the second session did open, it would still be
  // destroyed.
  Utt second(zo_utt_open(ctx.get(), motionDir.c_str()), zo_utt_destroy);
  EXPECT_FALSE(second);
  EXPECT_STREQ(zo_utt_last_error(),
               "zo_utt_create: a session is already running on this context; its director, paste and driver cursor "
               "serve one session at a time");
  EXPECT_EQ(zo_target_frame(ctx.get(), 0), nullptr);
  EXPECT_STREQ(zo_last_error(), "zo_target_frame: a session is running on this context");
  u.reset();
  EXPECT_NE(zo_target_frame(ctx.get(), 0), nullptr) << zo_last_error();
  // Opening again shows two things: ending the first session released the context, and the refused
  // attempt did not leave it marked as taken.
  Utt again = fake.open(*ctx, opts());
  EXPECT_TRUE(again) << "the refused session left no mark behind";
}

// zo_destroy on one thread while another pulls frames (the session pasting them
// on the context) and then destroys the session: whichever ends last frees the
// context, once, after the session is gone.
TEST_F(Api, AContextAndItsSessionReleasedAtOnceOnTwoThreads) {
  // The outcome depends on how the two threads interleave, so the test repeats to meet more than
  // one order.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A raw handle, because the other thread destroys it itself; an owning pointer would destroy
    // it a second time.
    zo_ctx* c = zo_create(motionDir.c_str(), "probe", 1, nullptr);
    ASSERT_NE(c, nullptr) << zo_last_error();
    Utt u = fake.open(*c, opts());
    ASSERT_TRUE(u);
    EXPECT_EQ(pullFrames(u.get(), bytes(), 2).size(), 2u);
    // Both threads count down and wait here, so the destroy call and the pulls start close
    // together.
    std::latch start(2);
    std::thread host([&] {
      start.arrive_and_wait();
      zo_destroy(c);
    });
    start.arrive_and_wait();
    // The pulls must deliver all four frames even if zo_destroy has already returned, so a running
    // session has to keep its context alive.
    EXPECT_EQ(pullFrames(u.get(), bytes(), 4).size(), 4u);
    u.reset();
    host.join();
  }
}

// Holds the engine's creation at a gate, so the test decides when loading ends. The first session
// shows what happens before and after readiness, the second what destruction does while loading is
// still under way.
TEST_F(Api, ReadyTurnsFromZeroToOneAndDestroyWaitsForTheLoader) {
  Gate first, second;
  std::atomic<int> creates{0};
  EngineScript script;
  script.frames = sessionBundle().plan.nt;
  // The first engine created waits at `first` and the next one at `second`, so each session is
  // released on its own.
  script.onCreate = [&] { (++creates == 1 ? first : second).hold(); };
  setEngineScript(script);
  Utt u = fake.open(*ctx, opts());
  // Declared after `u`, so it runs before the session is destroyed. If an assertion returns early,
  // the gate still opens; otherwise the destructor would wait for a loader that is stuck at it.
  const OnExit letGo([&] { first.open(); });
  EXPECT_EQ(zo_utt_ready(u.get()), 0);
  const std::vector<Frame> idle = pullFrames(u.get(), bytes(), 2);
  EXPECT_EQ(rows(idle), (std::vector<Row>{{0, 0, -1}, {0, 1, -1}})) << "the idle loop runs while the engine loads";
  const std::vector<int16_t> pcm = speech(3);
  zo_utt_push_audio(u.get(), pcm.data(), static_cast<int>(pcm.size()));
  // The gate may open only after the scheduler has taken the audio. If the engine became ready
  // first, the audio could be spoken and the rows below would differ. The queue is read under the
  // session's own mutex because the scheduler thread changes it.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(u->mu);
    return u->pushed.empty();
  })) << "the scheduler never took the audio";
  first.open();
  EXPECT_EQ(waitReady(u.get()), 1);
  // The middle number goes on from 2 after the 0 and 1 pulled earlier, so the idle loop neither
  // restarts nor skips when the engine arrives.
  EXPECT_EQ(rows(pullFrames(u.get(), bytes(), 3)), (std::vector<Row>{{0, 2, -1}, {0, 3, -1}, {0, 4, -1}}))
      << "audio taken before the engine was ready is dropped";
  // The context serves one session at a time, so the first must end before the next one opens.
  u.reset();

  // Destroyed while the engine is still being created: destruction waits for it. The
  // engine comes once destruction has begun (the session is stopping).
  Utt v = fake.open(*ctx, opts());
  // The other thread needs the address while v.reset() is running, and reading `v` itself then
  // would be a race. The session stays valid for it because destruction waits until the loader has
  // passed the gate.
  zo_utt* const stopping = v.get();
  JoinedThread releaser(
      [&] {
        EXPECT_TRUE(second.arrived());
        // Waiting for the stop flag ensures that the engine comes after destruction has begun;
        // opening the gate earlier would test an ordinary shutdown.
        EXPECT_TRUE(waitFor([&] {
          std::lock_guard<std::mutex> lk(stopping->mu);
          return stopping->stop;
        }));
        second.open();
      },
      [&] { second.open(); });
  // Blocks until the releaser opens the gate, which is why the releaser has to be started before
  // this line.
  v.reset();
  releaser.join();
  // Two engines were created in this test, yet the log must show one creation, so it covers one
  // session's engine and not the whole test.
  const std::shared_ptr<EngineLog> log = engineLog();
  EXPECT_EQ(log->creates, 1);
  EXPECT_EQ(log->destroys, 1) << "the engine built after destroy was called is destroyed with the session";
}

// A failed engine does not end the session: readiness goes to -1, the engine's own text becomes
// the last error, and the idle frames keep coming.
TEST_F(Api, AFailedEngineMakesReadyMinusOneWithItsText) {
  EngineScript script;
  script.failCreate = true;
  script.createError = "scripted: no engine here";
  setEngineScript(script);
  Utt u = fake.open(*ctx, opts());
  EXPECT_EQ(waitReady(u.get()), -1);
  EXPECT_STREQ(zo_utt_last_error(), "scripted: no engine here");
  EXPECT_EQ(rows(pullFrames(u.get(), bytes(), 2)), (std::vector<Row>{{0, 0, -1}, {0, 1, -1}}));
}

TEST_F(Api, PullRefusesATooSmallBufferAndKeepsTheFrame) {
  Utt u = fake.open(*ctx, opts());
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
  // One byte short of a frame. The pull that follows with a full buffer must still get sequence
  // number 0, so the refusal did not use up the frame.
  std::vector<uint8_t> small(bytes() - 1);
  zo_utt_frame_info info{};
  EXPECT_EQ(zo_utt_pull_frame(u.get(), small.data(), small.size(), &info), 0);
  EXPECT_STREQ(zo_utt_last_error(), "zo_utt_pull_frame: buffer too small");
  std::vector<uint8_t> full(bytes());
  EXPECT_EQ(zo_utt_pull_frame(u.get(), full.data(), full.size(), &info), 1);
  EXPECT_EQ(info.seq, 0u);
  EXPECT_EQ(info.driver_frame, 0);
  EXPECT_EQ(info.onset, -1);
}

// Reading the logs once ready returns 1 is sound only because the warm-up is finished by then.
// Code that reported readiness earlier would make this test unreliable.
TEST_F(Api, WarmUpRendersTheIdleLoopsFirstRowOnEachDirector) {
  fake.steadyBatch = 24;
  Utt u = fake.open(*ctx, opts());
  ASSERT_EQ(waitReady(u.get()), 1);
  const Drive& drive = ctx->drive;
  Keypoints row0;
  // A row of the drive table has 63 values, so the first 63 are row 0.
  std::copy_n(drive.xs.begin(), 63, row0.begin());
  for (const std::shared_ptr<RenderLog>& log : {fake.director, fake.steady}) {
    const std::vector<RenderCall> calls = log->copy();
    // One call with one row is expected from both, also from the steady renderer, whose batch is
    // 24. The same row serves as both keypoint arguments.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].si, std::vector<int>{drive.si[0]});
    EXPECT_EQ(calls[0].xs[0], row0);
    EXPECT_EQ(calls[0].xd[0], row0);
  }
  EXPECT_EQ(zo_utt_render_status(u.get(), nullptr, 0, nullptr), 0);
}

TEST_F(Api, AFailedWarmUpIsNotedAndNotFatal) {
  // A text returned from this hook makes the render call fail with it; here that hits each call,
  // and so the warm-up.
  fake.director->failWhen = [](const RenderCall&) { return std::string("cold"); };
  Utt u = fake.open(*ctx, opts());
  ASSERT_EQ(waitReady(u.get()), 1);
  char text[64];
  int64_t count = 0;
  // The failure shows in the count and the text, while the returned status stays 0.
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, &count), 0);
  EXPECT_STREQ(text, "ep=fake warm-up: cold");
  EXPECT_EQ(count, 1);
  // cap 1: only the terminating byte; cap 0 or no text: the status and count alone.
  char one[2] = {'x', 'y'};
  EXPECT_EQ(zo_utt_render_status(u.get(), one, 1, nullptr), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(one[1], 'y');
  one[0] = 'x';
  EXPECT_EQ(zo_utt_render_status(u.get(), one, 0, &count), 0);
  EXPECT_EQ(one[0], 'x');
  EXPECT_EQ(count, 1);
}

// Records which key reaches the steady factory. Five sessions are opened but three keys are
// expected, because a dash, from the variable or from the option, means that no steady renderer is
// built. The variable wins over the option, and with neither the key is b24_fp32.
TEST_F(Api, SteadyModelKeyAndItsDash) {
  std::vector<std::string> keys;
  auto openWith = [&](const char* option) {
    utt::Seams seams;
    seams.engine = &scriptedFamily();
    seams.director = [log = fake.director](zo_ctx& c) { return fakeRenderer(zo_crop(&c), 1, log); };
    seams.steady = [&keys](zo_ctx& c, const std::string& key) {
      keys.push_back(key);
      return fakeRenderer(zo_crop(&c), 4, std::make_shared<RenderLog>());
    };
    zo_utt_opts o = opts();
    o.steady_model = option;
    Utt u(utt::create(*ctx, o, seams), zo_utt_destroy);
    // The loader may call the factory on its own thread, so `keys` is settled only once the
    // session is ready.
    EXPECT_EQ(waitReady(u.get()), 1);
  };
  openWith(nullptr);
  openWith("b8_fp16");
  {
    ScopedEnv env("ZO_STEADY_MODEL", "-");
    openWith("b8_fp16");
  }
  {
    ScopedEnv env("ZO_STEADY_MODEL", "b12");
    openWith("b8_fp16");
  }
  openWith("-");
  EXPECT_EQ(keys, (std::vector<std::string>{"b24_fp32", "b8_fp16", "b12"}));
}

TEST_F(Api, ASteadyRendererOffTheCoremlNativeDirectorsRuntimeIsDropped) {
  utt::Seams seams;
  seams.engine = &scriptedFamily();
  auto steadyLog = std::make_shared<RenderLog>();
  seams.director = [log = fake.director](zo_ctx& c) { return fakeRenderer(zo_crop(&c), 1, log, "coreml-native:ane"); };
  seams.steady = [steadyLog](zo_ctx& c, const std::string&) { return fakeRenderer(zo_crop(&c), 24, steadyLog, "cpu"); };
  // Capturing starts before the session exists, since the loader may print at any time after that;
  // the text is taken once loading is over.
  StderrCapture err;
  Utt u(utt::create(*ctx, opts(), seams), zo_utt_destroy);
  ASSERT_EQ(waitReady(u.get()), 1);
  EXPECT_NE(err.take().find("[zo_utt] steady chunk renderer 'b24_fp32' DROPPED (rendering b1-only): this frame graph "
                            "runs on ep=coreml-native:ane while the chunk graph fell back to ep=cpu."),
            std::string::npos);
  EXPECT_EQ(steadyLog->size(), 0u) << "a dropped renderer is not warmed up";
}

TEST_F(Api, ADirectorNoteIsARenderFailureOfTheLoad) {
  // Passes rendering on to the fake and adds only a loading note. It must report a batch of 1
  // because the renderer it wraps is made with 1.
  class Noted final : public utt::CropRenderer {
   public:
    explicit Noted(std::unique_ptr<utt::CropRenderer> r) : r_(std::move(r)) {}
    const float* render(const int* s, const float* a, const float* b, int n) override { return r_->render(s, a, b, n); }
    int batch() const override { return 1; }
    std::string ep() const override { return "fake"; }
    std::string note() const override { return "a loading note"; }

   private:
    std::unique_ptr<utt::CropRenderer> r_;
  };
  utt::Seams seams;
  seams.engine = &scriptedFamily();
  seams.director = [log = fake.director](zo_ctx& c) { return std::make_unique<Noted>(fakeRenderer(zo_crop(&c), 1, log)); };
  Utt u(utt::create(*ctx, opts(), seams), zo_utt_destroy);
  char text[64];
  // Read without waiting for readiness, so the note has to be recorded by the time create returns.
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, nullptr), 0);
  EXPECT_STREQ(text, "ep=fake director load: a loading note");
}

TEST_F(Api, EngineReceivesItsThreadsProviderAndEagerValue) {
  struct Case {
    int eager;
    const char* hybridEnv;
    int32_t sent;
  };
  // The value 5 is sent as given. With 0 the variable decides: unset, empty and exactly "0" give
  // -1, while "1", "00" and "no" give 3, so it is compared as text and not as a number. The option
  // -2 gives 3 even with the variable at "0", and -7 without the variable gives -1.
  const Case cases[] = {{0, nullptr, -1}, {5, "1", 5}, {-2, "0", 3}, {0, "1", 3}, {0, "0", -1}, {0, "00", 3},
                        {0, "no", 3},     {0, "", -1}, {-7, nullptr, -1}};
  for (const Case& c : cases) {
    ScopedEnv hybrid("ZO_UTT_HYBRID", c.hybridEnv);
    zo_utt_opts o = opts();
    o.eager = c.eager;
    o.threads = 3;
    o.ep = "coreml";
    Utt u = fake.open(*ctx, o);
    ASSERT_EQ(waitReady(u.get()), 1);
    const std::shared_ptr<EngineLog> log = engineLog();
    EXPECT_EQ(log->copyEagers(), std::vector<int32_t>{c.sent}) << "eager " << c.eager << ", ZO_UTT_HYBRID "
                                                               << (c.hybridEnv ? c.hybridEnv : "unset");
    EXPECT_EQ(log->threads, 3);
    EXPECT_EQ(log->ep, "coreml");
  }
  zo_utt_opts o = opts();
  Utt u = fake.open(*ctx, o);
  ASSERT_EQ(waitReady(u.get()), 1);
  EXPECT_EQ(engineLog()->threads, ctx->threads) << "below 1: the context's threads";
  EXPECT_EQ(engineLog()->ep, "");
}

TEST(Settings, OptionsAndEnvironment) {
  const SessionBundle& b = sessionBundle();
  Ctx ctx = openContext(b.dir());
  zo_utt_opts o{};
  // A directory without a target file is no error: the table stays empty and the other settings
  // take their defaults.
  o.motion_dir = "/nowhere";
  {
    const utt::Settings s = utt::readSettings(*ctx, o, &scriptedFamily());
    EXPECT_EQ(s.silenceMs, 600);
    EXPECT_EQ(s.rampFrames, 6);
    EXPECT_EQ(s.interruptRampFrames, 4);
    EXPECT_EQ(s.steadyKey, "b24_fp32");
    EXPECT_EQ(s.onsetFrame, -1);
    EXPECT_FALSE(s.pipeline) << "inline outside a2x mode";
    EXPECT_TRUE(s.target.empty());
  }
  // Out-of-range options are not all treated alike. A negative silence becomes -1, whereas 0 gave
  // the default of 600 ms above; a negative ramp falls back to its default of 6.
  o.silence_s = -0.5;
  o.ramp_frames = -3;
  o.interrupt_ramp_frames = 9;
  // o.motion_dir only points at the characters, so the string needs a name that outlives the reads
  // below.
  const std::string dir = b.dir();
  o.motion_dir = dir.c_str();
  {
    const utt::Settings s = utt::readSettings(*ctx, o, &scriptedFamily());
    EXPECT_EQ(s.silenceMs, -1);
    EXPECT_EQ(s.rampFrames, 6);
    EXPECT_EQ(s.interruptRampFrames, 9);
    ASSERT_EQ(s.target.size(), static_cast<size_t>(b.plan.nt) * 63);
    // Rows of 63 values lie one after another, so index 63 is the first value of row 1.
    EXPECT_EQ(s.target[63], b.target(1)[0]);
  }
  o.silence_s = 1.25;
  EXPECT_EQ(utt::readSettings(*ctx, o, &scriptedFamily()).silenceMs, 1250);

  struct Env {
    const char* value;
    int32_t onset;
  };
  // Digits are read up to the first other character, so "13x" counts as 13. The results fit a wrap
  // at 10 rows: 250 leaves 0, 13 leaves 3 and 7 stays. Negative or unreadable text means no fixed
  // frame, -1.
  for (const Env& e : std::vector<Env>{{"-3", -1}, {"", -1}, {"abc", -1}, {"250", 0}, {"7", 7}, {"13x", 3}}) {
    ScopedEnv env("ZO_UTT_ONSET_SI", e.value);
    EXPECT_EQ(utt::readSettings(*ctx, o, &scriptedFamily()).onsetFrame, e.onset) << "ZO_UTT_ONSET_SI=" << e.value;
  }
  for (const auto& [value, pipeline] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"0", false}, {"x", false},
                                                                                 {"12", true}}) {
    // The variable overrides the default of both families, so "0" turns the pipeline off in a2x
    // mode too. It is read as a number, and "x" therefore counts as 0.
    ScopedEnv env("ZO_UTT_PIPELINE_PASTE", value);
    EXPECT_EQ(utt::readSettings(*ctx, o, &scriptedFamily()).pipeline, pipeline) << value;
    EXPECT_EQ(utt::readSettings(*ctx, o, &utt::a2xFamily()).pipeline, pipeline) << value;
  }
  EXPECT_TRUE(utt::readSettings(*ctx, o, &utt::a2xFamily()).pipeline) << "on exactly in a2x mode";

  // A target file of another length is no table at all.
  TempDir wrong;
  // One row short of the plan, so the file is well formed but has the wrong size.
  std::vector<float> rows(static_cast<size_t>(b.plan.nt - 1) * 63, 1.0f);
  writeFile(wrong.file("xs_target.bin"), rows.data(), rows.size() * sizeof(float));
  o.motion_dir = wrong.path().c_str();
  EXPECT_TRUE(utt::readSettings(*ctx, o, &scriptedFamily()).target.empty());
  // The engine follows the motion directory's streaming encoder.
  EXPECT_NE(&utt::familyFor(wrong.path()), &utt::a2xFamily());
  // A single byte is enough, because the choice depends on whether the file exists and not on its
  // contents.
  writeFile(wrong.file("a2x_enc_stream.onnx"), std::string("x"));
  EXPECT_EQ(&utt::familyFor(wrong.path()), &utt::a2xFamily());
}

TEST(Settings, StageReportLines) {
  utt::StageCounters c;
  // jobsB advances but jobsC stays 0. Without counted paste jobs there is nothing to divide by, so
  // the report says so instead of printing zeros that would look like measurements.
  c.jobsB = 2;
  c.delivered = 3;
  EXPECT_EQ(utt::stageReport(c, true),
            "[zo_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter never advanced "
            "(pipe=1 jobsB=2 jobsC=0, 3 speech frames delivered). stageA/stageB/stageC and the deliver latency are NOT "
            "reported rather than reported as zero: on this path the paste does not run through the counted queue.");
  c = {};
  // Each mean divides by its own counter: stage A is 30 / 3 = 10 with a wait of 6 / 3 = 2, which
  // leaves 8 of work; stage C is 2 / 4 = 0.5, and delivery 9 / 3 = 3. Stage B has no jobs and
  // prints 0.000 rather than dividing by zero.
  c.aTotal = 30;
  c.aWait = 6;
  c.aCount = 3;
  c.jobsC = 4;
  c.cTotal = 2;
  c.deliverTotal = 9;
  c.delivered = 3;
  EXPECT_EQ(utt::stageReport(c, false),
            "[zo_utt-stage] pipe=0 jobsB=0 jobsC=4 stageA_ms=10.000 stageA_work_ms=8.000 stageA_wait_ms=2.000 "
            "stageB_ms=0.000 stageC_ms=0.500 deliver_lat_ms=3.000 over 3 speech frames");
}

}  // namespace
}  // namespace zo::test
