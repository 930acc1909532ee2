// Sessions on real engines: a synthetic bundle with probe directors (the context's
// and a steady one of batch 24), an a2x motion directory with its shared encoder, and
// a motion-pipeline directory, all written by Debian's python-onnx at test time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "session/session_fixture.h"

namespace zo::test {
namespace {

constexpr int kEndToEndNt = 8;

class EndToEnd : public ::testing::Test {
 protected:
  std::string a2xDir() const { return bundle.dir() + "/" + bundle.plan.motionA2x.dir; }
  std::string pipelineDir() const { return bundle.dir() + "/" + bundle.plan.motionPipeline.dir; }
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }
  // A session whose utterances end when the test says, not by the silence time-out.
  Utt open(const std::string& motionDir) {
    const zo_utt_opts o = quietOpts(motionDir);
    return Utt(zo_utt_create(ctx.get(), &o), destroySession);
  }

  // One utterance of `frames` frames, pulled until two idle frames follow it.
  std::vector<Frame> speak(zo_utt* u, int frames) {
    EXPECT_EQ(waitReady(u), 1) << zo_utt_last_error();
    const std::vector<int16_t> pcm = speech(frames);
    EXPECT_EQ(zo_utt_push_audio(u, pcm.data(), static_cast<int>(pcm.size())), 1);
    zo_utt_end_utterance(u);
    return pullUntil(u, bytes(), [frames](const std::vector<Frame>& f) {
      int speechFrames = 0;
      for (const Frame& x : f) speechFrames += x.info.kind == 1;
      return speechFrames == frames && f.size() >= 2 && f[f.size() - 1].info.kind == 0 && f[f.size() - 2].info.kind == 0;
    });
  }

  // Speech frames: onsets 0, 1, ... on consecutive driver frames; then the six ramp
  // frames; then the idle loop going on. Speech pixels differ from the bare frame.
  void expectUtterance(const std::vector<Frame>& got, int frames) {
    size_t first = 0;
    while (first < got.size() && got[first].info.kind == 0) ++first;
    ASSERT_LT(first + static_cast<size_t>(frames) + 6, got.size()) << show(rows(got));
    const int start = got[first].info.driver_frame;
    std::vector<Row> want;
    for (int k = 0; k < frames; ++k) want.emplace_back(1, (start + k) % kEndToEndNt, k);
    for (int k = 0; k < 6; ++k) want.emplace_back(2, (start + frames + k) % kEndToEndNt, -1);
    want.emplace_back(0, (start + frames + 6) % kEndToEndNt, -1);
    const std::vector<Row> seen = rows(got);
    EXPECT_EQ(std::vector<Row>(seen.begin() + static_cast<std::ptrdiff_t>(first),
                               seen.begin() + static_cast<std::ptrdiff_t>(first + want.size())),
              want)
        << show(seen);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].info.seq, got[i - 1].info.seq + 1);
    speechFrames_.clear();
    for (const Frame& f : got) {
      if (f.info.kind == 1) speechFrames_.push_back(f);
    }
  }
  // After the session: each speech frame differs from its bare driver frame.
  void expectPastedFaces() {
    for (const Frame& f : speechFrames_) {
      const uint8_t* bare = zo_target_frame(ctx.get(), f.info.driver_frame);
      ASSERT_NE(bare, nullptr) << zo_last_error();
      EXPECT_FALSE(std::equal(f.rgb.begin(), f.rgb.end(), bare)) << "speech frame " << f.info.onset << " has no face";
    }
  }

  const SessionBundle& bundle = engineBundle();
  ScopedEnv w2v{"W2V_ONNX", motionA2xEncoderPath(engineBundle().plan.motionA2x, engineBundle().dir()).c_str()};
  Ctx ctx = openContext(bundle.dir(), "probe");
  std::vector<Frame> speechFrames_;
};

TEST_F(EndToEnd, A2xEngineSpeaksThroughThePipelinedPasteAndTheSteadyRenderer) {
  Utt u = open(a2xDir());
  ASSERT_TRUE(u) << zo_utt_last_error();
  const std::vector<Frame> got = speak(u.get(), 30);
  expectUtterance(got, 30);
  char text[256] = "unset";
  int64_t count = -1;
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, &count), 0);
  EXPECT_EQ(count, 0) << text;
  zo_utt_stats st{};
  zo_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.onsets, 1u);
  EXPECT_EQ(st.speech_frames_pulled, 30u);
  ScopedEnv report("ZO_UTT_STAGE_REPORT", "1");
  StderrCapture err;
  u.reset();
  const std::string line = err.take();
  EXPECT_NE(line.find("[zo_utt-stage] pipe=0 jobsB=0 jobsC="), std::string::npos) << line;
  EXPECT_NE(line.find(" over 30 speech frames"), std::string::npos) << line;
  expectPastedFaces();
}

