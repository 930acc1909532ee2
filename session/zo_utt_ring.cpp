// The output ring and the paste: a crop (or none, for an idle frame) becomes a
// finished frame in a free slot of the 8-slot ring, inline on the scheduler's thread
// or on the paste thread through a bounded queue of jobs. Every job and every wait
// carries its generation: work of an interrupted utterance is dropped wherever it is
// found, so none reaches the host after zo_utt_interrupt returns.
#include <algorithm>

#include "session/zo_utt_session.h"

using zo::utt::FrameClock;
using zo::utt::FrameTag;
using zo::utt::OutputSlot;
using zo::utt::PasteJob;

namespace {

// The crop's planar floats are on the 0..1 scale; the paste works in 0..255.
constexpr float kCropScale = 255.0f;

}  // namespace

bool zo_utt::enqueueRaw(const float* crop, const FrameTag& tag, FrameClock* clock) {
  if (settings.pipeline) return enqueuePipe(crop, tag, clock);
  Lock lk(mu);
  if (!waitForSlot(lk, sched.generationSeen)) return false;
  OutputSlot& slot = ring.slots[ring.write % zo::utt::kRingSlots];
  lk.unlock();
  const double t0 = now();
  const bool made = makeFrame(slot, crop, tag.driverFrame);
  if (clock != nullptr) clock->ms += now() - t0;
  lk.lock();
  if (stop || generation != sched.generationSeen) return false;  // the slot is reused
  if (!made) {
    pauseAfterFailure(lk);
    return true;  // the frame is lost, and said so in the render status
  }
  publish(slot, tag);
  // The stage report counts the speech frames the inline paste delivers too.
  if (tag.kind == zo::utt::kSpeech) ++stages.delivered;
  return true;
}

bool zo_utt::enqueuePipe(const float* crop, const FrameTag& tag, FrameClock* clock) {
  return handOff(pasteQueue, zo::utt::kPasteQueueMax, pasteWork, crop, tag, clock);
}

bool zo_utt::handOff(std::deque<PasteJob>& queue, size_t bound, std::condition_variable& wake, const float* crop,
                     const FrameTag& tag, FrameClock* clock) {
  const double entry = now();
  PasteJob job;
  if (crop != nullptr) {
    job.crop = std::move(sched.handOffCrop);
    job.crop.assign(crop, crop + cropFloats());
  }
  job.hasCrop = crop != nullptr;
  job.tag = tag;
  job.generation = sched.generationSeen;
  job.enqueuedMs = entry;
  Lock lk(mu);
  const double locked = now();
  // An abandoned job's buffer serves the next hand-off.
  const auto abandon = [&] {
    if (job.hasCrop) sched.handOffCrop = std::move(job.crop);
    return false;
  };
  if (stop) return abandon();
  for (;;) {
    if (generation != job.generation) return abandon();
    if (queue.size() < bound) break;
    work.wait_for(lk, zo::utt::kSlice);
    if (stop) return abandon();
  }
  if (clock != nullptr) clock->waitMs += now() - locked;
  queue.push_back(std::move(job));
  if (sched.handOffCrop.capacity() == 0) sched.handOffCrop = crops.take();
  lk.unlock();
  wake.notify_one();
  if (clock != nullptr) clock->ms += now() - entry;
  return true;
}

void zo_utt::pushPaste(const float* crop, const FrameTag& tag, uint64_t gen, double enqueuedMs) {
  PasteJob job;
  if (crop != nullptr) job.crop.assign(crop, crop + cropFloats());
  job.hasCrop = crop != nullptr;
  job.tag = tag;
  job.generation = gen;
  job.enqueuedMs = enqueuedMs;
  pushPasteJob(std::move(job));
}

void zo_utt::pushPasteJob(PasteJob job) {
  Lock lk(mu);
  while (!stop) {
    if (job.generation != generation) break;
    if (pasteQueue.size() < zo::utt::kStageQueueMax) {
      pasteQueue.push_back(std::move(job));
      lk.unlock();
      pasteWork.notify_one();
      return;
    }
    stage.wait_for(lk, zo::utt::kSlice);
  }
  crops.give(std::move(job.crop));  // dropped: its buffer serves a later hand-off
}

void zo_utt::pasteLoop() {
  Lock lk(mu);
  for (;;) {
    pasteWork.wait(lk, [&] { return !pasteQueue.empty() || pasteStop || stop; });
    if (pasteStop || stop) return;
    PasteJob job = std::move(pasteQueue.front());
    pasteQueue.pop_front();
    ++pasting;
    const bool current = job.generation == generation;
    lk.unlock();
    work.notify_all();
    stage.notify_all();
    if (current) {
      try {
        pasteInto(job);
      } catch (...) {
        noteRenderFail("paste", zo::capi::whatOf(std::current_exception()), true);
      }
      ++stages.jobsC;
      work.notify_all();
      stage.notify_all();
    }
    lk.lock();
    --pasting;
    crops.give(std::move(job.crop));
  }
}

void zo_utt::pasteInto(const PasteJob& job) {
  Lock lk(mu);
  if (!waitForSlot(lk, job.generation)) return;
  OutputSlot& slot = ring.slots[ring.write % zo::utt::kRingSlots];
  lk.unlock();
  const double t0 = now();
  const bool made = makeFrame(slot, job.hasCrop ? job.crop.data() : nullptr, job.tag.driverFrame);
  stages.cTotal += now() - t0;
  lk.lock();
  if (stop || generation != job.generation) return;
  if (!made) {
    pauseAfterFailure(lk);
    return;
  }
  publish(slot, job.tag);
  if (job.enqueuedMs > 0 && job.tag.kind == zo::utt::kSpeech) {
    ++stages.delivered;
    stages.deliverTotal += now() - job.enqueuedMs;
  }
}

bool zo_utt::waitForSlot(Lock& lk, uint64_t gen) {
  while (!stop) {
    if (generation != gen) return false;
    if (ring.reservable()) return true;
    work.wait_for(lk, zo::utt::kSlice);
  }
  return false;
}

bool zo_utt::makeFrame(OutputSlot& slot, const float* crop, int32_t driverFrame) {
  try {
    slot.rgb.resize(frameBytes);
    ctx.cursor->pullAt(driverFrame, slot.rgb.data());
    if (crop != nullptr) {
      ctx.paste->composite(crop, kCropScale, ctx.identity.M(driverFrame), slot.rgb.data(), ctx.manifest.W,
                           ctx.manifest.H);
    } else {
      ctx.identity.walkP(driverFrame);
    }
    return true;
  } catch (...) {  // a decode error or a refused paste: this frame is lost
    noteRenderFail("paste", zo::capi::whatOf(std::current_exception()), true);
    return false;
  }
}

void zo_utt::publish(OutputSlot& slot, const FrameTag& tag) {
  slot.kind = tag.kind;
  slot.driverFrame = tag.driverFrame;
  slot.onset = tag.onset;
  slot.kp = tag.kp;
  slot.seq = ring.seq++;
  ring.published();
  if (tag.kind == zo::utt::kSpeech && tag.onset == 0) {
    ++counters.onsets;
    counters.last_onset_latency_ms = now() - tag.onsetPushMs;
  }
}

void zo_utt::pauseAfterFailure(Lock& lk) {
  if (!stop) work.wait_for(lk, zo::utt::kSlice);
}
