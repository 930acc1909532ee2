// Per-thread worker pools behind zo::pool::parallelRange. Each calling thread owns
// its pool; a generation counter under one mutex publishes each call to the workers.
#include "zo/zo_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/zo_pool_count.h"
#include "compute/zo_pool_here.h"

namespace zo::pool {
namespace {

using Job = std::function<void(size_t, size_t)>;

// True while this thread is inside a parallel range it dispatched to its own pool.
thread_local bool g_inRegion = false;

size_t chunkOf(size_t n, int parts) { return (n + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts); }

class Pool {
 public:
  explicit Pool(int threadCount) : threadCount_(threadCount) {
    workers_.reserve(static_cast<size_t>(threadCount_ - 1));
    try {
      for (int i = 1; i < threadCount_; ++i) workers_.emplace_back([this, i] { serve(i); });
    } catch (...) {
      shutdown();  // a worker could not start: stop the ones that did, then report
      throw;
    }
  }
  ~Pool() { shutdown(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one call across the caller (part 0) and every worker; returns once all
  // workers have reported, rethrowing the first exception any part threw.
  void run(size_t n, int parts, const Job& fn) {
    struct RegionGuard {
      RegionGuard() { g_inRegion = true; }
      ~RegionGuard() { g_inRegion = false; }
    } region;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &fn;
      n_ = n;
      parts_ = parts;
      remaining_ = static_cast<int>(workers_.size());
      ++generation_;
    }
    work_.notify_all();
    try {
      fn(0, std::min(chunkOf(n, parts), n));
    } catch (...) {
      recordError(std::current_exception());
    }
    std::exception_ptr error;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return remaining_ == 0; });
      job_ = nullptr;
      error.swap(error_);
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  void recordError(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(e);
  }

  void serve(int index) {
    uint64_t served = 0;
    for (;;) {
      uint64_t generation;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return generation_ != served; });
        generation = generation_;
        if (stop_) return;
      }
      // The caller changes none of these until every worker has reported.
      const int parts = parts_;
      const size_t n = n_;
      const Job* job = job_;
      std::exception_ptr error;
      if (index < parts) {
        const size_t chunk = chunkOf(n, parts);
        const size_t begin = static_cast<size_t>(index) * chunk;
        if (begin < n) {
          try {
            (*job)(begin, std::min(begin + chunk, n));
          } catch (...) {
            error = std::current_exception();
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error && !error_) error_ = std::move(error);
        if (--remaining_ == 0) done_.notify_all();
      }
      served = generation;
    }
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      ++generation_;
    }
    work_.notify_all();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }

  const int threadCount_;
  std::vector<std::thread> workers_;  // worker i serves part i (1 <= i < threadCount_)
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const Job* job_ = nullptr;
  size_t n_ = 0;
  int parts_ = 1;
  int remaining_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;  // first exception of the current call
};

// Built on the thread's first call that splits; destroyed (workers joined) when the
// thread exits.
thread_local std::unique_ptr<Pool> t_pool;

}  // namespace

int threads() {
  static const int count = detail::resolveThreadCount(std::getenv("ZO_CORE_THREADS"), std::getenv("ZO_PASTE_THREADS"),
                                                      std::thread::hardware_concurrency());
  return count;
}

bool available() { return true; }

int threadsHere() { return g_inRegion ? 1 : threads(); }

int parts(size_t n, size_t minChunk) {
  const int t = threads();
  if (t <= 1) return 1;
  const size_t q = n / std::max<size_t>(minChunk, 1);
  if (q <= 1) return 1;
  return static_cast<int>(std::min<size_t>(q, static_cast<size_t>(t)));
}

void parallelRange(size_t n, size_t minChunk, const Job& fn) {
  if (g_inRegion) {  // nested inside this thread's own part: run inline
    fn(0, n);
    return;
  }
  const int p = parts(n, minChunk);
  if (p < 2) {
    fn(0, n);
    return;
  }
  if (!t_pool) t_pool = std::make_unique<Pool>(threads());
  t_pool->run(n, p, fn);
}

}  // namespace zo::pool
