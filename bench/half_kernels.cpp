// The binary16 kernels against memcpy of their input bytes, timed side by side in
// each iteration by the thread's processor time (one thread). Counter "x_memcpy":
// kernel time / memcpy time (1.0 = as fast as copying the input).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_timing.h"
#include "zo/zo_simd.hpp"

namespace {

constexpr size_t kSmall = 64 * 1024;        // fits in L2
constexpr size_t kLarge = 16 * 1024 * 1024;  // well past L2, streams from L3/memory

// Runs kernel() and a memcpy of `bytes` input bytes in turn each iteration; the
// iteration time is the kernel's, the memcpy total gives the ratio.
template <class Kernel>
void againstMemcpy(benchmark::State& state, const void* input, size_t bytes, Kernel kernel) {
  std::vector<unsigned char> copy(bytes);
  const auto run = [&] {
    kernel();
    benchmark::ClobberMemory();
  };
  const auto copied = [&] {
    std::memcpy(copy.data(), input, bytes);
    benchmark::ClobberMemory();
  };
  const zo::bench::Sides sides = zo::bench::inTurn(state, zo::bench::RowClock(1), run, copied);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["x_memcpy"] = sides.ratio();
}

std::vector<float> randomFloats(size_t n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-70000.0f, 70000.0f);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

void BM_f32ToF16(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const size_t n = bytes / sizeof(float);
  const std::vector<float> src = randomFloats(n);
  std::vector<uint16_t> dst(n);
  againstMemcpy(state, src.data(), bytes, [&] { zo::simd::f32ToF16(src.data(), dst.data(), n); });
}

void BM_f16ToF32(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const size_t n = bytes / sizeof(uint16_t);
  std::vector<uint16_t> src(n);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<float> dst(n);
  againstMemcpy(state, src.data(), bytes, [&] { zo::simd::f16ToF32(src.data(), dst.data(), n); });
}

void BM_rgb8ToPlanarF16(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0)) / 3;
  const size_t bytes = count * 3;
  std::vector<uint8_t> rgb(bytes);
  for (size_t i = 0; i < bytes; ++i) rgb[i] = static_cast<uint8_t>(i * 31u);
  std::vector<uint16_t> dst(count * 3);
  againstMemcpy(state, rgb.data(), bytes, [&] { zo::simd::rgb8ToPlanarF16(rgb.data(), dst.data(), count, count); });
}

}  // namespace

BENCHMARK(BM_f32ToF16)->Arg(kSmall)->Arg(kLarge)->UseManualTime();
BENCHMARK(BM_f16ToF32)->Arg(kSmall)->Arg(kLarge)->UseManualTime();
BENCHMARK(BM_rgb8ToPlanarF16)->Arg(kSmall)->Arg(kLarge)->UseManualTime();

BENCHMARK_MAIN();
