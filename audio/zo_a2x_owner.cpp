// The audio owner thread: with CUDA requested, every creation and run of a shared
// encoder happens on this one thread, one caller's task at a time.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "audio/zo_a2x_shared.h"

namespace zo::a2x {
namespace {

thread_local bool t_zo_a2x_on_owner = false;

// The owner's mailbox: one posted task at a time and its done flag.
struct Owner {
  std::mutex mtx;
  std::condition_variable cv;
  const std::function<void()>* task = nullptr;
  bool done = false;

  void serve() {
    t_zo_a2x_on_owner = true;
    std::unique_lock<std::mutex> lock(mtx);
    for (;;) {
      cv.wait(lock, [&] { return task != nullptr; });
      const std::function<void()>* current = task;
      lock.unlock();
      (*current)();  // the posted wrapper catches everything
      lock.lock();
      task = nullptr;
      done = true;
      cv.notify_all();
    }
  }
};

// Built once and never destroyed: the detached thread waits on it until the process
// ends, past every static destructor.
Owner& owner() {
  static Owner* o = [] {
    auto* made = new Owner;
    std::thread([made] { made->serve(); }).detach();
    return made;
  }();
  return *o;
}

std::mutex& one_at_a_time() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

bool cudaRequested() {
  const char* v = std::getenv("ZO_A2X_CUDA");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void zo_a2x_on_owner_thread(const std::function<void()>& task) {
  if (!cudaRequested() || t_zo_a2x_on_owner) {
    task();
    return;
  }
  Owner& o = owner();
  std::lock_guard<std::mutex> turn(one_at_a_time());
  std::exception_ptr failure;
  const std::function<void()> wrapper = [&] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  {
    std::unique_lock<std::mutex> lock(o.mtx);
    o.task = &wrapper;
    o.done = false;
    o.cv.notify_all();
    o.cv.wait(lock, [&] { return o.done; });
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zo::a2x
