// The motion-source call shape: how the utterance session drives an audio-to-motion
// engine (the a2x engine or the motion pipeline) without knowing which one it is.
//
// Calling order, one thread at a time per handle:
//   create(dir, threads, ep)            on the session's loader thread; null: read lastError()
//   setEager(h, v)                      right after creation and whenever the setting changes
//   per utterance: reset(h, start, dir, mode), then push(h, samples, n) as audio
//   arrives (any chunk size), finish(h) once no more audio comes;
//   avail(h) -> frames ready; pull(h, idx, xs, xd, max) -> k <= max frames, frame j
//   of the call giving idx[j] (driver frame), xs[63j ..] (source keypoints) and
//   xd[63j ..] (driven keypoints); frames come in order, each once;
//   total(h) -> -1 while audio may come, then the utterance's frame count: the
//   utterance is drained when that many frames have been pulled;
//   avail and pull leave lastError() empty when they succeed and its text when
//   they fail; the count they answer then still holds: the frames a failed avail
//   had ready before the failure, the frames a failed pull wrote;
//   destroy(h) when the session ends (null accepted).
#pragma once

#include <cstdint>
#include <utility>

namespace zo {

// One engine family's entry points over an untyped handle. Each family defines one
// table of these (captureless lambdas over its exported functions).
struct MotionSourceOps {
  const char* family;  // "zo_a2x", "zo_motion": the prefix of its functions
  // ep: the execution-provider text; a family that takes none ignores it.
  void* (*create)(const char* dir, int32_t threads, const char* ep);
  void (*setEager)(void* h, int32_t value);
  void (*reset)(void* h, int32_t start, int32_t dir, int32_t mode);
  int32_t (*push)(void* h, const float* samples, int32_t n);
  void (*finish)(void* h);
  int32_t (*avail)(void* h);
  int32_t (*pull)(void* h, int32_t* idx, float* xs, float* xd, int32_t max);
  int32_t (*total)(void* h);
  const char* (*lastError)();  // the calling thread's last failure of the family
  void (*destroy)(void* h);
};

// The a2x engine's table (zo_a2x_*).
const MotionSourceOps& a2xMotionSource();
// The motion pipeline's table (zo_motion_*).
const MotionSourceOps& motionMotionSource();

// An owned handle of one family: destroyed with it, movable, not copyable.
class MotionSource {
 public:
  MotionSource() = default;
  // Creates an engine; on failure the source is empty (check with bool) and
  // ops.lastError() holds the reason on this thread.
  MotionSource(const MotionSourceOps& ops, const char* dir, int32_t threads, const char* ep)
      : ops_(&ops), h_(ops.create(dir, threads, ep)) {}
  ~MotionSource() { release(); }
  MotionSource(MotionSource&& o) noexcept : ops_(o.ops_), h_(std::exchange(o.h_, nullptr)) {}
  MotionSource& operator=(MotionSource&& o) noexcept {
    if (this != &o) {
      release();
      ops_ = o.ops_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  MotionSource(const MotionSource&) = delete;
  MotionSource& operator=(const MotionSource&) = delete;

  explicit operator bool() const { return h_ != nullptr; }
  const MotionSourceOps& ops() const { return *ops_; }

  // The calls below need a live engine (bool true).
  void setEager(int32_t v) { ops_->setEager(h_, v); }
  void reset(int32_t start, int32_t dir, int32_t mode) { ops_->reset(h_, start, dir, mode); }
  int32_t push(const float* samples, int32_t n) { return ops_->push(h_, samples, n); }
  void finish() { ops_->finish(h_); }
  int32_t avail() { return ops_->avail(h_); }
  int32_t pull(int32_t* idx, float* xs, float* xd, int32_t max) { return ops_->pull(h_, idx, xs, xd, max); }
  int32_t total() { return ops_->total(h_); }
  const char* lastError() const { return ops_->lastError(); }

 private:
  void release() {
    if (h_) ops_->destroy(h_);
    h_ = nullptr;
  }
  const MotionSourceOps* ops_ = nullptr;
  void* h_ = nullptr;
};

}  // namespace zo
