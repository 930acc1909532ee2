// The prefetch of a split-off source cone: a ring of two prepared boundaries, the
// thread that fills one of them a source frame ahead, and the predictor of the
// host's walk through the source frames that says which frame to prepare.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zo {

// Guesses the next source frame from the last two: a step of +1 or -1 is kept, any
// other jump keeps the step before it; the walk reflects at the ends until a wrap
// from the last frame to 0 has been seen, and wraps for good after that.
struct SourcePredictor {
  int predLast = -1;
  int predStep = 1;
  bool predWrap = false;

  // The frame expected after cur among n frames (cur itself when n < 2).
  int next(int cur, int n);
};

// Slots are indices 0 and 1; what a slot holds (the boundary tensor) belongs to the
// caller, which fills it in `prepare(si, slot)`. Preparations of posted frames run
// on the ring's thread, misses on the caller's, never two at once.
class SourceConeRing {
 public:
  static constexpr int kSlots = 2;
  // Fills the slot with source frame si's boundary; a std::exception is a failure.
  using Prepare = std::function<void(int si, int slot)>;

  // Starts the prefetch thread, which waits for the first post.
  explicit SourceConeRing(Prepare prepare);
  // Stops and joins the thread; a preparation in progress finishes first.
  ~SourceConeRing();
  SourceConeRing(const SourceConeRing&) = delete;
  SourceConeRing& operator=(const SourceConeRing&) = delete;

  // The slot holding si's boundary, prepared here when no slot holds it and nothing
  // is being prepared; that slot is the one in use until the next acquire. After a
  // failed preparation (here or on the thread) every call throws.
  int acquire(int si);
  // Asks the thread to prepare `next` into the slot not in use, unless a request is
  // pending, a preparation failed or a slot holds `next` already.
  void post(int next);
  // One render of the split cone: acquires si's slot and hands it to `fill`, posts
  // the frame the predictor expects next, then calls `run`, so that the next frame's
  // preparation overlaps the director's run.
  void render(int si, int frames, SourcePredictor& predictor, const std::function<void(int slot)>& fill,
              const std::function<void()>& run);
  // The frame a posted request is for until its preparation has finished; -1 when
  // none is pending.
  int pending();

 private:
  void runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock);
  void loop();

  Prepare prepare_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<int, kSlots> srcIdx_{-1, -1};  // -1: empty, or being filled
  int pendingSrc_ = -1;
  int pendingSlot_ = -1;
  int inUse_ = -1;
  bool stop_ = false;
  std::string prepError_;  // the first failure, kept for good
  std::thread prefetchThread_;  // last: starts once every field above is built
};

}  // namespace zo
