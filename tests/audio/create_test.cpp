// Creation of an a2x engine: refusals in their order with their texts, the meta's
// optional keys, the silence prime, the right context of the short-window path, the
// driver-frame walk and the small accessors.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "a2x_fixture.h"
#include "broken_copy.h"
#include "support/child_run.h"
#include "zo/zo_pool.hpp"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

TEST(A2xCreate, RefusalsComeInOrderWithTheirTexts) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  const std::string w2v = bundle.encoderPath();
  struct Row {
    const char* name;
    std::function<void(BrokenCopy&)> breakIt;
    bool w2vSet;
    std::string want;  // "DIR" stands for the copy's directory
  };
  const std::string meta = "{\"h\": 8, \"window\": 0, \"left\": 0, \"layers\": 1}";
  const std::vector<Row> rows = {
      {"meta missing, pos short, no encoder", [](BrokenCopy& c) { c.remove("a2x_meta.json"); c.floats("a2x_pos.f32", 1); },
       false, "zo_a2x_create: a2x_meta.json missing in DIR"},
      {"meta empty", [](BrokenCopy& c) { c.write("a2x_meta.json", ""); }, true,
       "zo_a2x_create: a2x_meta.json missing in DIR"},
      {"meta is a FIFO", [](BrokenCopy& c) { c.fifo("a2x_meta.json"); }, true,
       "zo_a2x_create: a2x_meta.json missing in DIR"},
      {"no left, pos short", [](BrokenCopy& c) { c.write("a2x_meta.json", "{\"window\": 4}"); c.floats("a2x_pos.f32", 1); },
       false, "zo_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {"h 0", [](BrokenCopy& c) { c.write("a2x_meta.json", "{\"h\": 0, \"window\": 0, \"left\": 0}"); }, true,
       "zo_a2x_create: meta h=0 is not a positive width"},
      {"layers negative", [](BrokenCopy& c) { c.write("a2x_meta.json", "{\"h\": 8, \"window\": 2, \"left\": 1, \"layers\": -1}"); },
       true, "zo_a2x_create: meta layers=-1 is negative"},
      {"reach overflows", [](BrokenCopy& c) { c.write("a2x_meta.json", "{\"h\": 8, \"window\": 1073741824, \"left\": 0, \"layers\": 4}"); },
       true, "zo_a2x_create: meta window/left x layers (4294967296 frames) is out of range"},
      {"pos one row, no encoder", [](BrokenCopy& c) { c.floats("a2x_pos.f32", 8); }, false,
       "zo_a2x_create: pos/norm/xs_target read failed"},
      {"norm 125", [](BrokenCopy& c) { c.floats("a2x_norm.f32", 125); }, true, "zo_a2x_create: pos/norm/xs_target read failed"},
      {"xs_target short of a row", [](BrokenCopy& c) { c.floats("xs_target.bin", 62); }, true,
       "zo_a2x_create: pos/norm/xs_target read failed"},
      {"xs_target a FIFO", [](BrokenCopy& c) { c.fifo("xs_target.bin"); }, true, "zo_a2x_create: pos/norm/xs_target read failed"},
      {"no encoder variable", [](BrokenCopy&) {}, false, "zo_a2x_create: $W2V_ONNX not set"},
      {"stream encoder missing", [](BrokenCopy& c) { c.remove("a2x_enc_stream.onnx"); }, true,
       "zo_a2x_create: cannot open DIR/a2x_enc_stream.onnx (No such file or directory)"},
      {"decoder a FIFO", [](BrokenCopy& c) { c.fifo("a2x_dec.onnx"); }, true,
       "zo_a2x_create: cannot open DIR/a2x_dec.onnx (not a regular file)"},
      {"stream encoder a directory",
       [](BrokenCopy& c) { c.remove("a2x_enc_stream.onnx"); fs::create_directory(c.dir() + "/a2x_enc_stream.onnx"); }, true,
       "zo_a2x_create: cannot open DIR/a2x_enc_stream.onnx (not a regular file)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BrokenCopy copy(bundle.motionDir());
    r.breakIt(copy);
    ScopedEnv env("W2V_ONNX", r.w2vSet ? w2v.c_str() : nullptr);
    EXPECT_EQ(zo_a2x_create(copy.dir().c_str(), 1), nullptr);
    std::string want = r.want;
    if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, copy.dir());
    EXPECT_EQ(zo_a2x_last_error(), want);
  }
  {
    BrokenCopy copy(bundle.motionDir());
    copy.write("a2x_enc_stream.onnx", "not a network");
    EXPECT_EQ(zo_a2x_create(copy.dir().c_str(), 1), nullptr);
    // The runtime parses bytes: the text names the file they came from.
    EXPECT_THAT(zo_a2x_last_error(), ::testing::StartsWith("zo_a2x_create: " + copy.dir() + "/a2x_enc_stream.onnx: "));
  }
  EXPECT_EQ(zo_a2x_create(nullptr, 1), nullptr);
  EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_create: null directory");
  // The text is the failing thread's own.
  std::thread([] { EXPECT_STREQ(zo_a2x_last_error(), ""); }).join();
}

