// Where a teeth stage joins the session, between rendering and paste.
//
// Without a teeth borrow every rendered crop and every idle frame goes straight to
// the paste. A borrow attached later routes them through its pass here: inline on
// the scheduler's thread (a crop held back one frame, the idle frame draining it
// first), or on teethThread in pipeline mode, which takes jobs from a queue of at
// most 2 while the scheduler waits for room on the work condition, waits on the
// stage condition itself, and hands its output to the paste thread through
// pushPaste. The stage stops with teethStop, is joined first at destruction, and
// sets teethStaged for the stage report. An interruption reaches an inline pass
// through teethInterrupted; the staged pass drops its held crop itself when the
// first job of a new generation reaches it.
#include "session/zo_utt_session.h"

bool zo_utt::enqueue(const float* crop, const zo::utt::FrameTag& tag, zo::utt::FrameClock* clock) {
  return enqueueRaw(crop, tag, clock);
}

bool zo_utt::handIdle(const zo::utt::FrameTag& tag) { return enqueueRaw(nullptr, tag, nullptr); }

void zo_utt::teethInterrupted() {}
