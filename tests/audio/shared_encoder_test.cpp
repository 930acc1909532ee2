// Finding and loading the shared encoders: the short-window pair beside the 8 s
// encoder or named by its variables, its failure lines, and the preload.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <latch>
#include <map>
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

// Each engine looks for its pair beside its own 8 s encoder: engines created one
// after another in one process, with no pair beside their encoder, with one, and with
// another, each serve from what their own paths hold. The first avail after the finish
// decodes one block of 8 on the short window and every frame on the 8 s path; each pair
// gives its own frames, with its own trunk length (400 and 350 steps).
TEST(A2xSharedEncoder, EachEngineTakesThePairItsOwnEncoderPathFinds) {
  const A2xBundle longOnly{MotionA2xPlan{}}, first{pairPlan()}, second{pairPlan()};
  writeShortWindowTrunk(second.encoderDir() + "/audio_encoder_fp16_window_trunk.onnx", 350, 350);
  struct Step { const char* name; const A2xBundle& bundle; int32_t lt; const char* said; };
  const Step steps[] = {
      {"8 s path first", longOnly, 0, "short-window audio frontend NOT DEPLOYED"},
      {"a pair after it", first, 400, "short-window w2v frontend loaded (LT=400) trunk="},
      {"the 8 s path after a pair", longOnly, 0, nullptr},
      {"another pair", second, 350, "short-window w2v frontend loaded (LT=350) trunk="},
      {"the first pair again", first, 400, nullptr},
  };
  constexpr int kFrames = 40;
  const std::vector<float> pcm = testAudio(kFrames * 640, 8);
  std::map<const A2xBundle*, std::vector<float>> driven;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ScopedEnv w2v("W2V_ONNX", step.bundle.encoderPath().c_str());
    StderrCapture err;
    EnginePtr a = makeEngine(step.bundle.motionDir());
    const std::string log = err.take();
    ASSERT_TRUE(a) << zo_a2x_last_error();
    const bool shortWin = step.lt > 0;
    if (step.said != nullptr) {
      EXPECT_THAT(log, HasSubstr(step.said));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("short-window"))) << "said once";
    }
    ASSERT_EQ(a->short_win, shortWin);
    if (shortWin) {
      EXPECT_EQ(a->w2v_win->trunkPath, step.bundle.encoderDir() + "/audio_encoder_fp16_window_trunk.onnx");
      EXPECT_EQ(a->w2v_win->lt(), step.lt);
    }
    zo_a2x_push(a.get(), pcm.data(), static_cast<int>(pcm.size()));
    zo_a2x_finish(a.get());
    EXPECT_EQ(zo_a2x_avail(a.get()), shortWin ? 8 : kFrames);
    Pulled got;
    EXPECT_EQ(pullInto(a.get(), got, kFrames), kFrames);
    EXPECT_STREQ(zo_a2x_last_error(), "");
    const auto [at, fresh] = driven.try_emplace(&step.bundle, got.xd);
    if (!fresh) {
      EXPECT_EQ(got.xd, at->second) << "the same pair gives the same frames";
    }
  }
  EXPECT_NE(driven[&first], driven[&second]) << "each pair gives its own frames";
}

// Lookups for several encoders' paths at once: each thread gets the pair beside its
// own path (the same one for the same path) or none. Then engines created at once on
// a pair not loaded yet share one load of it.
TEST(A2xSharedEncoder, PairsAreFoundAndLoadedOnceFromSeveralThreadsAtOnce) {
  const A2xBundle longOnly{MotionA2xPlan{}}, first{pairPlan()}, second{pairPlan()}, third{pairPlan()};
  const A2xBundle* const asked[] = {&first, &second, &longOnly, &first, &second, &longOnly, &first, &second};
  constexpr int kThreads = static_cast<int>(std::size(asked));
  std::vector<const a2x::WinPair*> found(kThreads);
  {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        found[static_cast<size_t>(t)] = a2x::get_shared_w2v_win(1, asked[t]->encoderPath());
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    if (asked[t] == &longOnly) {
      EXPECT_EQ(found[static_cast<size_t>(t)], nullptr);
      continue;
    }
    const a2x::WinPair* pair = found[static_cast<size_t>(t)];
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->trunkPath, asked[t]->encoderDir() + "/audio_encoder_fp16_window_trunk.onnx");
    EXPECT_EQ(pair, found[static_cast<size_t>(asked[t] == &first ? 0 : 1)]) << "one load of each pair";
  }

  ScopedEnv w2v("W2V_ONNX", third.encoderPath().c_str());
  constexpr int kEngines = 4;
  std::vector<EnginePtr> engines;
  for (int t = 0; t < kEngines; ++t) engines.emplace_back(nullptr, &zo_a2x_destroy);
  StderrCapture err;
  {
    std::latch start(kEngines);
    std::vector<std::thread> threads;
    for (int t = 0; t < kEngines; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        engines[static_cast<size_t>(t)] = makeEngine(third.motionDir());
      });
    }
    for (std::thread& t : threads) t.join();
  }
  const std::string log = err.take();
  for (const EnginePtr& a : engines) {
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->short_win);
    EXPECT_EQ(a->w2v_win, engines[0]->w2v_win);
  }
  const size_t once = log.find("short-window w2v frontend loaded");
  EXPECT_NE(once, std::string::npos) << log;
  EXPECT_EQ(log.find("short-window w2v frontend loaded", once + 1), std::string::npos) << log;
}

