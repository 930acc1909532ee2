// Directors and audio engines built on many threads at once, each time in a fresh
// process: the runtime's process-wide state is first touched by those builds.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <latch>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "renderer_fixture.h"
#include "support/child_run.h"
#include "zo/zo.h"
#include "zo/zo_a2x.h"
#include "zo/zo_motion.h"

namespace zo::test {
namespace {

// The bundles outlive the children: they find them through these variables instead
// of writing their own.
constexpr const char* kConcurrentBundleEnv = "ZO_TEST_CONCURRENT_BUNDLE";
constexpr const char* kNativeBundleEnv = "ZO_TEST_CONCURRENT_NATIVE_BUNDLE";

BundlePlan concurrentPlan() {
  BundlePlan plan;
  plan.nt = 4;
  plan.crop = kCrop;
  plan.frames = 4;
  ProbeDirector split;  // the split cone adds a preparation session
  split.key = "split";
  split.cone = SourceCone::split;
  ProbeDirector baked;  // carries GridSampleFast nodes of its own
  baked.key = "baked";
  baked.bakedGridSample = true;
  ProbeDirector int8;  // the library's int8 convolution
  int8.key = "int8";
  int8.int8Conv = true;
  ProbeDirector plain;
  plain.key = "plain";
  plan.directors = {split, baked, int8, plain};
  plan.motionA2x.write = true;
  plan.motionPipeline.write = true;
  return plan;
}

// The native engine's bundle: crop 512 and the synthetic m4b director.
BundlePlan nativePlan() {
  BundlePlan plan;
  plan.crop = 512;
  plan.nt = 2;
  plan.frames = 2;
  plan.m4bKey = "m4b";
  return plan;
}

// Nine contexts released from one latch into their first render (which builds
// each director), with a native engine's director, an a2x engine and a motion
// pipeline built at the same moment; "ok", or every failure's text.
std::string buildAllAtOnce(const std::string& dir, const BundlePlan& plan, const std::string& nativeDir) {
  // Mostly one key, so that most builds reach their sessions at the same moment.
  const std::vector<std::string> keys = {"plain", "plain", "plain", "plain", "plain",
                                         "plain", "split", "baked", "int8"};
  const size_t workers = keys.size() + 3;
  std::vector<std::string> failures(workers);
  std::latch start(static_cast<std::ptrdiff_t>(workers));
  const std::array<float, 63> kp = keypointFrame(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      zo_ctx* ctx = zo_create(dir.c_str(), keys[i].c_str(), 1, nullptr);
      const std::string created = ctx ? "" : zo_last_error();
      start.arrive_and_wait();
      if (!ctx) {
        failures[i] = "zo_create: " + created;
        return;
      }
      if (!zo_render_kp_crop(ctx, 1, kp.data(), kp.data())) failures[i] = zo_last_error();
      zo_destroy(ctx);
    });
  }
  threads.emplace_back([&] {
    // Built, not rendered: a 512 x 512 render would take most of the run.
    const Manifest manifest = loadManifest(nativeDir);
    const Identity identity(manifest);
    start.arrive_and_wait();
    try {
      const Renderer native(manifest, identity, "m4b", 1, "neon");
      if (std::string(native.backend()) != "neon") failures[workers - 3] = "native: the engine did not take it";
    } catch (const std::exception& e) {
      failures[workers - 3] = std::string("native: ") + e.what();
    }
  });
  const std::string motionA2x = dir + "/" + plan.motionA2x.dir;
  const std::string motionPipeline = dir + "/" + plan.motionPipeline.dir;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    zo_a2x* a = zo_a2x_create(motionA2x.c_str(), 1);
    if (!a) failures[workers - 2] = std::string("a2x: ") + zo_a2x_last_error();
    zo_a2x_destroy(a);
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    zo_motion* m = zo_motion_create(motionPipeline.c_str(), 1, "");
    if (!m) failures[workers - 1] = std::string("motion: ") + zo_motion_last_error();
    zo_motion_destroy(m);
  });
  for (std::thread& t : threads) t.join();
  std::string all;
  for (size_t i = 0; i < workers; ++i) {
    if (!failures[i].empty()) all += "worker " + std::to_string(i) + ": " + failures[i] + "\n";
  }
  return all.empty() ? "ok" : all;
}

// 32 runs in all, spread over four tests: a parallel run gives them four processes,
// and under a sanitizer or an emulator one test of all 32 outlasted every other.
constexpr int kShards = 4;
constexpr int kRunsPerShard = 8;

class ConcurrentBuild : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentBuild, DirectorsAndEnginesBuiltOnManyThreadsAtOnceNeverFail) {
  const BundlePlan plan = concurrentPlan();
  std::unique_ptr<TempDir> tmp;
  std::string dir, nativeDir;
  if (const char* shared = std::getenv(kConcurrentBundleEnv)) {
    dir = shared;
    nativeDir = std::getenv(kNativeBundleEnv);
  } else {
    tmp = std::make_unique<TempDir>();
    dir = tmp->path() + "/bundle";
    nativeDir = tmp->path() + "/native";
    writeBundle(plan, dir);
    writeBundle(nativePlan(), nativeDir);
  }
  ScopedEnv bundle(kConcurrentBundleEnv, dir.c_str());
  ScopedEnv nativeBundle(kNativeBundleEnv, nativeDir.c_str());
  ScopedEnv w2v("W2V_ONNX", motionA2xEncoderPath(plan.motionA2x, dir).c_str());
  // Each run is a process of its own, whose first sessions are the concurrent ones.
  for (int run = 0; run < kRunsPerShard; ++run) {
    const ChildRun r = inChild([&] { return buildAllAtOnce(dir, plan, nativeDir); }, 300);
    EXPECT_EQ(r.text, "ok") << "shard " << GetParam() << ", run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ConcurrentBuild, ::testing::Range(0, kShards));

}  // namespace
}  // namespace zo::test
