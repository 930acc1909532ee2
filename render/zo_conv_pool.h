// The native engine's own worker pool: the thread that dispatches is worker 0, and
// threads - 1 pool threads sleep between stages. A stage is a task count and one
// task function; indices are handed out one at a time to whichever worker asks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zo::conv {

class Pool {
 public:
  using Task = std::function<void(int task, int worker)>;

  // Starts threads - 1 pool threads (threads >= 1), numbered 1 .. threads - 1. If a
  // thread cannot be started, those already running are joined and the failure
  // is thrown.
  explicit Pool(int threads);
  // Stops, wakes and joins the pool threads in order. No dispatch may be running.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs task(i, w) once for every i in 0 .. count - 1, on some worker w, and returns
  // when all have run. One dispatch at a time. When a task throws, no further task
  // of the stage starts, and the first exception is rethrown here once every worker
  // has stopped.
  void dispatch(int count, const Task& task);

  int threads() const { return threadCount_; }

 private:
  void serve(int worker);
  void runTasks(int worker);
  void shutdown();

  int threadCount_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const Task* job_ = nullptr;
  std::atomic<int> next_{0};
  int count_ = 0;
  int remaining_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;  // the stage's first failure, under mutex_
};

}  // namespace zo::conv
