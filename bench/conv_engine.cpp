// The native engine's render against onnxruntime on the same float32 graph (the
// synthetic m4b director, written by Debian's python-onnx at run time), with the
// same thread count, in the same iteration (by the thread's processor time on one
// thread, by the wall clock on several):
//   BM_EngineRender/batch:B  Engine::render of B items, its three stages timed
//                            one by one, against Session::Run of the graph on
//                            the same inputs with as many intra-op threads as the
//                            engine has workers (min(zo::pool::threads(), B)),
//                            spinning off. Counters: x_ort = engine / onnxruntime;
//                            stage1_ms (phase A), stage2_ms (basis product) and
//                            stage3_ms (full resolution) per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "bench/bench_timing.h"
#include "compute/zo_half.h"
#include "render/zo_conv_engine.h"
#include "zo/zo_pool.hpp"

namespace {

using zo::conv::half;

constexpr size_t kPooled = 65536, kPrior = 3u * 512 * 512, kKp = 63;

// The director of each batch, written once into a directory removed at exit.
struct Directors {
  std::string dir;
  std::map<int, std::string> paths;
  Directors() {
    char templ[] = "/tmp/zo_bench_XXXXXX";
    if (mkdtemp(templ)) dir = templ;
  }
  ~Directors() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  const std::string* of(int batch) {
    auto it = paths.find(batch);
    if (it != paths.end()) return &it->second;
    if (dir.empty()) return nullptr;
    const std::string path = dir + "/m4b_b" + std::to_string(batch) + ".onnx";
    const std::string cmd = std::string("'") + ZO_FIXTURE_PYTHON + "' '" + ZO_SOURCE_DIR +
                            "/tests/support/make_m4b_director.py' '" + path + "' --batch " + std::to_string(batch);
    if (std::system(cmd.c_str()) != 0) return nullptr;
    return &paths.emplace(batch, path).first->second;
  }
};

// Seeded inputs of `batch` items, in half for the engine and in float for the graph.
struct Inputs {
  std::vector<half> pooled, prior;
  std::vector<float> pooledF, priorF, kpSource, kpDriving, out, rgb;
  std::vector<const uint16_t*> pooledPtrs, priorPtrs;
  explicit Inputs(int batch) {
    const size_t n = static_cast<size_t>(batch);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), kp(-0.8f, 0.8f);
    const auto fill = [&](std::vector<half>& h, std::vector<float>& f, size_t count, float lo) {
      h.resize(count);
      f.resize(count);
      for (size_t i = 0; i < count; ++i) {
        h[i] = zo::half::fromFloat(lo + (1.0f - lo) * unit(rng));
        f[i] = zo::half::toFloat(h[i]);
      }
    };
    fill(pooled, pooledF, n * kPooled, -1.0f);
    fill(prior, priorF, n * kPrior, 0.0f);
    for (size_t i = 0; i < n * kKp; ++i) {
      kpSource.push_back(kp(rng));
      kpDriving.push_back(kpSource.back() + 0.05f * (unit(rng) - 0.5f));
    }
    out.resize(n * kPrior);
    rgb.resize(n * kPrior);
    for (size_t i = 0; i < n; ++i) {
      pooledPtrs.push_back(pooled.data() + i * kPooled);
      priorPtrs.push_back(prior.data() + i * kPrior);
    }
  }
};

void BM_EngineRender(benchmark::State& state) {
  static Directors directors;
  const int batch = static_cast<int>(state.range(0));
  const std::string* path = directors.of(batch);
  if (!path) {
    state.SkipWithError("Debian's python-onnx could not write the m4b director");
    return;
  }
  zo::conv::Engine engine(*path, zo::pool::threads());
  Inputs in(batch);

  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(engine.threads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(zo::ort::env(), path->c_str(), options);
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const auto tensor = [&](std::vector<float>& v, std::vector<int64_t> dims) {
    return Ort::Value::CreateTensor<float>(mem, v.data(), v.size(), dims.data(), dims.size());
  };
  const int64_t b = batch;
  std::vector<Ort::Value> feeds;
  feeds.push_back(tensor(in.pooledF, {b, 64, 32, 32}));
  feeds.push_back(tensor(in.priorF, {b, 3, 512, 512}));
  feeds.push_back(tensor(in.kpDriving, {b, 21, 3}));
  feeds.push_back(tensor(in.kpSource, {b, 21, 3}));
  Ort::Value fetch = tensor(in.rgb, {b, 3, 512, 512});
  const char* inNames[] = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
  const char* outNames[] = {"rgb"};
  const auto runOrt = [&] { session.Run(Ort::RunOptions{nullptr}, inNames, feeds.data(), 4, outNames, &fetch, 1); };
  // Scratch records sized and onnxruntime's arena grown outside the timing.
  engine.render(in.pooledPtrs.data(), in.priorPtrs.data(), in.kpSource.data(), in.kpDriving.data(), batch,
                in.out.data());
  runOrt();

  const zo::bench::RowClock clock(engine.threads);
  double stage[3] = {0, 0, 0}, ort = 0;
  for (auto _ : state) {
    // Engine::render is exactly these three stages.
    stage[0] +=
        clock.time([&] { engine.stagePhaseA(in.pooledPtrs.data(), in.kpSource.data(), in.kpDriving.data(), batch); });
    stage[1] += clock.time([&] { engine.stageBasis(batch); });
    stage[2] += clock.time([&] { engine.stageFullResolution(in.priorPtrs.data(), batch, in.out.data()); });
    ort += clock.time(runOrt);
    benchmark::DoNotOptimize(in.out.data());
  }
  const double calls = static_cast<double>(state.iterations());
  const double ours = stage[0] + stage[1] + stage[2];
  state.counters["threads"] = engine.threads;
  state.counters["engine_ms"] = ours / calls * 1e3;
  state.counters["ort_ms"] = ort / calls * 1e3;
  state.counters["x_ort"] = ort > 0 ? ours / ort : 0;
  state.counters["stage1_ms"] = stage[0] / calls * 1e3;
  state.counters["stage2_ms"] = stage[1] / calls * 1e3;
  state.counters["stage3_ms"] = stage[2] / calls * 1e3;
  state.SetLabel(zo::conv::convPath());
}

}  // namespace

BENCHMARK(BM_EngineRender)->ArgName("batch")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