// A shared encoder that does not load fails the creation with the loader's own text
// behind the function's name. One loaded before would serve: a child of its own.
TEST(A2xCreate, MissingSharedEncoderFailsWithTheLoaderText) {
  inFreshProcess([&] {
    MotionA2xPlan plan;
    A2xBundle bundle(plan);
    ScopedEnv env("W2V_ONNX", "/nonexistent/w2v.onnx");
    EXPECT_EQ(zo_a2x_create(bundle.motionDir().c_str(), 1), nullptr);
    EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_create: cannot open /nonexistent/w2v.onnx (No such file or directory)");
  });
}

// What a file's size decides is bounded on the opened file before anything is read
// or allocated, and what is ignored is never read. Each case runs in a child, which
// measures its peak resident growth; the huge files are sparse.
TEST(A2xCreate, FileSizesAreBoundedBeforeTheyAreRead) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  constexpr uint64_t kTiB2 = uint64_t{2} << 40;
  constexpr uint64_t kPosCap = uint64_t{64} << 20;     // 2^24 floats
  constexpr uint64_t kTargetCap = uint64_t{65536} * 63 * 4;
  struct Row {
    const char* name;
    const char* member;  // resized to `bytes` (growing it with zeros); none for the control
    uint64_t bytes;
    std::string want;        // "created", or the refusal ("DIR" stands for the copy's directory)
    int64_t readKiB = 0;     // what the case may read on top of the control
  };
  const std::vector<Row> rows = {
      {"valid control", nullptr, 0, "created"},
      {"norm of 1.5 GiB: only its first 504 bytes count", "a2x_norm.f32", uint64_t{3} << 29, "created"},
      {"norm of 2 TiB", "a2x_norm.f32", kTiB2, "created"},
      {"pos of 2 TiB", "a2x_pos.f32", kTiB2,
       "zo_a2x_create: a2x_pos.f32 holds 2199023255552 bytes, more than the 67108864 a positional table may hold"},
      {"pos one float past its cap", "a2x_pos.f32", kPosCap + 4,
       "zo_a2x_create: a2x_pos.f32 holds 67108868 bytes, more than the 67108864 a positional table may hold"},
      {"pos at its cap", "a2x_pos.f32", kPosCap, "created", static_cast<int64_t>(kPosCap >> 10)},
      {"xs_target of 2 TiB", "xs_target.bin", kTiB2,
       "zo_a2x_create: xs_target.bin holds 2199023255552 bytes, more than the 16515072 of 65536 driver frames"},
      {"xs_target one float past its cap", "xs_target.bin", kTargetCap + 4,
       "zo_a2x_create: xs_target.bin holds 16515076 bytes, more than the 16515072 of 65536 driver frames"},
      {"xs_target at its cap", "xs_target.bin", kTargetCap, "created", static_cast<int64_t>(kTargetCap >> 10)},
      {"meta of 2 TiB", "a2x_meta.json", kTiB2,
       "zo_a2x_create: a2x_meta.json holds 2199023255552 bytes, more than the 1048576 an a2x meta may hold"},
      {"meta one byte past its cap", "a2x_meta.json", (1u << 20) + 1,
       "zo_a2x_create: a2x_meta.json holds 1048577 bytes, more than the 1048576 an a2x meta may hold"},
      {"meta at its cap", "a2x_meta.json", 1u << 20, "created", 1 << 10},
      {"decoder past what a network may hold", "a2x_dec.onnx", uint64_t{3} << 30,
       "zo_a2x_create: cannot open DIR/a2x_dec.onnx (3221225472 bytes, more than the 2147483647 a network may hold)"},
  };
  int64_t controlKiB = -1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BrokenCopy copy(bundle.motionDir());
    if (r.member) {
      ASSERT_EQ(::truncate((copy.dir() + "/" + r.member).c_str(), static_cast<off_t>(r.bytes)), 0);
    }
    const ChildRun run = inChild([&] {
      EnginePtr a = makeEngine(copy.dir());
      std::string text = a ? "created" : zo_a2x_last_error();
      for (size_t at; (at = text.find(copy.dir())) != std::string::npos;) text.replace(at, copy.dir().size(), "DIR");
      return text;
    });
    // No ASSERT here: the child runs the rows before its own to reach it.
    EXPECT_EQ(run.text, r.want);
    EXPECT_GE(run.peakGrowthKiB, 0);
    if (controlKiB < 0) controlKiB = run.peakGrowthKiB;
    // The runtime's own start-up is in every case; nothing may read a file whole.
    EXPECT_LT(run.peakGrowthKiB, controlKiB + kResidentPerReadByte * (r.readKiB + (8 << 10)));
  }
}

