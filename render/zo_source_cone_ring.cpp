/*
 * Keeps the source cone's boundary ready ahead of the director, in a small ring of slots filled by
 * a prefetch thread. A render acquires its frame's slot, preparing it on the calling thread when
 * it is neither ready nor under way, then posts the predicted next frame and runs while the thread
 * fills another slot. One mutex guards the slot table, the pending request and the error text.
 * After a failed preparation, every later acquire throws.
 */
#include "render/zo_source_cone_ring.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace zo {

// Follows the last single step and bounces at the ends: with n = 10, frame 9 reached from 8
// predicts 8, and frame 0 reached from 1 predicts 1. Once 9 has been followed by 0, predWrap stays
// set and 9 reached from 8 predicts 0.
int SourcePredictor::next(int cur, int n) {
  if (n < 2) {
    predLast = cur;
    return cur;
  }
  const int prev = predLast;
  predLast = cur;
  if (prev >= 0) {
    const int d = cur - prev;
    if (d == 1 || d == -1) predStep = d;
    if (prev == n - 1 && cur == 0) predWrap = true;
  }
  const int guess = cur + predStep;
  if (predWrap) return ((guess % n) + n) % n;
  if (guess >= n) return n - 2;
  if (guess < 0) return 1;
  return guess;
}

// The thread may enter loop() before this constructor returns, so the members it uses must be
// declared ahead of prefetchThread_.
SourceConeRing::SourceConeRing(Prepare prepare) : prepare_(std::move(prepare)), prefetchThread_([this] { loop(); }) {}

SourceConeRing::~SourceConeRing() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  prefetchThread_.join();
}

int SourceConeRing::acquire(int si) {
  std::unique_lock<std::mutex> lock(mu_);
  // Gives up the previous render's slot, which may be overwritten from here on.
  inUse_ = -1;
  while (prepError_.empty()) {
    for (int k = 0; k < kSlots; ++k) {
      if (srcIdx_[k] == si) {
        inUse_ = k;
        return k;
      }
    }
    if (pendingSrc_ < 0) {
      int slot = -1;
      for (int k = 0; k < kSlots && slot < 0; ++k) {
        if (k != inUse_) slot = k;
      }
      if (slot < 0) throw std::runtime_error("Renderer: source-cone ring exhausted");
      srcIdx_[slot] = -1;
      runPrepL(si, slot, lock);
      continue;
    }
    cv_.wait(lock);  // the thread is preparing; its frame may be the one wanted
  }
  throw std::runtime_error("Renderer: the hoisted source cone failed in ORT — " + prepError_);
}

void SourceConeRing::post(int next) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A request made while another is pending is dropped, not queued; acquire prepares the frame
    // itself if it is needed.
    if (pendingSrc_ >= 0 || !prepError_.empty()) return;
    for (int k = 0; k < kSlots; ++k) {
      if (srcIdx_[k] == next) return;
    }
    // With two slots this is always the one the current render does not read.
    int slot = 0;
    while (slot == inUse_) ++slot;
    srcIdx_[slot] = -1;
    pendingSrc_ = next;
    pendingSlot_ = slot;
  }
  cv_.notify_one();
}

void SourceConeRing::render(int si, int frames, SourcePredictor& predictor, const std::function<void(int slot)>& fill,
                            const std::function<void()>& run) {
  fill(acquire(si));
  post(predictor.next(si, frames));
  run();
}

int SourceConeRing::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return pendingSrc_;
}

// Entered and left with the lock held, but prepare_ runs without it. The slot is listed under its
// frame only on success, so a half-written one is never found.
void SourceConeRing::runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::string failure;
  bool ok = false;
  try {
    prepare_(si, slot);
    ok = true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "a preparation failed without a message";
  }
  // An empty text would not keep the failure: every later acquire must see it.
  if (!ok && failure.empty()) failure = "a preparation failed without a message";
  lock.lock();
  if (ok) srcIdx_[slot] = si;
  else if (prepError_.empty()) prepError_ = failure;
}

void SourceConeRing::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop_) return;
    while (pendingSrc_ >= 0) {
      runPrepL(pendingSrc_, pendingSlot_, lock);
      // Left set during the preparation, which makes acquire wait and post decline rather than
      // reuse the slot being written.
      pendingSrc_ = -1;
      pendingSlot_ = -1;
      cv_.notify_all();
      if (stop_) return;
    }
    cv_.wait(lock);
  }
}

}  // namespace zo
