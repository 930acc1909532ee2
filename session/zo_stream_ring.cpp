/*
 * Passes crops from one producer thread to one consumer under a single mutex, with one condition
 * variable for each direction. Two running counts hold the state: with produced_ 6 and consumed_ 2
 * the ring is full and put() waits. take() does not advance consumed_, so a slot being read still
 * counts as occupied until release().
 */
#include "session/zo_stream_ring.h"

#include <algorithm>

namespace zo::stream {

CropRing::CropRing(size_t cropFloats) : cropFloats_(cropFloats), slots_(cropFloats * kSlots) {}

bool CropRing::put(const float* crop) {
  std::unique_lock<std::mutex> lock(mutex_);
  spaceFree_.wait(lock, [this] { return failed() || produced_ - consumed_ < kSlots; });
  if (failed()) return false;
  // The slot is free, and only this thread writes free slots: copy outside the lock.
  float* slot = slots_.data() + (produced_ % kSlots) * cropFloats_;
  lock.unlock();
  std::copy_n(crop, cropFloats_, slot);
  lock.lock();
  produced_ += 1;
  cropReady_.notify_one();
  return true;
}

void CropRing::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cropReady_.notify_one();
}

const float* CropRing::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  cropReady_.wait(lock, [this] { return failed() || done_ || produced_ > consumed_; });
  // Crops queued before finish() are still handed out, while a failure discards them.
  if (failed() || consumed_ >= produced_) return nullptr;
  return slots_.data() + (consumed_ % kSlots) * cropFloats_;
}

void CropRing::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    consumed_ += 1;
  }
  spaceFree_.notify_one();
}

void CropRing::fail(const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed()) cause_ = cause;
    failed_.store(true, std::memory_order_release);
  }
  cropReady_.notify_all();
  spaceFree_.notify_all();
}

}  // namespace zo::stream
