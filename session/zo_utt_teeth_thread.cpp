// The staged teeth stage: in pipeline mode the teeth pass runs on a thread of its
// own between the scheduler and the paste thread. The scheduler queues its jobs (at
// most 2) and waits for room; the stage holds one crop back, hands its output to
// the paste thread and drops work of an interrupted generation when it finds it.
// A trip keeps the jobs still to come: the next attach takes them on.
#include "session/zo_utt_session.h"
#include "zo/zo_zizidav_stream.hpp"

using zo::tessera::FrameResult;
using zo::utt::FrameClock;
using zo::utt::FrameTag;
using zo::utt::PasteJob;
using zo::utt::TeethCall;

bool zo_utt::enqueueTess(const float* crop, const FrameTag& tag, FrameClock* clock) {
  return handOff(teeth.queue, zo::utt::kStageQueueMax, stage, crop, tag, clock);
}

void zo_utt::tessLoop() {
  Lock lk(mu);
  const auto takeable = [&] {
    // A tripped stage leaves its jobs queued for the next attach; work of an
    // interrupted generation it still takes, to drop it.
    return !teeth.queue.empty() && (!teeth.tripped || teeth.queue.front().generation != generation);
  };
  for (;;) {
    stage.wait(lk, [&] { return takeable() || teethStop || stop; });
    if (teethStop || stop) return;
    PasteJob job = std::move(teeth.queue.front());
    teeth.queue.pop_front();
    const bool current = job.generation == generation;
    TeethCall call;
    if (current) {
      call = teethCall(lk);
      teeth.busy = true;
    }
    lk.unlock();
    work.notify_all();  // room in the queue
    const bool done = !current || tessStage(job, call);
    if (current) ++stages.jobsB;
    lk.lock();
    teeth.busy = false;
    // A trip loses only the crop the stage held: the job that met it goes back to
    // the front, to pass the next attach's borrow as the inline stage's frame does.
    // The queue may then hold one job more than the scheduler fills it to.
    if (!done && job.generation == generation) teeth.queue.push_front(std::move(job));
  }
}

bool zo_utt::tessStage(PasteJob& job, const TeethCall& call) {
  if (job.generation != teethOwn.generation) {  // the first job after an interruption
    tessRelease();
    tessDiscard(call);
    teethOwn.generation = job.generation;
  }
  if (call.tripped || !tessFinishReplaced(call, nullptr)) return false;
  if (!job.hasCrop) {
    if (!tessDrainP(call)) return false;
    pushPaste(nullptr, job.tag, job.generation, job.enqueuedMs);
    return true;
  }
  FrameResult r;
  bool emitted = false;
  const double t0 = now();
  const bool pushed = tessPush(call, job.crop.data(), job.tag, &r, &emitted);
  stages.bTotal += now() - t0;
  if (!pushed || (emitted && !tessEmitHeldP(r, call))) return false;
  teethOwn.crop = std::move(job.crop);
  tessHold(call, job.tag, job.generation, job.enqueuedMs);
  return true;
}

bool zo_utt::tessEmitHeldP(const FrameResult& r, const TeethCall& call) {
  if (!teethOwn.held) return true;
  return tessCompose(call, r, &stages.bTotal) && tessHandHeld(call, nullptr);
}

bool zo_utt::tessDrainP(const TeethCall& call) {
  if (!teethOwn.held) return true;
  FrameResult r;
  bool emitted = false;
  if (!tessFlush(call, &r, &emitted)) return false;
  if (emitted) return tessEmitHeldP(r, call);
  // Unlike the inline drain, a crop the pass has nothing for goes on without teeth.
  return tessHandHeld(call, nullptr);
}
