// A frame source whose bytes encode the frame index, with counters, gates that hold
// the producer inside a call, injected delays, failures and an early end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "zo/zo_driver.hpp"

namespace zo::test {

inline uint8_t fakeByte(int frame, size_t k) { return static_cast<uint8_t>(frame * 31 + k * 7 + 1); }

// True when buf holds exactly the bytes the fake source writes for frame.
inline bool holdsFrame(const uint8_t* buf, size_t bytes, int frame) {
  for (size_t k = 0; k < bytes; ++k) {
    if (buf[k] != fakeByte(frame, k)) return false;
  }
  return true;
}

// A one-shot gate: the thread that arrives waits until the test opens it.
class Gate {
 public:
  void arm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
    open_ = false;
    entered_ = false;
  }
  void passIfArmed() {
    std::unique_lock<std::mutex> l(mu_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, open_ = false, entered_ = false;
};

struct FakeControl {
  std::atomic<int> nexts{0}, rewinds{0}, seeks{0};
  std::atomic<int> delayMicros{0};
  std::atomic<int> throwAtFrame{-1};  // next() of this frame throws
  std::atomic<int> endAfter{-1};      // the member holds only this many frames
  std::atomic<bool> throwOnSeek{false};
  std::atomic<int> gateFrame{-1};     // next() of this frame writes, then waits at nextGate
  std::string faultTag;               // put before the fault texts, as a real source tags its own; set before use
  Gate nextGate, seekGate;            // seekGate: armed, the next seek() waits in it
};

class FakeSource : public driver::Source {
 public:
  FakeSource(std::shared_ptr<FakeControl> c, int nt, int w = 4, int h = 2)
      : c_(std::move(c)), nt_(nt), w_(w), h_(h) {}
  int NT() const override { return nt_; }
  int W() const override { return w_; }
  int H() const override { return h_; }
  bool next(uint8_t* dst) override {
    c_->nexts++;
    if (c_->endAfter >= 0 && pos_ >= c_->endAfter) return false;
    if (pos_ == c_->throwAtFrame) throw std::runtime_error(c_->faultTag + "fake decode fault at frame " + std::to_string(pos_));
    if (int d = c_->delayMicros.load()) std::this_thread::sleep_for(std::chrono::microseconds(d));
    for (size_t k = 0; k < frameBytes(); ++k) dst[k] = fakeByte(pos_, k);
    if (pos_ == c_->gateFrame) c_->nextGate.passIfArmed();
    ++pos_;
    return true;
  }
  void rewind() override {
    c_->rewinds++;
    pos_ = 0;
  }
  void seek(int i) override {
    c_->seeks++;
    c_->seekGate.passIfArmed();
    if (c_->throwOnSeek) throw std::runtime_error(c_->faultTag + "fake seek fault");
    pos_ = i;
  }
  std::string name() const override { return "fake"; }
  size_t residentBytes() const override { return 1000; }

 private:
  std::shared_ptr<FakeControl> c_;
  int nt_, w_, h_;
  int pos_ = 0;
};

}  // namespace zo::test