TEST(A2xCreate, AccessorsAndDefaults) {
  MotionA2xPlan plan;
  plan.window = 2;
  plan.left = 3;
  plan.layers = 4;
  A2xBundle bundle(plan, 5);
  ScopedEnv right("ZO_A2X_W2V_RIGHT", nullptr);
  EnginePtr a = makeEngine(bundle.motionDir(), 0);
  ASSERT_TRUE(a) << zo_a2x_last_error();
  EXPECT_EQ(zo_a2x_nt(a.get()), 5);
  EXPECT_EQ(zo_a2x_nt(nullptr), 0);
  EXPECT_EQ(zo_a2x_width(a.get()), 0);
  EXPECT_EQ(a->threads, zo::pool::threads());
  EXPECT_EQ(a->window_reach, 8);
  EXPECT_EQ(a->left_reach, 12);
  EXPECT_EQ(a->right, 12);
  EXPECT_FALSE(a->short_win);
  EXPECT_EQ(zo_a2x_total(a.get()), -1);
  EXPECT_EQ(zo_a2x_push(a.get(), nullptr, 0), 1);
  zo_a2x_finish(a.get());
  EXPECT_EQ(zo_a2x_total(a.get()), 0);
  const std::vector<float> pcm(641, 0.0f);
  zo_a2x_push(a.get(), pcm.data(), 641);
  EXPECT_EQ(zo_a2x_total(a.get()), 2);  // pushing after the finish still counts
  zo_a2x_set_eager(a.get(), 3);
  EXPECT_EQ(a->eager, 3);
  zo_a2x_destroy(nullptr);
  EXPECT_EQ(zo_a2x_w2v8_lazy(), 1);
}

TEST(A2xCreate, RightContextVariable) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  struct Row { const char* v; int right; };
  for (const Row& r : {Row{"-3", 0}, Row{"abc", 0}, Row{"30", 30}, Row{nullptr, 12}}) {
    ScopedEnv right("ZO_A2X_W2V_RIGHT", r.v);
    EnginePtr a = makeEngine(bundle.motionDir());
    ASSERT_TRUE(a) << zo_a2x_last_error();
    EXPECT_EQ(a->right, r.right) << (r.v ? r.v : "unset");
  }
}

TEST(A2xCreate, WidthFromTheGraphWins) {
  MotionA2xPlan plan;
  plan.metaText = "{\"h\": 8, \"window\": 0, \"left\": 0, \"layers\": 1, \"width\": true}";
  A2xBundle bundle(plan);
  StderrCapture err;
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  EXPECT_EQ(zo_a2x_width(a.get()), 0);
  EXPECT_THAT(err.take(), ::testing::HasSubstr(
                              "[zo_a2x] WARNING: a2x_meta width=1 but the encoder declares 1 output(s) \u2014 serving "
                              "the GRAPH (width=0). Repackage this bundle."));
}

