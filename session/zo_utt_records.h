// The records of the utterance session: frames as they travel from the scheduler
// to the output ring, the motion worker's request and reply, and the counters of
// the stage report.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "zo/zo.h"

namespace zo::utt {

inline constexpr int kKp = 3 * kHostKpRows;  // one keypoint frame: 21 rows of x, y, z
using Keypoints = std::array<float, kKp>;

inline constexpr uint64_t kRingSlots = 8;     // finished frames waiting for the host
inline constexpr int32_t kMotionFrames = 32;  // frames buffered from the engine, and one pull's most
inline constexpr size_t kPasteQueueMax = 8;   // the scheduler's paste jobs
inline constexpr size_t kStageQueueMax = 2;   // the teeth stage's paste jobs
// Crop buffers kept for reuse besides those on their way: a pipeline that keeps up
// needs one or two; what a queue that grew gives back beyond these is freed.
inline constexpr size_t kSpareCrops = 4;
inline constexpr std::chrono::milliseconds kSlice{2};  // every producer's wait for room or work

// Frame kinds of zo_utt_frame_info.
enum Kind : int32_t { kIdle = 0, kSpeech = 1, kRamp = 2 };
// Scheduler states of zo_utt_stats.
enum class State : int32_t { idle = 0, starting = 1, speaking = 2, ramping = 3 };

// Steady-clock milliseconds: the session's clock unless a test drives its own, and
// always the clock of its pacing.
double nowMs();

// What a frame is, from the scheduler's hand-off to its slot in the ring.
struct FrameTag {
  int32_t kind = kIdle;
  int32_t driverFrame = 0;
  int32_t onset = -1;       // speech: index within its utterance; else -1
  Keypoints kp{};           // driving keypoints; zeros for idle frames
  // First push of the frame's utterance. It travels with the frame, so the paste
  // thread never reads the scheduler's copy.
  double onsetPushMs = 0;
};

// Time of one speech frame: render plus hand-off, and the part spent waiting for
// queue room (stage A of the stage report).
struct FrameClock {
  double ms = 0;
  double waitMs = 0;
};

// One slot of the output ring.
struct OutputSlot {
  std::vector<uint8_t> rgb;  // W x H x 3, sized on first use
  uint64_t seq = 0;
  int32_t kind = kIdle;
  int32_t driverFrame = 0;
  int32_t onset = -1;
  Keypoints kp{};
  // A pull copies the frame out without the session mutex; until it is done no
  // producer reserves the slot.
  bool reading = false;
};

// The ring: 8 slots, counters that never wrap (slot = counter modulo 8). The counters
// move under the session mutex, through the three calls below.
struct OutputRing {
  std::array<OutputSlot, kRingSlots> slots;
  uint64_t read = 0;
  uint64_t write = 0;
  uint64_t seq = 0;
  // The frames waiting, mirrored for the host's calls that only look (a count, a pull
  // that finds nothing): a host polling an empty ring leaves the mutex to the producers.
  std::atomic<uint64_t> waiting{0};
  uint64_t fill() const { return write - read; }
  void published() {
    ++write;
    waiting.store(fill(), std::memory_order_release);
  }
  void taken() {
    ++read;
    waiting.store(fill(), std::memory_order_release);
  }
  void dropAll() {
    read = write;
    waiting.store(0, std::memory_order_release);
  }
  // A producer may reserve the next slot: fewer than 8 frames wait, and no pull is
  // still copying out the frame it held.
  bool reservable() const { return fill() < kRingSlots && !slots[write % kRingSlots].reading; }
};

// One queued paste.
struct PasteJob {
  std::vector<float> crop;  // crop x crop x 3 planar floats; empty for an idle job
  bool hasCrop = false;
  FrameTag tag;
  uint64_t generation = 0;
  double enqueuedMs = 0;
};

// Crop buffers of finished paste jobs, handed to later jobs: a crop a hand-off copies
// then lands in memory that is already mapped rather than in a fresh allocation
// whose pages fault in every frame. Under the session mutex.
class CropPool {
 public:
  // A buffer that came back, or an empty one.
  std::vector<float> take() {
    if (spare_.empty()) return {};
    std::vector<float> v = std::move(spare_.back());
    spare_.pop_back();
    return v;
  }
  void give(std::vector<float>&& crop) {
    if (crop.capacity() > 0 && spare_.size() < kSpareCrops) spare_.push_back(std::move(crop));
  }

 private:
  std::vector<std::vector<float>> spare_;
};

// Frames received from the engine and not yet rendered.
struct FrameBuffer {
  std::array<int32_t, kMotionFrames> idx{};
  std::vector<float> xs = std::vector<float>(static_cast<size_t>(kMotionFrames) * kKp);
  std::vector<float> xd = std::vector<float>(static_cast<size_t>(kMotionFrames) * kKp);
  int32_t read = 0;
  int32_t count = 0;
  int32_t buffered() const { return count - read; }
  void clear() { read = count = 0; }
};

// Audio the host pushed and the scheduler has not taken, cut where the host marked
// an end: its end call closes a segment, and a push that comes a silence time-out
// after the one before opens a new one. Under the session mutex.
struct PushedSegment {
  std::vector<float> samples;
  double firstPushMs = 0;     // the first push of the samples not yet taken
  bool afterSilence = false;  // its first push came a silence time-out after the push before
  bool ended = false;         // the host's end call follows it
};

// The scheduler's request to the motion worker.
struct MotionRequest {
  bool pending = false;
  void* handle = nullptr;
  std::vector<float> audio;
  bool reset = false;
  bool finish = false;
  int32_t start = 0;
  int32_t direction = 1;
  int32_t eager = 0;  // 0: unchanged
  int32_t room = 0;   // free entries of the frame buffer
  // -1 while the engine works. After it failed a call of this utterance: the frames
  // it had decoded before and still owes; the request only pulls those.
  int32_t owed = -1;
};

// The motion worker's reply: the frames pulled, in the frame buffer's layout.
struct MotionReply {
  bool done = false;
  int32_t pulled = 0;
  // The engine's available count minus pulled; after a failure, what it still owes.
  int32_t backlog = 0;
  int32_t total = -1;
  // The engine failed a call: beyond the backlog, no frame of this utterance comes.
  bool failed = false;
  FrameBuffer frames;
};

// Stage timing of the stage report (ZO_UTT_STAGE_REPORT).
struct StageCounters {
  double aTotal = 0;
  double aWait = 0;
  int64_t aCount = 0;
  double bTotal = 0;
  int64_t jobsB = 0;
  double cTotal = 0;
  int64_t jobsC = 0;
  double deliverTotal = 0;
  int64_t delivered = 0;
};
// The report's one line (without its newline); pipe: the teeth stage ran on its thread.
std::string stageReport(const StageCounters& c, bool pipe);

}  // namespace zo::utt
