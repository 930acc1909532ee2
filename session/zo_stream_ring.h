// The crop ring of one stream run: the producer renders into it, the calling thread
// pastes out of it. Crop j lives in slot j mod 4; at most 4 crops wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zo::stream {

class CropRing {
 public:
  static constexpr int kSlots = 4;

  explicit CropRing(size_t cropFloats);

  // Producer: waits for a free slot and copies the crop in. False, copying
  // nothing, once the run has failed.
  bool put(const float* crop);
  // Producer: no more crops come (all rendered, or the producer stopped).
  void finish();

  // Consumer: waits for the next crop and returns its slot, which stays the
  // consumer's until release(); null when the run failed or every crop was taken.
  const float* take();
  // Consumer: frees the slot take() returned, so the producer may refill it.
  void release();

  // Either side: the run fails with this cause (the first one is kept); both
  // sides wake, so neither waits forever for the other.
  void fail(const std::string& cause);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The first cause; read once both sides are done.
  const std::string& cause() const { return cause_; }

 private:
  size_t cropFloats_;
  std::vector<float> slots_;
  uint64_t produced_ = 0, consumed_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::string cause_;
  std::mutex mutex_;
  std::condition_variable cropReady_, spaceFree_;
};

}  // namespace zo::stream