// The line is said once per encoder path: the bare name is the bundle's own.
TEST(A2xSharedEncoder, EncoderPathWithoutDirectoryIsNotSearchedInTheWorkingDirectory) {
  A2xBundle bundle(pairPlan());
  const std::string name = fs::path(bundle.encoderDir()).parent_path().filename().string() + ".onnx";
  fs::copy_file(bundle.encoderPath(), bundle.encoderDir() + "/" + name);
  const std::string cwd = fs::current_path();
  fs::current_path(bundle.encoderDir());
  ScopedEnv w2v("W2V_ONNX", name.c_str());
  const Loaded l = createWith(bundle);
  fs::current_path(cwd);
  EXPECT_FALSE(l.shortWin);
  EXPECT_THAT(l.log, HasSubstr("short-window audio frontend NOT DEPLOYED on this plane"));
  EXPECT_THAT(l.log, HasSubstr("beside $W2V_ONNX (" + name + ")"));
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
// The 8 s encoder loads once per process, and a loaded one would serve: each test
// that needs it unloaded runs in a child of its own.
TEST(A2xSharedEncoder, EncodersThatAreNotRegularFilesAreRefused) {
  inFreshProcess([&] {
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
  });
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
  ASSERT_NE(a->w2v_win, nullptr);
  EXPECT_EQ(a->w2v_win->lt(), 400);
  const std::vector<float> pcm = testAudio(16000 * 3, 2);
  EXPECT_EQ(streamAll(a.get(), pcm, {5000}, true).frames(), 75u);
  EXPECT_EQ(a->w2v_win->lt(), 400);
  EXPECT_STREQ(zo_a2x_last_error(), "");
}

// Engines created at once run their first trunk runs together, each recording the
// length it got: the first record stands and the others agree with it. The pair is
// loaded beforehand, so the threads meet at the trunk runs, not at the load.
TEST(A2xSharedEncoder, FirstTrunkRunsAtOnceRecordOneLength) {
  MotionA2xPlan plan = pairPlan();
  plan.trunkDynamicSteps = true;
  A2xBundle bundle(plan);
  const a2x::WinPair* pair = a2x::get_shared_w2v_win(1, bundle.encoderPath());
  ASSERT_NE(pair, nullptr);
  ASSERT_EQ(pair->lt(), 0);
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
  EXPECT_EQ(pair->lt(), 400);
}

// The recording itself, with nothing else between the threads: released together,
// they all record at once; the length stands, and a run that disagrees is refused.
TEST(A2xSharedEncoder, TrunkLengthRecordedFromSeveralThreadsAtOnce) {
  const a2x::WinPair pair;
  ASSERT_EQ(pair.lt(), 0);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[static_cast<size_t>(t)] = errorOf([&] { pair.recordLt(400); });
      if (pair.lt() != 400) results[static_cast<size_t>(t)] += ", read another length";
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "(no exception)");
  EXPECT_EQ(errorOf([&] { pair.recordLt(300); }), "w2v_win: trunk output has 300 time steps where 400 were recorded");
  EXPECT_EQ(pair.lt(), 400);
}

// The short-window path loads the 8 s encoder only when the prime or a whole clip
// needs it; a missing one then fails with its own text (in a child).
TEST(A2xSharedEncoder, ShortWindowLoadsTheLongEncoderOnlyWhenNeeded) {
  inFreshProcess([&] {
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
  });
}

// The preload, in a child: the first encoder loaded serves the process.
TEST(A2xSharedEncoder, PreloadLoadsOnceWhateverThePath) {
  inFreshProcess([&] {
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
  });
}

// An 8 s encoder whose output is too short is refused before anything is copied
// (in a child, where it is the encoder that loads).
TEST(A2xSharedEncoder, ShortEncoderOutputIsRefused) {
  inFreshProcess([&] {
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
  });
}

}  // namespace
}  // namespace zo::test
