// Finding and loading the shared encoders: the short-window pair beside the 8 s
// encoder or named by its variables, its failure lines, and the preload.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "a2x_fixture.h"
#include "support/child_run.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Loaded {
  bool shortWin = false;
  std::string log;
};

Loaded createWith(const A2xBundle& bundle) {
  StderrCapture err;
  EnginePtr a = makeEngine(bundle.motionDir());
  Loaded l;
  l.log = err.take();
  EXPECT_TRUE(a) << zo_a2x_last_error();
  if (a) l.shortWin = a->short_win;
  return l;
}

MotionA2xPlan pairPlan() {
  MotionA2xPlan plan;
  plan.shortWindow = true;
  return plan;
}

TEST(A2xSharedEncoder, PairBesideTheEncoderIsLoadedOnceAndServesEveryEngine) {
  A2xBundle bundle(pairPlan());
  const Loaded first = createWith(bundle);
  EXPECT_TRUE(first.shortWin);
  EXPECT_THAT(first.log, HasSubstr("short-window w2v frontend loaded (LT=400) trunk=" + bundle.encoderDir() +
                                   "/audio_encoder_fp16_window_trunk.onnx ("));
  const Loaded second = createWith(bundle);
  EXPECT_TRUE(second.shortWin);
  EXPECT_THAT(second.log, Not(HasSubstr("short-window")));
}

TEST(A2xSharedEncoder, EncoderPathWithoutDirectoryIsNotSearchedInTheWorkingDirectory) {
  A2xBundle bundle(pairPlan());
  const std::string cwd = fs::current_path();
  fs::current_path(bundle.encoderDir());
  ScopedEnv w2v("W2V_ONNX", "w2v.onnx");
  const Loaded l = createWith(bundle);
  fs::current_path(cwd);
  EXPECT_FALSE(l.shortWin);
  EXPECT_THAT(l.log, HasSubstr("short-window audio frontend NOT DEPLOYED on this plane"));
  EXPECT_THAT(l.log, HasSubstr("beside $W2V_ONNX (w2v.onnx)"));
}

TEST(A2xSharedEncoder, OneVariableAloneLeavesTheSearchToDecide) {
  A2xBundle bundle(pairPlan());
  ScopedEnv trunk("ZO_A2X_W2V_WIN_ONNX", "/nonexistent/trunk.onnx");
  EXPECT_TRUE(createWith(bundle).shortWin);
}

TEST(A2xSharedEncoder, BothVariablesNameThePair) {
  A2xBundle bundle(pairPlan());
  TempDir elsewhere;
  fs::rename(bundle.encoderDir() + "/audio_encoder_fp16_window_trunk.onnx", elsewhere.file("t.onnx"));
  fs::rename(bundle.encoderDir() + "/audio_encoder_fp16_window_head.onnx", elsewhere.file("h.onnx"));
  ScopedEnv trunk("ZO_A2X_W2V_WIN_ONNX", elsewhere.file("t.onnx").c_str());
  ScopedEnv head("ZO_A2X_W2V_HEAD_ONNX", elsewhere.file("h.onnx").c_str());
  const Loaded l = createWith(bundle);
  EXPECT_TRUE(l.shortWin);
  EXPECT_THAT(l.log, HasSubstr("trunk=" + elsewhere.file("t.onnx")));
}

TEST(A2xSharedEncoder, SecondRowIsTakenWhenTheFirstIsIncomplete) {
  A2xBundle bundle(pairPlan());
  const std::string d = bundle.encoderDir();
  fs::copy(d + "/audio_encoder_fp16_window_trunk.onnx", d + "/w2v_trunk32.onnx");
  fs::rename(d + "/audio_encoder_fp16_window_head.onnx", d + "/w2v_head32.onnx");
  const Loaded l = createWith(bundle);
  EXPECT_TRUE(l.shortWin);
  EXPECT_THAT(l.log, HasSubstr("trunk=" + d + "/w2v_trunk32.onnx"));
}

