// The director's own cost: zo::Renderer::render against a bare Session::Run of the
// same graph on the same inputs, timed in the same iteration (counter x_bare =
// render / bare run; one thread, timed by its processor time); and a director whose
// source cone is split off and prefetched against the same graph with the cone kept
// in it, over a 25-frame walk (counter x_unsplit = split / unsplit; the prefetch
// thread beside the caller, timed by the wall clock). The directors are probe graphs written by Debian's
// python-onnx at run time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "bench/bench_timing.h"
#include "bundle/zo_bundle.h"
#include "zo/zo_identity.hpp"
#include "zo/zo_renderer.hpp"

namespace {

constexpr int kCrop = 256, kNT = 25;

// A bundle of zero-filled priors and three probe directors, written once.
struct DirectorBundle {
  std::string dir;
  bool ok = false;
  DirectorBundle() {
    char templ[] = "/tmp/zo_bench_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    std::ofstream(dir + "/manifest.json")
        << "{\"format\": \"zo-bundle-v0\", \"agent\": \"bench\", \"NT\": " << kNT << ", \"H\": 64, \"W\": 64, \"crop\": "
        << kCrop << ", \"amount\": 0, \"sigma\": 1, \"ksize\": 3, \"frames\": 0, \"M_src_w\": 64, \"M_src_h\": 64}";
    zeros("pooled64.f16", 131072u * kNT);                    // 65536 binary16 values per frame
    zeros("P.f16", 6u * kCrop * kCrop * kNT);                // three planes of binary16 values
    zeros("M.f32", 24u * kNT);                               // six floats per frame
    // The same residual convolutions in the cone, split off or kept (read through an
    // Identity); and a graph without a cone for the overhead.
    const std::string specs =
        "[{\"crop\": 256, \"work\": 2, \"compose\": false},"
        " {\"crop\": 256, \"cone\": \"split\", \"cone_work\": 3, \"work\": 1, \"compose\": false},"
        " {\"crop\": 256, \"cone\": \"inline\", \"cone_work\": 3, \"work\": 1, \"compose\": false}]";
    const std::string cmd = std::string("'") + ZO_FIXTURE_PYTHON + "' '" + ZO_SOURCE_DIR +
                            "/tests/support/probe_director.py' '" + dir + "' '" + specs + "'";
    if (std::system(cmd.c_str()) != 0) return;
    const char* keys[] = {"plain", "split", "kept"};
    std::error_code ec;
    for (int i = 0; i < 3; ++i) {
      std::filesystem::rename(dir + "/" + std::to_string(i) + ".onnx", dir + "/model_" + keys[i] + ".onnx", ec);
      if (ec) return;
    }
    ok = true;
  }
  void zeros(const std::string& name, uintmax_t bytes) const {
    std::ofstream(dir + "/" + name).close();
    std::filesystem::resize_file(dir + "/" + name, bytes);
  }
  ~DirectorBundle() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

DirectorBundle* bundleOrSkip(benchmark::State& state) {
  static DirectorBundle bundle;
  if (!bundle.ok) state.SkipWithError("Debian's python-onnx could not write the probe directors");
  return bundle.ok ? &bundle : nullptr;
}

// The inputs of one frame, as tensors over floats of their own.
struct BareInputs {
  std::vector<float> pooled = std::vector<float>(65536), prior = std::vector<float>(3u * kCrop * kCrop),
                     kp = std::vector<float>(63), rgb = std::vector<float>(3u * kCrop * kCrop);
  std::vector<Ort::Value> in, out;
  BareInputs() {
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    auto tensor = [&](std::vector<float>& v, std::vector<int64_t> dims) {
      return Ort::Value::CreateTensor<float>(mem, v.data(), v.size(), dims.data(), dims.size());
    };
    in.push_back(tensor(pooled, {1, 64, 32, 32}));
    in.push_back(tensor(prior, {1, 3, kCrop, kCrop}));
    in.push_back(tensor(kp, {1, 21, 3}));
    in.push_back(tensor(kp, {1, 21, 3}));
    out.push_back(tensor(rgb, {1, 3, kCrop, kCrop}));
  }
};

void BM_renderAgainstBareRun(benchmark::State& state) {
  DirectorBundle* b = bundleOrSkip(state);
  if (!b) return;
  const zo::Manifest man = zo::loadManifest(b->dir);
  const zo::Identity identity(man);
  zo::Renderer renderer(man, identity, "plain", 1, "");
  // The bare session: the renderer's options, the member's bytes.
  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("mlas.disable_kleidiai", "1");
  Ort::Session bare(zo::ort::env(), (b->dir + "/model_plain.onnx").c_str(), options);
  BareInputs io;
  std::fill(io.kp.begin(), io.kp.end(), 0.1f);
  const char* inNames[] = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
  const char* outNames[] = {"rgb"};
  const std::vector<float> kp(63, 0.1f);
  int si = 0;
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(1),
      [&] {
        benchmark::DoNotOptimize(renderer.render(&si, kp.data(), kp.data(), 1));
        si = (si + 1) % kNT;
      },
      [&] { bare.Run(Ort::RunOptions{nullptr}, inNames, io.in.data(), 4, outNames, io.out.data(), 1); });
  state.counters["x_bare"] = sides.ratio();
}

void BM_splitConeAgainstKeptCone(benchmark::State& state) {
  DirectorBundle* b = bundleOrSkip(state);
  if (!b) return;
  const zo::Manifest man = zo::loadManifest(b->dir);
  const zo::Identity identity(man);
  zo::Renderer split(man, identity, "split", 1, "");
  zo::Renderer kept(man, identity, "kept", 1, "");
  const std::vector<float> kp(63, 0.1f);
  const zo::bench::RowClock clock(2);  // the caller and the split director's prefetch thread
  auto walk = [&](zo::Renderer& r) {
    return clock.time([&] {
      for (int si = 0; si < kNT; ++si) benchmark::DoNotOptimize(r.render(&si, kp.data(), kp.data(), 1));
    });
  };
  double splitSeconds = 0, keptSeconds = 0;
  for (auto _ : state) {
    const double s = walk(split);
    keptSeconds += walk(kept);
    splitSeconds += s;
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * kNT);
  state.counters["x_unsplit"] = keptSeconds > 0 ? splitSeconds / keptSeconds : 0;
}

}  // namespace

BENCHMARK(BM_renderAgainstBareRun)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_splitConeAgainstKeptCone)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
