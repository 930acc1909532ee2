// The driver cursor: a producer thread decodes ahead into a ring of
// lookAhead + history + 1 frame buffers; takers are served from the ring, and only
// a jump outside it costs a seek of the source.
#include "zo/zo_driver.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "base/zo_text.h"

namespace zo {

namespace driver {

Source::~Source() = default;

size_t Source::frameBytes() const {
  return static_cast<size_t>(static_cast<uint64_t>(W()) * static_cast<uint64_t>(H()) * 3u);
}

}  // namespace driver

namespace {

constexpr int kNoFrame = -1;

// A producer failure as the cursor records it: lead (which names the cursor) and the
// source's own text, whose "zo_driver: " (the sources' own tag) is not said twice.
std::string producerFailure(const std::string& lead, const char* what) {
  constexpr std::string_view kTag = "zo_driver: ";
  std::string_view own(what);
  if (own.starts_with(kTag)) own.remove_prefix(kTag.size());
  return lead + std::string(own);
}

std::unique_ptr<driver::Source> requireFrames(std::unique_ptr<driver::Source> src) {
  if (!src) throw std::runtime_error("zo_driver: a cursor needs a frame source");
  // A loop of no frames has no frame to play and no index to wrap around.
  if (src->NT() < 1) {
    throw std::runtime_error(text::format("zo_driver: %s has %d frames — a cursor needs at least 1, refusing",
                                          src->name().c_str(), src->NT()));
  }
  return src;
}

// The ring is allocated whole when the cursor is built, so its memory is capped
// before anything is allocated: four times the largest ring a context builds by
// default (14 frames of a 4096 x 4096 RGB24 canvas, 0.7 GB).
constexpr uint64_t kMaxRingBytes = uint64_t{4} << 30;
// What each slot costs besides its frame: its buffer's handle and its frame index.
constexpr uint64_t kSlotOverhead = sizeof(std::vector<uint8_t>) + sizeof(int32_t);

// lookAhead + history + 1 slots, counted in 64 bits; refused when the ring they make
// would hold more than kMaxRingBytes.
int32_t ringSlots(int32_t lookAhead, int32_t history, size_t frameBytes, const std::string& name) {
  const uint64_t slots = static_cast<uint64_t>(lookAhead) + static_cast<uint64_t>(history) + 1u;
  const uint64_t perSlot = static_cast<uint64_t>(frameBytes) + kSlotOverhead;
  if (slots > kMaxRingBytes / perSlot) {
    throw std::runtime_error(text::format("zo_driver: a ring of %llu frames of %zu bytes (look-ahead %d, history %d) "
                                          "for %s is more than the %llu GiB a cursor may hold — refusing",
                                          static_cast<unsigned long long>(slots), frameBytes, lookAhead, history,
                                          name.c_str(), static_cast<unsigned long long>(kMaxRingBytes >> 30)));
  }
  return static_cast<int32_t>(slots);
}

}  // namespace

// Internal: hidden although nested in an exported class.
struct __attribute__((visibility("hidden"))) DriverCursor::Impl {
  Impl(std::unique_ptr<driver::Source> src, int lookAheadIn, int historyIn);
  ~Impl();

  void run();
  bool produceOne(std::unique_lock<std::mutex>& lock);
  void fail(const std::string& text);
  uint8_t* take(int* got, bool mutableTake);
  void seek(int i);
  void throwIfFailed() const;
  int upcomingFrame() const;
  bool ringHit(int i);