// Only regular files count as found: a FIFO or a directory at a name of the first
// pair leaves the search to the second, which serves. The pair is tried once per
// process, so each case runs in a child of its own.
TEST(A2xSharedEncoder, PairSearchTakesOnlyRegularFiles) {
  struct Row { const char* name; const char* spoilt; bool fifo; };
  const Row rows[] = {
      {"first trunk a FIFO", "audio_encoder_fp16_window_trunk.onnx", true},
      {"first head a directory", "audio_encoder_fp16_window_head.onnx", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ChildRun run = inChild([&] {
      A2xBundle bundle(pairPlan());
      const std::string d = bundle.encoderDir();
      fs::copy(d + "/audio_encoder_fp16_window_trunk.onnx", d + "/w2v_trunk32.onnx");
      fs::copy(d + "/audio_encoder_fp16_window_head.onnx", d + "/w2v_head32.onnx");
      fs::remove(d + "/" + r.spoilt);
      if (r.fifo) {
        makeFifo(d + "/" + r.spoilt);
      } else {
        fs::create_directory(d + "/" + r.spoilt);
      }
      const Loaded l = createWith(bundle);
      const bool second = l.log.find("trunk=" + d + "/w2v_trunk32.onnx (") != std::string::npos;
      return std::string(l.shortWin ? "short window" : "8 s window") + (second ? ", second pair" : "");
    });
    EXPECT_EQ(run.text, "short window, second pair");
  }
}

// Shared encoders that are not regular files are refused at once, never waited on:
// a pair named by its variables fails its load, and the 8 s encoder the creation.
TEST(A2xSharedEncoder, EncodersThatAreNotRegularFilesAreRefused) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  TempDir dir;
  makeFifo(dir.file("w2v.onnx"));
  makeFifo(dir.file("trunk.onnx"));
  fs::create_directory(dir.file("head.onnx"));
  ScopedEnv w2v("W2V_ONNX", dir.file("w2v.onnx").c_str());
  ScopedEnv trunk("ZO_A2X_W2V_WIN_ONNX", dir.file("trunk.onnx").c_str());
  ScopedEnv head("ZO_A2X_W2V_HEAD_ONNX", dir.file("head.onnx").c_str());
  StderrCapture err;
  EXPECT_EQ(zo_a2x_create(bundle.motionDir().c_str(), 1), nullptr);
  EXPECT_EQ(std::string(zo_a2x_last_error()),
            "zo_a2x_create: cannot open " + dir.file("w2v.onnx") + " (not a regular file)");
  EXPECT_THAT(err.take(), HasSubstr("[zo_a2x] short-window w2v load FAILED (cannot open " + dir.file("trunk.onnx") +
                                    " (not a regular file)) \u2014 legacy 8s path"));
}

TEST(A2xSharedEncoder, BrokenPairFallsBackToTheLongWindowForGood) {
  A2xBundle bundle(pairPlan());
  writeFile(bundle.encoderDir() + "/audio_encoder_fp16_window_head.onnx", std::string("garbage"));
  const Loaded l = createWith(bundle);
  EXPECT_FALSE(l.shortWin);
  EXPECT_THAT(l.log, HasSubstr("[zo_a2x] short-window w2v load FAILED ("));
  EXPECT_THAT(l.log, HasSubstr(") \u2014 legacy 8s path"));
  const Loaded again = createWith(bundle);
  EXPECT_FALSE(again.shortWin);
  EXPECT_THAT(again.log, Not(HasSubstr("short-window")));
}

// The first trunk run is the creation's own, on a silent window.
TEST(A2xSharedEncoder, TrunkWithoutDeclaredStepsLearnsThemAtCreation) {
  MotionA2xPlan plan = pairPlan();
  plan.trunkDynamicSteps = true;
  A2xBundle bundle(plan);
  StderrCapture err;
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  EXPECT_THAT(err.take(), HasSubstr("(LT=from-first-run)"));
  EXPECT_EQ(a2x::trunk_lt(), 400);
  const std::vector<float> pcm = testAudio(16000 * 3, 2);
  EXPECT_EQ(streamAll(a.get(), pcm, {5000}, true).frames(), 75u);
  EXPECT_EQ(a2x::trunk_lt(), 400);
  EXPECT_STREQ(zo_a2x_last_error(), "");
}

// Engines created at once run their first trunk runs together, each recording the
// length it got: the first record stands and the others agree with it. The pair is
// loaded beforehand, so the threads meet at the trunk runs, not at the load.
TEST(A2xSharedEncoder, FirstTrunkRunsAtOnceRecordOneLength) {
  MotionA2xPlan plan = pairPlan();
  plan.trunkDynamicSteps = true;
  A2xBundle bundle(plan);
  ASSERT_TRUE(a2x::get_shared_w2v_win(1, bundle.encoderPath()));
  ASSERT_EQ(a2x::trunk_lt(), 0);
  constexpr int kEngines = 4;
  std::latch start(kEngines);
  std::vector<std::string> results(kEngines);
  std::vector<std::thread> threads;
  for (int t = 0; t < kEngines; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      EnginePtr a = makeEngine(bundle.motionDir());
      results[static_cast<size_t>(t)] = a ? "created" : zo_a2x_last_error();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "created");
  EXPECT_EQ(a2x::trunk_lt(), 400);
}

