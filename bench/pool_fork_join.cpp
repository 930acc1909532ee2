// Fork/join cost: a parallel range of one empty part per worker against an OpenMP
// parallel for over the same thread count. Counter "x_openmp": pool time / OpenMP
// time, both measured in each iteration by the wall clock. The pool's workers block
// on a condition variable; OpenMP spins by default, so OMP_WAIT_POLICY=passive gives
// the like-for-like yardstick.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <functional>

#include "bench/bench_timing.h"
#include "zo/zo_pool.hpp"

namespace {

void BM_parallelRangeEmpty(benchmark::State& state) {
  const int threads = zo::pool::threads();
  const size_t n = static_cast<size_t>(threads);
  const std::function<void(size_t, size_t)> job = [&](size_t b, size_t) { benchmark::DoNotOptimize(b); };
  zo::pool::parallelRange(n, 1, job);  // builds the pool outside the timing
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < threads; ++i) benchmark::DoNotOptimize(i);
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(threads), [&] { zo::pool::parallelRange(n, 1, job); },
      [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int i = 0; i < threads; ++i) benchmark::DoNotOptimize(i);
      });
  state.counters["threads"] = threads;
  state.counters["x_openmp"] = sides.ratio();
}

}  // namespace

BENCHMARK(BM_parallelRangeEmpty)->UseManualTime();

BENCHMARK_MAIN();
