// The session's teeth stage: where every rendered crop and every idle frame goes
// once a borrow is attached, the inline stage on the scheduler's thread, and what
// the inline and the staged forms share.
//
// The pass emits each frame one push late, so the stage holds one crop back and
// writes the window the next push (or, before an idle frame, a flush) emits into
// it before handing it on. A failure trips the stage: from then on it takes no
// frame until the next attach, and the render status says why. A crop is held
// only once its hand-off succeeded: a tripped stage holds nothing, and the frame
// whose hand-off it refused passes the next attach's borrow (inline the scheduler
// renders it again; staged its job waits in the stage's queue with those behind it).
// A trip loses one frame, the one the stage held.
#include <exception>
#include <functional>

#include "session/zo_utt_session.h"
#include "zo/zo_zizidav_stream.hpp"

using zo::tessera::FrameResult;
using zo::tessera::StreamBorrow;
using zo::utt::FrameClock;
using zo::utt::FrameTag;
using zo::utt::TeethCall;

namespace {

constexpr const char* kDrainedNothing =
    "flush: the pass held no pending frame while a crop was held — refusing to deliver it uncomposed";

}  // namespace

zo_utt::TeethRoute zo_utt::teethRoute(TeethCall* call) {
  Lock lk(mu);
  if (!teeth.borrow) return TeethRoute::none;
  // A frame of an interrupted utterance never reaches the pass, inline as staged
  // (whose hand-off gives it up): the interruption's handling flushes the pass next.
  if (generation != sched.generationSeen) return TeethRoute::interrupted;
  if (teeth.tripped) return TeethRoute::tripped;
  if (teethStaged) return TeethRoute::staged;
  *call = teethCall(lk);
  return TeethRoute::inlined;
}

bool zo_utt::enqueue(const float* crop, const FrameTag& tag, FrameClock* clock) {
  TeethCall call;
  switch (teethRoute(&call)) {
    case TeethRoute::none: return enqueueRaw(crop, tag, clock);
    case TeethRoute::interrupted:
    case TeethRoute::tripped: return false;
    case TeethRoute::staged: return enqueueTess(crop, tag, clock);
    case TeethRoute::inlined: break;
  }
  if (!tessFinishReplaced(call, clock)) return false;
  FrameResult r;
  bool emitted = false;
  if (!tessPush(call, crop, tag, &r, &emitted)) return false;
  if (emitted && teethOwn.held) {
    if (!tessCompose(call, r, nullptr) || !tessHandHeld(call, clock)) return false;
  }
  teethOwn.crop.assign(crop, crop + cropFloats());
  tessHold(call, tag, sched.generationSeen, 0);
  return true;
}

bool zo_utt::handIdle(const FrameTag& tag) {
  TeethCall call;
  switch (teethRoute(&call)) {
    case TeethRoute::none: return enqueueRaw(nullptr, tag, nullptr);
    case TeethRoute::interrupted:
    case TeethRoute::tripped: return false;
    case TeethRoute::staged: return enqueueTess(nullptr, tag, nullptr);
    case TeethRoute::inlined: break;
  }
  return tessFinishReplaced(call, nullptr) && tessDrain(call, nullptr) && enqueueRaw(nullptr, tag, nullptr);
}

void zo_utt::teethInterrupted() {
  TeethCall call;
  {
    Lock lk(mu);
    if (!teeth.borrow || teethStaged) return;  // the staged stage notices the generation itself
    call = teethCall(lk);
  }
  tessRelease();
  tessDiscard(call);
}

bool zo_utt::tessDrain(const TeethCall& call, FrameClock* clock) {
  if (!teethOwn.held) return true;
  FrameResult r;
  bool emitted = false;
  if (!tessFlush(call, &r, &emitted)) return false;
  if (!emitted) {
    tessRelease();
    tessTrip(call, kDrainedNothing, false);
    return false;
  }
  return tessCompose(call, r, nullptr) && tessHandHeld(call, clock);
}

TeethCall zo_utt::teethCall(Lock&) { return TeethCall{teeth.borrow, teeth.attach, teeth.tripped, teethStaged}; }