TEST_F(EndToEnd, A2xEngineWithTheInlinePaste) {
  ScopedEnv inlinePaste("ZO_UTT_PIPELINE_PASTE", "0");
  ScopedEnv report("ZO_UTT_STAGE_REPORT", "");
  Utt u = open(a2xDir());
  ASSERT_TRUE(u) << zo_utt_last_error();
  expectUtterance(speak(u.get(), 12), 12);
  StderrCapture err;
  u.reset();
  EXPECT_NE(err.take().find("[zo_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter "
                            "never advanced (pipe=0 jobsB=0 jobsC=0, 12 speech frames delivered)."),
            std::string::npos);
  expectPastedFaces();
}

TEST_F(EndToEnd, MotionPipelineEngineSpeaks) {
  Utt u = open(pipelineDir());
  ASSERT_TRUE(u) << zo_utt_last_error();
  expectUtterance(speak(u.get(), 20), 20);
  u.reset();
  expectPastedFaces();
}

TEST_F(EndToEnd, AnEngineThatCannotLoadLeavesTheIdleLoopRunning) {
  TempDir broken;
  std::filesystem::copy(a2xDir(), broken.path(), std::filesystem::copy_options::recursive);
  writeFile(broken.file("a2x_meta.json"), std::string("{\"h\": "));
  Utt u(zo_utt_open(ctx.get(), broken.path().c_str()), destroySession);
  ASSERT_TRUE(u) << zo_utt_last_error();
  EXPECT_EQ(waitReady(u.get()), -1);
  const std::string why = zo_utt_last_error();
  EXPECT_EQ(why.rfind("zo_a2x_create: ", 0), 0u) << why;
  const std::vector<int16_t> pcm = speech(3);
  EXPECT_EQ(zo_utt_push_audio(u.get(), pcm.data(), static_cast<int>(pcm.size())), 1);
  const std::vector<Frame> got = pullFrames(u.get(), bytes(), 4);
  EXPECT_EQ(rows(got), (std::vector<Row>{{0, 0, -1}, {0, 1, -1}, {0, 2, -1}, {0, 3, -1}})) << "speech is dropped";
}

// Frame indices of a motion directory made for another bundle would run past the
// paste matrices, the identity and the cursor: refused at load.
TEST_F(EndToEnd, AMotionDirectoryOfAnotherFrameCountIsRefused) {
  TempDir other;
  BundlePlan p = keypointsOnlyPlan(kEndToEndNt + 3);
  p.motionA2x.write = true;
  writeBundle(p, other.path());
  ScopedEnv otherW2v("W2V_ONNX", motionA2xEncoderPath(p.motionA2x, other.path()).c_str());
  const std::string dir = other.file(p.motionA2x.dir);
  Utt u(zo_utt_open(ctx.get(), dir.c_str()), destroySession);
  ASSERT_TRUE(u) << zo_utt_last_error();
  EXPECT_EQ(waitReady(u.get()), -1);
  EXPECT_STREQ(zo_utt_last_error(), ("the motion directory " + dir +
                                     " walks 11 driver frames but the bundle has 8 — refusing an engine whose frames "
                                     "index past the bundle's")
                                        .c_str());
}

