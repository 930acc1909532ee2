// Running a benchmark body on the calling thread alone.
#pragma once

#include <cstddef>

#include "bench/bench_timing.h"
#include "zo/zo_pool.hpp"

namespace zo::bench {

// Runs fn on the calling thread alone: inside a pool part, the library's own
// parallel ranges run inline.
template <class Fn>
void onOneThread(Fn&& fn) {
  zo::pool::parallelRange(2, 1, [&](size_t begin, size_t) {
    if (begin == 0) fn();
  });
}

// Runs fn on the calling thread alone when `one`, else as it is: the library's
// parallel ranges on the pool.
template <class Fn>
void onOneThreadIf(bool one, Fn&& fn) {
  if (one) onOneThread(fn);
  else fn();
}

// Seconds fn takes on the row's clock: on the calling thread alone when the row has
// one thread (timed inside the pool part, so the fork and join are not counted).
template <class Fn>
double timeOnRow(const RowClock& clock, Fn&& fn) {
  double t = 0;
  onOneThreadIf(clock.oneThread(), [&] { t = clock.time(fn); });
  return t;
}

}  // namespace zo::bench
