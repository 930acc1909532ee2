// Mouth geometry on the per-frame path: the renderer's lip-contour canvas against
// a memset of the same canvas, and corpus identification over 250 and 2000
// frames against one whole-canvas pi mask per frame (the cost of evaluating a
// single geometry over whole canvases, as the identification is described). Each
// side is timed in every iteration, on one thread, by its processor time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "mouth/zo_lip_contour.h"
#include "mouth/zo_zizidav_pi.h"

namespace {

constexpr int kCanvas = 512;
const zo::bench::RowClock kOneThread(1);

const char* kTemplate =
    "{\"format\":\"lip-template-v1\",\"canvas\":512,\"feather_px\":6,"
    "\"u_canon\":[[-1,0],[-0.8,-0.5],[-0.4,-0.9],[0,-1],[0.4,-0.9],[0.8,-0.5],[1,0],[0.8,0.5],[0.4,0.9],[0,1],"
    "[-0.4,0.9],[-0.8,0.5]]}";
const char* kManifest =
    "{\"unified\":{\"pi\":{\"mode\":\"prop\",\"prop_gate_scale\":1.5,\"lip_idx\":[17,18,19,20],"
    "\"lip_geom_params\":[0.1,0.08,0.074]}}}";

// n frames of talking lips around x = centre, normalized units.
std::vector<float> frames(int n, float centre) {
  std::vector<float> xs(static_cast<size_t>(n) * 63, 0.0f);
  for (int f = 0; f < n; ++f) {
    const float open = 0.02f + 0.04f * static_cast<float>((f * 7) % 10) / 10.0f;
    const float sway = centre + 0.01f * std::sin(static_cast<float>(f) * 0.1f);
    float* kp = xs.data() + static_cast<size_t>(f) * 63;
    const float pts[4][2] = {{-0.2f + sway, 0.35f}, {0.2f + sway, 0.35f}, {sway, 0.35f - open}, {sway, 0.35f + open}};
    for (int i = 0; i < 4; ++i) {
      kp[3 * (17 + i)] = pts[i][0];
      kp[3 * (17 + i) + 1] = pts[i][1];
    }
  }
  return xs;
}

void BM_ContourF32Canvas(benchmark::State& state) {
  const auto contour = zo::tessera::LipContour::fromTemplateJson(kTemplate, kCanvas);
  const auto xs = frames(64, 0.0f);
  std::vector<float> out(kCanvas * kCanvas);
  size_t f = 0;
  const auto draw = [&] {
    contour.contourF32Canvas(xs.data() + (f++ % 64) * 63, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  };
  // Yardstick: clearing the same canvas.
  const auto clear = [&] {
    std::memset(out.data(), 0, out.size() * sizeof(float));
    benchmark::ClobberMemory();
  };
  const zo::bench::Sides sides = zo::bench::inTurn(state, kOneThread, draw, clear);
  state.counters["memset_us"] = sides.yardstick / static_cast<double>(state.iterations()) * 1e6;
  state.counters["x_memset"] = sides.ratio();
}

void BM_CorpusIdentification(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Near the canvas edge, where the three corpus geometries tell apart.
  const auto xs = frames(n, -0.9f);
  const auto base = zo::tessera::UnifiedPi::fromManifestJson(kManifest, kCanvas);
  double canon[2];
  auto v2 = base;
  v2.padX = 0.10f;
  v2.down = 0.074f;
  v2.canonicalCentroid(xs.data(), n, &canon[0], &canon[1]);
  // Yardstick: one whole-canvas pi mask per frame, measured over the first 25
  // frames and scaled (it is linear in the frames).
  std::vector<uint8_t> mask(kCanvas * kCanvas);
  const int sample = n < 25 ? n : 25;
  const auto masks = [&] {
    for (int f = 0; f < sample; ++f) {
      base.piU8(xs.data() + static_cast<size_t>(f) * 63, mask.data());
      benchmark::DoNotOptimize(mask.data());
    }
  };
  std::string name;
  double identifySeconds = 0, naiveSeconds = 0;
  for (auto _ : state) {
    const double t = kOneThread.time([&] {
      auto found = zo::tessera::UnifiedPi::corpusFromManifestJson(kManifest, kCanvas, xs.data(), n, canon, &name);
      benchmark::DoNotOptimize(found.padX);
    });
    identifySeconds += t;
    naiveSeconds += kOneThread.time(masks) * n / sample;
    state.SetIterationTime(t);
  }
  state.counters["frames"] = n;
  state.counters["piU8_pass_ms"] = naiveSeconds / static_cast<double>(state.iterations()) * 1e3;
  state.counters["x_piU8_pass"] = identifySeconds / naiveSeconds;
}

}  // namespace

BENCHMARK(BM_ContourF32Canvas)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorpusIdentification)->Arg(250)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
