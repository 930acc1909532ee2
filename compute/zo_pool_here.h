// How many threads a parallel range started on this thread would run on: for a
// caller whose best way of working depends on it (and which keeps what it learnt
// per thread count).
#pragma once

namespace zo::pool {

// 1 inside this thread's own part of a parallel range (a range started there runs
// inline), threads() elsewhere, a worker's part included (it builds that worker a
// pool of its own).
int threadsHere();

}  // namespace zo::pool
