// Fork/join cost: a parallel range of one empty part per worker against an OpenMP
// parallel for over the same thread count. Counter "x_openmp": pool time / OpenMP
// time, both measured in each iteration. The pool's workers block on a condition
// variable; OpenMP spins by default, so OMP_WAIT_POLICY=passive gives the
// like-for-like yardstick.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <functional>

#include "zo/zo_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_parallelRangeEmpty(benchmark::State& state) {
  const int threads = zo::pool::threads();
  const size_t n = static_cast<size_t>(threads);
  const std::function<void(size_t, size_t)> job = [&](size_t b, size_t) { benchmark::DoNotOptimize(b); };
  zo::pool::parallelRange(n, 1, job);  // builds the pool outside the timing
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < threads; ++i) benchmark::DoNotOptimize(i);
  double poolSeconds = 0, ompSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    zo::pool::parallelRange(n, 1, job);
    const auto t1 = Clock::now();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < threads; ++i) benchmark::DoNotOptimize(i);
    const auto t2 = Clock::now();
    const double p = std::chrono::duration<double>(t1 - t0).count();
    poolSeconds += p;
    ompSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(p);
  }
  state.counters["threads"] = threads;
  state.counters["x_openmp"] = ompSeconds > 0 ? poolSeconds / ompSeconds : 0;
}

}  // namespace

BENCHMARK(BM_parallelRangeEmpty)->UseManualTime();

BENCHMARK_MAIN();