// The decoder starts every utterance from the state it reaches after silence: the
// counting decoder's state then counts the primed frames.
TEST(A2xCreate, SilencePrimeSetsTheStartingState) {
  MotionA2xPlan plan;
  plan.silencePrime = 3;
  A2xBundle bundle(plan);
  SilenceModel model;
  const auto primed = model.deltas(3, 3);
  std::array<float, 63> prev0;
  for (int i = 0; i < 63; ++i) prev0[i] = (primed[2][i] - MotionA2xContent::normMean(i)) / MotionA2xContent::normStd(i);
  struct Row { const char* v; int frames; };
  for (const Row& r : {Row{nullptr, 3}, Row{"0", 0}, Row{"500", 200}, Row{"2", 2}}) {
    SCOPED_TRACE(r.v ? r.v : "unset");
    ScopedEnv prime("ZO_A2X_SILENCE_PRIME", r.v);
    StderrCapture err;
    EnginePtr a = makeEngine(bundle.motionDir());
    ASSERT_TRUE(a) << zo_a2x_last_error();
    const std::string text = err.take();
    if (r.frames == 0) {
      EXPECT_TRUE(a->primed_h.empty());
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("silence-primed")));
    } else {
      EXPECT_THAT(text, ::testing::HasSubstr("[zo_a2x] silence-primed AR state cached (" +
                                             std::to_string(r.frames) + " frames)"));
      ASSERT_EQ(a->primed_h.size(), 8u);
      EXPECT_EQ(a->primed_h[0], static_cast<float>(r.frames));
      EXPECT_EQ(a->ar_h[0], static_cast<float>(r.frames));
    }
    if (r.frames == 3) {
      const std::vector<float> silence(20 * 640, 0.0f);
      const Pulled got = streamAll(a.get(), silence, {640}, true);
      const auto want = model.deltas(20, 20, 3.0f, prev0);
      ASSERT_EQ(got.frames(), 20u);
      for (int i = 0; i < 63; ++i) EXPECT_NEAR(got.delta(0, i), want[0][i], 1e-3f);
    }
  }
}

TEST(A2xCreate, ShortWindowRightContextThatMisplacesABlockIsRefused) {
  MotionA2xPlan plan;
  plan.shortWindow = true;
  A2xBundle bundle(plan);
  {
    ScopedEnv right("ZO_A2X_W2V_RIGHT", "43");
    EXPECT_EQ(zo_a2x_create(bundle.motionDir().c_str(), 1), nullptr);
    EXPECT_STREQ(zo_a2x_last_error(),
                 "zo_a2x_create: ZO_A2X_W2V_RIGHT=43 places short-window frames before the start of the trunk "
                 "output; 0 to 42 fit");
  }
  for (const char* v : {"42", "-3"}) {
    ScopedEnv right("ZO_A2X_W2V_RIGHT", v);
    a2x::g_err().clear();
    EnginePtr a = makeEngine(bundle.motionDir());
    ASSERT_TRUE(a) << zo_a2x_last_error();
    EXPECT_EQ(a->right_win, std::string(v) == "42" ? 42 : 0);
    EXPECT_EQ(a->right, a->right_win + 8);
    const std::vector<float> pcm = testAudio(16000 * 5, 4);
    const Pulled got = streamAll(a.get(), pcm, {4000}, true);
    EXPECT_EQ(got.frames(), 125u);
    EXPECT_STREQ(zo_a2x_last_error(), "");
  }
}