// The recording itself, with nothing else between the threads: released together,
// they all record at once; the length stands, and a run that disagrees is refused.
TEST(A2xSharedEncoder, TrunkLengthRecordedFromSeveralThreadsAtOnce) {
  ASSERT_EQ(a2x::trunk_lt(), 0);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[static_cast<size_t>(t)] = errorOf([] { a2x::record_trunk_lt(400); });
      if (a2x::trunk_lt() != 400) results[static_cast<size_t>(t)] += ", read another length";
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "(no exception)");
  EXPECT_EQ(errorOf([] { a2x::record_trunk_lt(300); }),
            "w2v_win: trunk output has 300 time steps where 400 were recorded");
  EXPECT_EQ(a2x::trunk_lt(), 400);
}

// The short-window path loads the 8 s encoder only when the prime or a whole clip
// needs it; a missing one then fails with its own text.
TEST(A2xSharedEncoder, ShortWindowLoadsTheLongEncoderOnlyWhenNeeded) {
  MotionA2xPlan plan = pairPlan();
  plan.silencePrime = 2;
  A2xBundle bundle(plan);
  fs::remove(bundle.encoderPath());
  EXPECT_EQ(zo_a2x_create(bundle.motionDir().c_str(), 1), nullptr);
  EXPECT_EQ(std::string(zo_a2x_last_error()),
            "zo_a2x_create: cannot open " + bundle.encoderPath() + " (No such file or directory)");
  ScopedEnv prime("ZO_A2X_SILENCE_PRIME", "0");
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  EXPECT_TRUE(a->short_win);
  const std::vector<float> pcm = testAudio(8000, 1);
  Pulled got = streamAll(a.get(), pcm, {640}, true);
  EXPECT_EQ(got.frames(), 13u);
  std::vector<float> out(13 * 63);
  EXPECT_EQ(zo_a2x_deltas(a.get(), pcm.data(), 8000, out.data(), 13), -1);
  EXPECT_EQ(std::string(zo_a2x_last_error()), "zo_a2x_deltas: the shared 8 s w2v encoder did not load ($W2V_ONNX=" +
                                                  bundle.encoderPath() + "): cannot open " + bundle.encoderPath() +
                                                  " (No such file or directory)");
}

TEST(A2xSharedEncoder, PreloadLoadsOnceWhateverThePath) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  {
    ScopedEnv w2v("W2V_ONNX", nullptr);
    EXPECT_EQ(zo_a2x_preload_w2v(nullptr), 0);
    EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_preload_w2v: no path and $W2V_ONNX unset");
    EXPECT_EQ(zo_a2x_preload_w2v("/nonexistent/w2v.onnx"), 0);
    EXPECT_THAT(zo_a2x_last_error(), ::testing::StartsWith("zo_a2x_preload_w2v: cannot open /nonexistent/w2v.onnx"));
  }
  EXPECT_EQ(zo_a2x_preload_w2v(""), 1);  // $W2V_ONNX
  EXPECT_EQ(zo_a2x_preload_w2v("/nonexistent/other.onnx"), 1);
}

// An 8 s encoder whose output is too short is refused before anything is copied.
TEST(A2xSharedEncoder, ShortEncoderOutputIsRefused) {
  MotionA2xPlan plan;
  plan.silencePrime = 2;
  A2xBundle bundle(plan);
  TempDir dir;
  ASSERT_TRUE(runPython(R"PY(
import sys, numpy as np, onnx
from onnx import helper as oh, TensorProto as TP, numpy_helper as nh
g = oh.make_graph([oh.make_node('Slice', ['input_values', 's', 'e'], ['audio_emb'])], 'g',
                  [oh.make_tensor_value_info('input_values', TP.FLOAT, [1, 128000])],
                  [oh.make_tensor_value_info('audio_emb', TP.FLOAT, [1, 10])],
                  [nh.from_array(np.array([0, 0], np.int64), 's'), nh.from_array(np.array([1, 10], np.int64), 'e')])
m = oh.make_model(g, opset_imports=[oh.make_opsetid('', 17)]); m.ir_version = 8
onnx.save(m, sys.argv[1])
)PY", {dir.file("short.onnx")}));
  ScopedEnv w2v("W2V_ONNX", dir.file("short.onnx").c_str());
  StderrCapture err;
  EnginePtr a = makeEngine(bundle.motionDir());
  ASSERT_TRUE(a) << zo_a2x_last_error();
  EXPECT_THAT(err.take(), HasSubstr("[zo_a2x] silence-prime failed (network output 'audio_emb' holds 10 values where "
                                    "at least 1843200 are needed) -- legacy zero state"));
  const std::vector<float> pcm(3 * 5120, 0.0f);
  zo_a2x_push(a.get(), pcm.data(), static_cast<int>(pcm.size()));
  EXPECT_EQ(zo_a2x_avail(a.get()), 0);
  EXPECT_THAT(zo_a2x_last_error(), ::testing::StartsWith("zo_a2x extend: network output 'audio_emb' holds 10"));
}

}  // namespace
}  // namespace zo::test
