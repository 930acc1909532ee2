// The motion pipeline's and the fca model's own arithmetic, each beside a yardstick
// timed in the same iteration, on one thread, by its processor time:
//   - the front end's 512-point FFT against libavutil's av_tx float FFT of the same
//     size (counter x_av_tx = ours / av_tx, per transform);
//   - the fca gate's thresholds over T = 1500 and 15000 frames (1 and 10 minutes)
//     against the sort of every prefix that the gate is defined by (counter
//     x_sorted = ours / sorted; ms_sorted shows the yardstick's T^2 log T growth);
//   - the final pose smoothing of a 10-minute utterance (15000 records) against a
//     memcpy of its records (counter x_memcpy = smoothing / memcpy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include "audio/zo_fca_gate.h"
#include "audio/zo_motion_engine.h"
#include "audio/zo_motion_logmel.h"
#include "bench/bench_timing.h"

namespace {

const zo::bench::RowClock kOneThread(1);

void BM_Fft512(benchmark::State& state) {
  constexpr int N = zo::motion::kNfft;
  constexpr int kBatch = 21;  // the spectral frames of one block
  std::vector<float> twiddle(N);
  zo::motion::fillTwiddle(twiddle.data());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> input(N);
  for (float& v : input) v = u(rng);
  std::vector<float> re(N), im(N);
  AVTXContext* tx = nullptr;
  av_tx_fn fn = nullptr;
  const float scale = 1.0f;
  if (av_tx_init(&tx, &fn, AV_TX_FLOAT_FFT, 0, N, &scale, 0) < 0) {
    state.SkipWithError("av_tx_init failed");
    return;
  }
  // av_tx's SIMD transforms want aligned buffers.
  auto* in = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * N));
  auto* out = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * N));
  const auto oursBatch = [&] {
    for (int b = 0; b < kBatch; ++b) {
      std::copy(input.begin(), input.end(), re.begin());
      std::fill(im.begin(), im.end(), 0.0f);
      zo::motion::fft512(re.data(), im.data(), twiddle.data());
      benchmark::DoNotOptimize(re.data());
    }
  };
  const auto theirBatch = [&] {
    for (int b = 0; b < kBatch; ++b) {
      for (int i = 0; i < N; ++i) in[i] = {input[static_cast<size_t>(i)], 0.0f};
      fn(tx, out, in, sizeof(AVComplexFloat));
      benchmark::DoNotOptimize(out);
    }
  };
  const zo::bench::Sides sides = zo::bench::inTurn(state, kOneThread, oursBatch, theirBatch);
  av_tx_uninit(&tx);
  av_free(in);
  av_free(out);
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["us_per_fft"] = 1e6 * sides.ours / n;
  state.counters["us_av_tx"] = 1e6 * sides.yardstick / n;
  state.counters["x_av_tx"] = sides.ratio();
}

// The definition the gate follows: a sorted copy of norm[0 .. t] at every frame.
double sortedThresholds(const std::vector<float>& norms) {
  double sink = 0;
  std::vector<float> s;
  for (size_t t = 0; t < norms.size(); ++t) {
    if (t <= 6) continue;
    s.assign(norms.begin(), norms.begin() + static_cast<std::ptrdiff_t>(t + 1));
    std::sort(s.begin(), s.end());
    const double q = 0.2 * static_cast<double>(t);
    const auto lo = static_cast<size_t>(std::floor(q)), hi = static_cast<size_t>(std::ceil(q));
    sink += s[lo] + (s[hi] - s[lo]) * (q - static_cast<double>(lo));
  }
  return sink;
}

void BM_FcaGate(benchmark::State& state) {
  const size_t T = static_cast<size_t>(state.range(0));
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(10, 30);
  std::vector<float> norms(T);
  for (float& v : norms) v = u(rng);
  double ours = 0, sorted = 0;
  for (auto _ : state) {
    const double o = kOneThread.time([&] {
      zo::fca::RunningQuantile gate;
      double sink = 0;
      for (float v : norms) sink += gate.push(v);
      benchmark::DoNotOptimize(sink);
    });
    sorted += kOneThread.time([&] { benchmark::DoNotOptimize(sortedThresholds(norms)); });
    ours += o;
    state.SetIterationTime(o);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["ms"] = 1e3 * ours / it;
  state.counters["ms_sorted"] = 1e3 * sorted / it;
  state.counters["x_sorted"] = sorted > 0 ? ours / sorted : 0;
}

void BM_Smooth10Minutes(benchmark::State& state) {
  constexpr int32_t kRows = 25 * 600;
  const size_t n = static_cast<size_t>(kRows) * zo::motion::kRecord;
  std::vector<float> records(n), work(n), copy(n);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float& v : records) v = u(rng);
  double smooth = 0, memcpyTime = 0;
  for (auto _ : state) {
    std::copy(records.begin(), records.end(), work.begin());
    const double s = kOneThread.time([&] {
      zo::motion::smoothPose(work.data(), kRows, 0, kRows);
      benchmark::DoNotOptimize(work.data());
    });
    memcpyTime += kOneThread.time([&] {
      std::memcpy(copy.data(), records.data(), n * sizeof(float));
      benchmark::DoNotOptimize(copy.data());
    });
    smooth += s;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(float)));
  state.counters["x_memcpy"] = memcpyTime > 0 ? smooth / memcpyTime : 0;
}

}  // namespace

BENCHMARK(BM_Fft512)->UseManualTime();
// The yardstick at 15000 frames sorts for seconds: one iteration says enough.
BENCHMARK(BM_FcaGate)->Arg(1500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FcaGate)->Arg(15000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Smooth10Minutes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
