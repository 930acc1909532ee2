// The library's parallel-for: a range of items cut into contiguous parts that run at
// once on a small pool of worker threads owned by the calling thread.
#ifndef ZO_ZO_POOL_HPP
#define ZO_ZO_POOL_HPP

#include <cstddef>
#include <functional>

#include "zo/zo_export.h"

namespace zo::pool {

// Worker count of every pool (at least 1): ZO_CORE_THREADS, else ZO_PASTE_THREADS,
// else 4, capped at the hardware threads. Read once per process.
ZO_API int threads();

// Always true: the pool needs nothing the platform may lack.
ZO_API bool available();

// How many parts parallelRange(n, minChunk, ...) splits into; size per-part scratch
// with it before calling parallelRange with the same arguments.
ZO_API int parts(size_t n, size_t minChunk);

// Runs fn(begin, end) over disjoint, contiguous, ascending parts covering [0, n),
// part 0 on the calling thread, and returns when every part is done. fn is borrowed
// and called concurrently. If parts throw, the first exception is rethrown here
// after all parts have finished. n = 0 calls fn(0, 0) once.
ZO_API void parallelRange(size_t n, size_t minChunk, const std::function<void(size_t, size_t)>& fn);

}  // namespace zo::pool

#endif  // ZO_ZO_POOL_HPP