  std::unique_ptr<driver::Source> source;
  int32_t NT, W, H;
  size_t frameBytes;
  int32_t lookAhead;
  int32_t history;
  int32_t slots;
  std::vector<std::vector<uint8_t>> ring;
  std::vector<int32_t> slotFrame;
  uint64_t consumed = 0;
  uint64_t produced = 0;
  uint64_t floor = 0;
  bool busy = false;
  int32_t nextFrame = 0;
  int32_t position = 0;
  int32_t sourceRead = 0;  // the producer's own count; never read by takers
  int32_t seekRequest = -1;
  uint64_t epoch = 0;
  bool stop = false;
  std::string error;
  uint64_t seekCount = 0;
  mutable std::mutex stateMutex;
  std::mutex apiMutex;
  std::condition_variable producerWake;
  std::condition_variable consumerWake;
  std::thread producer;
};

DriverCursor::Impl::Impl(std::unique_ptr<driver::Source> src, int lookAheadIn, int historyIn)
    : source(requireFrames(std::move(src))),
      NT(source->NT()),
      W(source->W()),
      H(source->H()),
      frameBytes(source->frameBytes()),
      lookAhead(std::max(lookAheadIn, 1)),
      history(std::max(historyIn, 0)),
      slots(ringSlots(lookAhead, history, frameBytes, source->name())),
      ring(static_cast<size_t>(slots), std::vector<uint8_t>(frameBytes, 0)),
      slotFrame(static_cast<size_t>(slots), kNoFrame) {
  producer = std::thread([this] { run(); });
}

DriverCursor::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    stop = true;
  }
  producerWake.notify_all();
  consumerWake.notify_all();
  if (producer.joinable()) producer.join();
}

void DriverCursor::Impl::fail(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (error.empty()) error = text;
  }
  consumerWake.notify_all();
}

void DriverCursor::Impl::run() {
  try {
    std::unique_lock<std::mutex> lock(stateMutex);
    for (;;) {
      producerWake.wait(lock, [this] {
        return stop || seekRequest >= 0 || produced - consumed < static_cast<uint64_t>(lookAhead);
      });
      if (stop) return;
      if (seekRequest >= 0) {
        const int s = seekRequest;
        nextFrame = s;
        seekRequest = -1;
        lock.unlock();
        try {
          source->seek(s);
        } catch (const std::exception& e) {
          fail(producerFailure("zo_driver: seek failed: ", e.what()));
          return;
        }
        sourceRead = s;
        lock.lock();
        continue;
      }
      if (!produceOne(lock)) return;
    }
  } catch (const std::exception& e) {
    fail(producerFailure("zo_driver: ", e.what()));
  } catch (...) {
    fail("zo_driver: the frame source failed with an unknown exception");
  }
}

// Decodes one frame into the next ring slot with the state lock released, then
// publishes it unless a hard seek came in meanwhile. Returns false after a failure.
bool DriverCursor::Impl::produceOne(std::unique_lock<std::mutex>& lock) {
  const size_t slot = static_cast<size_t>(produced % static_cast<uint64_t>(slots));
  busy = true;
  const int f = nextFrame;
  const uint64_t e = epoch;
  lock.unlock();

  if (sourceRead == NT) {
    source->rewind();  // playback loops here
    sourceRead = 0;
  }
  if (!source->next(ring[slot].data())) {
    fail(text::format("zo_driver: %s ended after %d frames, the manifest says NT=%d — a short driver is a session that stops part way through the loop, refusing",
                      source->name().c_str(), sourceRead, NT));
    return false;
  }
  sourceRead += 1;

  lock.lock();
  busy = false;
  if (epoch == e) {
    slotFrame[slot] = f;
    produced += 1;
    nextFrame = (f + 1) % NT;
    consumerWake.notify_all();
  } else {
    // The slot now holds the discarded decode, not the frame it held before: a later
    // ring hit must not find the old index over these pixels.
    slotFrame[slot] = kNoFrame;
  }
  return true;
}

void DriverCursor::Impl::throwIfFailed() const {
  if (!error.empty()) throw std::runtime_error(error);
}

uint8_t* DriverCursor::Impl::take(int* got, bool mutableTake) {
  std::unique_lock<std::mutex> lock(stateMutex);
  consumerWake.wait(lock, [this] { return !error.empty() || produced > consumed; });
  throwIfFailed();
  const uint64_t r = consumed;
  consumed = r + 1;
  if (mutableTake) floor = r + 1;  // the caller may overwrite it: never serve it again
  producerWake.notify_one();
  const size_t slot = static_cast<size_t>(r % static_cast<uint64_t>(slots));
  const int g = slotFrame[slot];
  if (got) *got = g;
  position = (g + 1) % NT;
  return ring[slot].data();
}