// A short-window trunk of 400 steps on silence and 300 on speech passes the engine's
// creation, which runs only silence; every block of speech then fails. The session
// says so with the trunk's text and goes back to its idle loop.
TEST_F(EndToEnd, ATrunkThatShortensOnSpeechEndsTheUtteranceWithItsText) {
  TempDir failing;
  BundlePlan p = keypointsOnlyPlan(kEndToEndNt);
  p.motionA2x.write = true;
  p.motionA2x.shortWindow = true;
  writeBundle(p, failing.path());
  const std::string encoders = failing.path() + "/" + p.motionA2x.encoderDir;
  writeShortWindowTrunk(encoders + "/audio_encoder_fp16_window_trunk.onnx", 400, 0, 300);
  ScopedEnv pairW2v("W2V_ONNX", motionA2xEncoderPath(p.motionA2x, failing.path()).c_str());
  Utt u = open(failing.file(p.motionA2x.dir));
  ASSERT_TRUE(u) << zo_utt_last_error();
  ASSERT_EQ(waitReady(u.get()), 1) << zo_utt_last_error();
  const std::vector<int16_t> pcm = speech(50);
  zo_utt_push_audio(u.get(), pcm.data(), static_cast<int>(pcm.size()));
  zo_utt_end_utterance(u.get());
  bool failed = false;
  const std::vector<Frame> got = pullUntil(u.get(), bytes(), [&](const std::vector<Frame>& f) {
    failed = failed || zo_utt_render_status(u.get(), nullptr, 0, nullptr) == -1;
    return failed && f.size() >= 2 && f[f.size() - 1].info.kind == 0 && f[f.size() - 2].info.kind == 0;
  });
  char text[512] = "";
  const int status = zo_utt_render_status(u.get(), text, sizeof text, nullptr);
  int speechFrames = 0;
  for (const Frame& f : got) speechFrames += f.info.kind == 1;
  EXPECT_EQ(std::to_string(status) + " " + text + " | " + std::to_string(speechFrames) + " speech frames",
            "-1 ep=cpu motion: the engine's avail failed: zo_a2x extend: w2v_win: trunk output has 300 time steps "
            "where 400 were recorded | 0 speech frames");
}

// The host releases the context while its session runs: the session goes on
// speaking and pasting on it, and the context goes with the session.
TEST_F(EndToEnd, AContextReleasedUnderItsSessionLivesUntilTheSessionIsDestroyed) {
  Ctx fresh = openContext(bundle.dir(), "probe");
  ASSERT_TRUE(fresh);
  const std::string motionDir = pipelineDir();
  const zo_utt_opts o = quietOpts(motionDir);
  Utt u(zo_utt_create(fresh.get(), &o), destroySession);
  ASSERT_TRUE(u) << zo_utt_last_error();
  zo_destroy(fresh.release());
  ASSERT_EQ(waitReady(u.get()), 1) << zo_utt_last_error();
  expectUtterance(speak(u.get(), 12), 12);
  u.reset();
  expectPastedFaces();
}

// Lines the director's build prints on a context whose caller chose no threads.
size_t directorBuilds(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("[zo] director intra-op"); at != std::string::npos;
       at = log.find("[zo] director intra-op", at + 1)) {
    ++n;
  }
  return n;
}

// The first render of a fresh context and a session's creation, released at once on
// two threads: the director is built once, the render either renders or is refused
// by the session, and the create either opens or fails on its options, building
// nothing. Many rounds: the build is short.
TEST_F(EndToEnd, ASessionCreatedDuringTheFirstRenderBuildsTheDirectorOnce) {
  struct Case {
    const char* name;
    std::string motionDir;
    bool opens;
  };
  const std::vector<Case> cases = {{"options refused", "", false}, {"session opens", pipelineDir(), true}};
  constexpr int kRounds = 6;
  const Keypoints kp = bundle.target(1);
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Ctx fresh(zo_create(bundle.dir().c_str(), "probe", 0, nullptr), zo_destroy);
      ASSERT_TRUE(fresh) << zo_last_error();
      StderrCapture log;
      std::latch start(2);
      std::string rendered;
      std::thread host([&] {
        start.arrive_and_wait();
        rendered = zo_render_kp_crop(fresh.get(), 1, kp.data(), kp.data()) ? "crop" : zo_last_error();
      });
      const zo_utt_opts o = quietOpts(c.motionDir);
      start.arrive_and_wait();
      Utt u(zo_utt_create(fresh.get(), &o), destroySession);
      const std::string created = u ? "session" : zo_utt_last_error();
      host.join();
      u.reset();
      EXPECT_NE(zo_render_kp_crop(fresh.get(), 2, kp.data(), kp.data()), nullptr) << zo_last_error();
      const std::string text = log.take();
      EXPECT_EQ(created, c.opens ? "session" : "zo_utt_create: opts.motion_dir required");
      if (rendered != "crop") {
        EXPECT_EQ(rendered, "zo_render_kp_crop: a session is running on this context");
      }
      EXPECT_EQ(directorBuilds(text), 1u) << text;
    }
  }
}

}  // namespace
}  // namespace zo::test