bool zo_utt::tessFinishReplaced(const TeethCall& call, FrameClock* clock) {
  if (!teethOwn.held || teethOwn.heldBy == call.borrow) return true;
  // The borrow this crop went into was replaced: its pass still has the frame, and
  // the crop goes on as from any drain, with that borrow's window. A frame it skips,
  // or a flush or write-back that fails, trips the stage like any other: the host
  // never gets a frame without its teeth.
  TeethCall replaced = call;
  replaced.borrow = teethOwn.heldBy;
  return call.staged ? tessDrainP(replaced) : tessDrain(replaced, clock);
}

bool zo_utt::tessHandHeld(const TeethCall& call, FrameClock* clock) {
  teethOwn.held = false;
  teethOwn.heldBy.reset();
  if (!call.staged) return enqueueRaw(teethOwn.crop.data(), teethOwn.tag, clock);
  // The held crop goes to the paste thread as it is; the next job brings the next.
  pushPasteJob(zo::utt::PasteJob{std::move(teethOwn.crop), true, teethOwn.tag, teethOwn.cropGeneration,
                                 teethOwn.enqueuedMs});
  return true;
}

bool zo_utt::tessGuard(const TeethCall& call, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (...) {
    tessRelease();
    tessTrip(call, zo::capi::whatOf(std::current_exception()), false);
    return false;
  }
}

bool zo_utt::tessPush(const TeethCall& call, const float* crop, const FrameTag& tag, FrameResult* r, bool* emitted) {
  return tessGuard(call, [&] { *emitted = call.borrow->push(crop, tag.kp.data(), r); });
}

bool zo_utt::tessFlush(const TeethCall& call, FrameResult* r, bool* emitted) {
  return tessGuard(call, [&] { *emitted = call.borrow->flush(r); });
}

void zo_utt::tessDiscard(const TeethCall& call) {
  FrameResult discarded;
  try {
    call.borrow->flush(&discarded);
  } catch (...) {  // the frame it held is dropped either way
  }
}

bool zo_utt::tessCompose(const TeethCall& call, const FrameResult& r, double* ms) {
  if (r.skipped) {
    tessRelease();
    tessTrip(call, r.reason, true);
    return false;
  }
  const double t0 = now();
  if (!tessGuard(call, [&] {
        StreamBorrow::writeWindowDelta(teethOwn.crop.data(), ctx.manifest.crop, r, call.borrow->pass.stamp);
      })) {
    return false;
  }
  if (ms != nullptr) *ms += now() - t0;
  Lock lk(mu);
  // A frame of a replaced borrow is delivered, and counted by neither attach: the
  // counters restarted at the attach that replaced it.
  if (teeth.attach != call.attach || teeth.borrow != call.borrow) return true;
  ++teeth.composed;
  copySynth(call);
  return true;
}

void zo_utt::tessHold(const TeethCall& call, const FrameTag& tag, uint64_t gen, double enqueuedMs) {
  teethOwn.heldBy = call.borrow;
  teethOwn.tag = tag;
  teethOwn.cropGeneration = gen;
  teethOwn.enqueuedMs = enqueuedMs;
  teethOwn.held = true;
}

void zo_utt::tessRelease() {
  teethOwn.held = false;
  teethOwn.heldBy.reset();
}

void zo_utt::tessTrip(const TeethCall& call, const std::string& reason, bool skippedFrame) {
  {
    Lock lk(mu);
    if (teeth.attach != call.attach) return;  // the replaced borrow's failure is not the new one's
  }
  // The host learns of the frames the stage no longer delivers where it learns of
  // every other lost frame, by the time the stage reports itself tripped.
  const std::string what = (skippedFrame ? "a frame came out of the teeth pass skipped (" + reason + ")" : reason) +
                           "; no frame is delivered until the next attach";
  noteRenderFail("teeth", what.c_str(), true);
  Lock lk(mu);
  if (teeth.attach != call.attach) return;
  if (skippedFrame) ++teeth.skipped;
  teeth.reason = reason;
  teeth.tripped = true;
  if (teeth.borrow == call.borrow) copySynth(call);  // a replaced borrow's pass is not the attached one's
}

void zo_utt::copySynth(const TeethCall& call) {
  const zo::tessera::TeethPass& pass = call.borrow->pass;  // written only by this thread
  teeth.synthFrames = pass.synthFrames;
  teeth.synthMeanSum = pass.synthMeanSum;
  teeth.synthMaxAll = pass.synthMaxAll;
}
