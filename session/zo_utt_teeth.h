// The utterance session's teeth stage: its state inside the session. The shared
// part is guarded by the session mutex; the stage's own part (the held crop) is
// touched only by the one thread that runs the stage, the scheduler inline or the
// teeth-stage thread, so an attach never writes it: the stage notices a new borrow
// itself and finishes its held crop with the borrow that crop went into.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "session/zo_utt_records.h"

namespace zo::tessera {
class StreamBorrow;
struct FrameResult;
}

namespace zo::utt {

// Under the session mutex.
struct TeethShared {
  // The attached borrow. Each stage call takes its own reference, so a borrow that
  // a new attach replaces lives until the call using it has returned.
  std::shared_ptr<tessera::StreamBorrow> borrow;
  uint64_t attach = 0;            // successful attaches so far
  uint64_t attachGeneration = 0;  // the session generation at the latest attach
  std::deque<PasteJob> queue;     // jobs for the teeth-stage thread: kStageQueueMax, and one a trip put back
  bool busy = false;              // the teeth-stage thread works on a job it took
  uint64_t composed = 0;
  uint64_t skipped = 0;
  std::string reason;    // the last skip reason or failure text
  std::string geometry;  // the note of the corpus geometry chosen at attach
  bool tripped = false;  // no frame is delivered until the next attach
  // The pass's synthesis statistics, copied by the stage after each emitted frame
  // (the pass itself is read only by the thread that runs it).
  int64_t synthFrames = 0;
  double synthMeanSum = 0;
  double synthMaxAll = 0;
};

// What one stage call works with, taken under the session mutex.
struct TeethCall {
  std::shared_ptr<tessera::StreamBorrow> borrow;
  uint64_t attach = 0;
  bool tripped = false;
  bool staged = false;
};

// The stage's own, on the thread that runs it.
struct TeethOwn {
  uint64_t generation = 0;  // staged: the generation whose frames the stage serves
  bool held = false;
  // The borrow the held crop was pushed into: when an attach replaces it, the
  // crop is finished with it and handed on rather than lost.
  std::shared_ptr<tessera::StreamBorrow> heldBy;
  std::vector<float> crop;  // the held crop, waiting for its window
  FrameTag tag;
  uint64_t cropGeneration = 0;
  double enqueuedMs = 0;
};

}  // namespace zo::utt
