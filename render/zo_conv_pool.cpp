/*
 * Runs indexed tasks on a fixed set of threads. dispatch publishes the job under the mutex, raises
 * the generation to wake the sleepers, works as worker 0 itself, then waits until each pool thread
 * has reported. Workers draw indices from one atomic counter.
 */
#include "render/zo_conv_pool.h"

#include <utility>

namespace zo::conv {

Pool::Pool(int threads) : threadCount_(threads < 1 ? 1 : threads) {
  try {
    workers_.reserve(static_cast<size_t>(threadCount_ - 1));
    for (int w = 1; w < threadCount_; ++w) workers_.emplace_back([this, w] { serve(w); });
  } catch (...) {
    // The destructor does not run after a throwing constructor, and destroying a joinable
    // std::thread would terminate the process.
    shutdown();
    throw;
  }
}

Pool::~Pool() { shutdown(); }

void Pool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, or a worker between its test and its sleep could miss the wake-up.
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void Pool::runTasks(int worker) {
  // job_ and count_ were published under the mutex before this worker saw the
  // generation change, and stay until every worker has reported.
  const Task& task = *job_;
  const int count = count_;
  for (int i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    try {
      task(i, worker);
    } catch (...) {
      // A throwing task would end a pool thread with std::terminate; carry it back.
      next_.store(count, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

void Pool::serve(int worker) {
  uint64_t served = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing generations ignores spurious wake-ups and still catches a dispatch made before
      // this thread first locked.
      work_.wait(lock, [&] { return stop_ || generation_ != served; });
      if (stop_) return;
      served = generation_;
    }
    runTasks(worker);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--remaining_ == 0) done_.notify_all();
  }
}

void Pool::dispatch(int count, const Task& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &task;
    next_.store(0, std::memory_order_relaxed);
    count_ = count;
    ++generation_;
    // Even a thread that gets no index must report, because task is the caller's object and may
    // die once dispatch returns.
    remaining_ = threadCount_ - 1;
    failure_ = nullptr;
  }
  work_.notify_all();
  runTasks(0);
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return remaining_ == 0; });
    job_ = nullptr;
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zo::conv
