// Running a benchmark body on the calling thread alone.
#pragma once

#include <cstddef>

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

}  // namespace zo::bench