int DriverCursor::Impl::upcomingFrame() const {
  if (produced > consumed) return slotFrame[static_cast<size_t>(consumed % static_cast<uint64_t>(slots))];
  if (seekRequest >= 0) return seekRequest;
  return nextFrame;
}

// Serves frame i from the ring when it is still there: the frame last taken, up to
// `history` frames before it, or the decoded look-ahead.
bool DriverCursor::Impl::ringHit(int i) {
  const uint64_t S = static_cast<uint64_t>(slots);
  uint64_t lowest = floor;
  if (produced >= S) lowest = std::max(lowest, produced - S + (busy ? 1 : 0));
  const uint64_t keep = static_cast<uint64_t>(history) + 1;
  if (consumed > keep) lowest = std::max(lowest, consumed - keep);
  for (uint64_t p = lowest; p < produced; ++p) {
    if (slotFrame[static_cast<size_t>(p % S)] == i) {
      consumed = p;
      producerWake.notify_one();
      return true;
    }
  }
  return false;
}

void DriverCursor::Impl::seek(int i) {
  if (i < 0 || i >= NT) throw std::runtime_error(text::format("zo_driver: seek(%d) outside [0,%d)", i, NT));
  std::lock_guard<std::mutex> lock(stateMutex);
  throwIfFailed();
  position = i;
  if (upcomingFrame() == i) return;
  if (seekRequest < 0) {
    if (ringHit(i)) return;
    if (nextFrame == i) {  // the producer publishes i next: skip the decoded look-ahead
      consumed = produced;
      producerWake.notify_one();
      return;
    }
  }
  consumed = produced;
  seekRequest = i;
  epoch += 1;
  seekCount += 1;
  producerWake.notify_one();
}

DriverCursor::DriverCursor(std::unique_ptr<driver::Source> src, int lookAhead, int history)
    : impl(std::make_unique<Impl>(std::move(src), lookAhead, history)),
      NT(impl->NT),
      W(impl->W),
      H(impl->H),
      frameBytes(impl->frameBytes),
      name(impl->source->name()) {}

DriverCursor::~DriverCursor() = default;

std::unique_ptr<DriverCursor> DriverCursor::over(std::unique_ptr<driver::Source> src, int lookAhead,
                                                 int history) {
  return std::make_unique<DriverCursor>(std::move(src), lookAhead, history);
}

int DriverCursor::pull(uint8_t* dst) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(position());
  int got = 0;
  const uint8_t* frame = impl->take(&got, false);
  std::memcpy(dst, frame, frameBytes);
  return got;
}

const uint8_t* DriverCursor::pull(int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(position());
  return impl->take(got, false);
}

uint8_t* DriverCursor::pullMut(int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(position());
  return impl->take(got, true);
}

namespace {

void requireIndex(int taken, int si) {
  if (taken != si) {
    throw std::runtime_error(text::format("zo_driver: cursor yielded frame %d for si=%d", taken, si));
  }
}

}  // namespace

int DriverCursor::pullAt(int si, uint8_t* dst) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(si);
  int got = 0;
  const uint8_t* frame = impl->take(&got, false);
  requireIndex(got, si);
  std::memcpy(dst, frame, frameBytes);
  return si;
}

const uint8_t* DriverCursor::pullAt(int si, int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(si);
  int taken = 0;
  const uint8_t* frame = impl->take(&taken, false);
  if (got) *got = taken;
  requireIndex(taken, si);
  return frame;
}

uint8_t* DriverCursor::pullMutAt(int si, int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(si);
  int taken = 0;
  uint8_t* frame = impl->take(&taken, true);
  if (got) *got = taken;
  requireIndex(taken, si);
  return frame;
}

void DriverCursor::seek(int si) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(si);
}

int DriverCursor::position() const {
  std::lock_guard<std::mutex> lock(impl->stateMutex);
  return impl->position;
}

size_t DriverCursor::residentBytes() const {
  return static_cast<size_t>(impl->slots) * frameBytes + impl->source->residentBytes();
}

int64_t DriverCursor::seeks() const {
  std::lock_guard<std::mutex> lock(impl->stateMutex);
  return static_cast<int64_t>(impl->seekCount);
}

}  // namespace zo