// A trunk whose output is too short for the right context is refused at creation,
// declared or not: the creation runs it once. Accepted, it would stop every utterance
// at the first block it cannot place. The pair is loaded and its length recorded once
// per process, so each case runs in a child of its own.
TEST(A2xCreate, TrunkTooShortForTheRightContextIsRefused) {
  struct Row {
    const char* name;
    int steps;     // time steps the trunk returns
    int declared;  // its declared third dimension (0: left to the runtime)
    const char* right;
    std::string want;  // "W2V" stands for the encoders' directory
  };
  const std::string trunk = "W2V/audio_encoder_fp16_window_trunk.onnx";
  const std::vector<Row> rows = {
      {"undeclared", 300, 0, nullptr,
       "zo_a2x_create: the short-window trunk " + trunk + " returns 300 time steps where ZO_A2X_W2V_RIGHT=12 "
       "needs 303; 13 to 42 fit"},
      {"declared", 300, 300, nullptr,
       "zo_a2x_create: the short-window trunk " + trunk + " returns 300 time steps where ZO_A2X_W2V_RIGHT=12 "
       "needs 303; 13 to 42 fit"},
      {"undeclared, a right context that fits", 300, 0, "13", "created: 125 frames, no error"},
      {"one step short", 302, 0, nullptr,
       "zo_a2x_create: the short-window trunk " + trunk + " returns 302 time steps where ZO_A2X_W2V_RIGHT=12 "
       "needs 303; 13 to 42 fit"},
      {"exactly the steps needed", 303, 0, nullptr, "created: 125 frames, no error"},
      {"too short for any", 40, 0, nullptr,
       "zo_a2x_create: the short-window trunk " + trunk + " returns 40 time steps where ZO_A2X_W2V_RIGHT=12 "
       "needs 303; no right context fits this trunk"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MotionA2xPlan plan;
    plan.shortWindow = true;
    A2xBundle bundle(plan);
    writeShortWindowTrunk(bundle.encoderDir() + "/audio_encoder_fp16_window_trunk.onnx", r.steps, r.declared);
    const ChildRun run = inChild([&] {
      ScopedEnv right("ZO_A2X_W2V_RIGHT", r.right);
      EnginePtr a = makeEngine(bundle.motionDir());
      std::string text = zo_a2x_last_error();
      if (a) {
        const Pulled got = streamAll(a.get(), testAudio(16000 * 5, 4), {4000}, true);
        const std::string error = zo_a2x_last_error();
        text = "created: " + std::to_string(got.frames()) + " frames, " + (error.empty() ? "no error" : error);
      }
      for (size_t at; (at = text.find(bundle.encoderDir())) != std::string::npos;) {
        text.replace(at, bundle.encoderDir().size(), "W2V");
      }
      return text;
    });
    EXPECT_EQ(run.text, r.want);
  }
}

TEST(A2xCreate, WalkTable) {
  struct Row { int nt, start, dir, mode; std::vector<int> want; };
  const Row rows[] = {
      {4, 0, 1, 0, {0, 1, 2, 3, 2, 1, 0, 1, 2}},
      {5, 3, -1, 0, {3, 2, 1, 0, 1, 2, 3, 4, 3}},
      {4, 0, 1, 1, {0, 1, 2, 3, 0, 1}},
      {4, 1, -1, 7, {1, 0, 3, 2, 1, 0}},
      {1, 5, 1, 0, {0, 0, 0}},
      {2, 0, 1, 0, {0, 1, 0, 1}},
  };
  for (const Row& r : rows) {
    for (size_t k = 0; k < r.want.size(); ++k) {
      EXPECT_EQ(a2x::walk_index(r.nt, r.start, r.dir, r.mode, static_cast<int64_t>(k)), r.want[k])
          << r.nt << " " << r.start << " " << r.dir << " " << r.mode << " k=" << k;
    }
  }
}

TEST(A2xCreate, ResetContinuesTheWalk) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan, 12);
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  zo_a2x_reset(a.get(), 5, 1, 1);
  const std::vector<float> silence(10 * 640, 0.0f);
  const Pulled first = streamAll(a.get(), silence, {640}, true);
  ASSERT_EQ(first.frames(), 10u);
  EXPECT_EQ(first.idx[0], 5);
  EXPECT_EQ(first.idx[9], 2);  // 5 .. 11, 0, 1, 2
  zo_a2x_reset(a.get(), -1, 1, 1);
  const Pulled next = streamAll(a.get(), silence, {640}, true);
  EXPECT_EQ(next.idx[0], 3);  // the walk goes on where the old one would have
  EXPECT_EQ(next.idx[1], 4);
  // The pulled source keypoints are the walk's rows of the target keypoints.
  for (int i = 0; i < 63; ++i) EXPECT_EQ(next.xs[i], bundle.target(3)[i]);
}

}  // namespace
}  // namespace zo::test
