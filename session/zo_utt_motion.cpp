// The motion worker and the scheduler's side of it: one request at a time against
// the engine, its reply collected into the scheduler's frame buffer.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/zo_text.h"
#include "session/zo_utt_session.h"

namespace {

using zo::utt::FrameBuffer;
using zo::utt::kKp;

// The buffer's unread frames move to its own front: the ranges may overlap.
void copyFrames(const FrameBuffer& from, int32_t first, int32_t n, FrameBuffer& to, int32_t at) {
  const size_t row = kKp * sizeof(float);
  std::memmove(to.idx.data() + at, from.idx.data() + first, static_cast<size_t>(n) * sizeof(int32_t));
  std::memmove(to.xs.data() + static_cast<size_t>(at) * kKp, from.xs.data() + static_cast<size_t>(first) * kKp,
               static_cast<size_t>(n) * row);
  std::memmove(to.xd.data() + static_cast<size_t>(at) * kKp, from.xd.data() + static_cast<size_t>(first) * kKp,
               static_cast<size_t>(n) * row);
}

// Appends n frames of the reply, first moving the unread frames to the front when
// they would not fit behind.
void append(FrameBuffer& buf, const FrameBuffer& got, int32_t n) {
  if (buf.count + n > zo::utt::kMotionFrames && buf.read > 0) {
    const int32_t unread = buf.buffered();
    copyFrames(buf, buf.read, unread, buf, 0);
    buf.read = 0;
    buf.count = unread;
  }
  copyFrames(got, 0, n, buf, buf.count);
  buf.count += n;
}

// Hands the request's audio to the engine (in pushes of at most INT32_MAX
// samples). A refused push is a fatal motion failure of the session: frames of that
// audio will never come, and the host is told rather than left waiting.
void pushAll(zo_utt& u, const zo::MotionSourceOps& ops, void* handle, const std::vector<float>& samples) {
  for (size_t at = 0; at < samples.size();) {
    const auto n = static_cast<int32_t>(std::min<size_t>(samples.size() - at, INT32_MAX));
    if (ops.push(handle, samples.data() + at, n) != 1) {
      const char* why = ops.lastError();
      const std::string what = zo::text::format("the engine refused %zu samples: %s", samples.size() - at,
                                                why != nullptr && *why != '\0' ? why : "no reason given");
      u.noteRenderFail("motion", what.c_str(), true);
      return;
    }
    at += static_cast<size_t>(n);
  }
}

// The text an engine's avail or pull left when it failed; null after a success.
const char* failureOf(const zo::MotionSourceOps& ops) {
  const char* why = ops.lastError();
  return why != nullptr && *why != '\0' ? why : nullptr;
}

}  // namespace

void zo_utt::sendRequest(int32_t eagerValue) {
  {
    std::lock_guard<std::mutex> lk(workerMu);
    request.handle = engine;
    request.audio.swap(sched.pendingAudio);
    sched.pendingAudio.clear();
    sched.lateFrom = sched.kNoLate;  // handed over: it joined the utterance
    sched.lateEnded = false;
    request.reset = sched.resetPending;
    if (request.reset && settings.onsetFrame >= 0) sched.current = settings.onsetFrame;
    request.start = sched.current;
    request.direction = sched.direction;
    // Audio taken after the end was decided joins the utterance behind its finish:
    // the engine takes it as unfinished audio, so the request finishes it again.
    request.finish = sched.ended && (!sched.finishSent || !request.audio.empty());
    request.eager = eagerValue == sched.lastEagerSent ? 0 : eagerValue;
    request.room = zo::utt::kMotionFrames - sched.frames.buffered();
    request.owed = sched.motionFailed ? sched.backlog : -1;
    request.pending = true;
    reply.done = false;
  }
  if (sched.ended) sched.finishSent = true;
  sched.inFlight = true;
  sched.resetPending = false;
  sched.requestGeneration = sched.generationSeen;
  sched.lastEagerSent = eagerValue;
  workerCv.notify_all();
}

void zo_utt::awaitReply() {
  std::unique_lock<std::mutex> lk(workerMu);
  workerCv.wait(lk, [&] { return reply.done || workerStop; });  // stopped: a worker that never started
}

bool zo_utt::collectJob() {
  std::lock_guard<std::mutex> lk(workerMu);
  if (!sched.inFlight || !reply.done) return false;
  sched.inFlight = false;
  reply.done = false;
  if (sched.requestGeneration != sched.generationSeen) return true;  // a stale reply: dropped
  const bool news = reply.pulled > 0 || reply.total != sched.total;
  sched.nextPollMs = news ? 0 : zo::utt::nowMs() + static_cast<double>(zo::utt::kSlice.count());
  append(sched.frames, reply.frames, reply.pulled);
  sched.pulled += reply.pulled;
  sched.backlog = reply.backlog;
  sched.total = reply.total;
  if (reply.failed) {
    sched.motionFailed = true;
    // The host's utterance goes on until it ends it: the audio it pushes meanwhile
    // belongs to the failed utterance.
    if (!sched.ended) sched.droppingAudio = true;
  }
  return true;
}

void zo_utt::dispatchLoop() {
  const zo::MotionSourceOps& ops = *settings.family->ops;
  std::unique_lock<std::mutex> lk(workerMu);
  for (;;) {
    workerCv.wait(lk, [&] { return request.pending || workerStop; });
    if (workerStop) return;
    request.pending = false;
    const zo::utt::MotionRequest job = std::move(request);
    request.audio.clear();
    request.reset = request.finish = false;
    lk.unlock();

    int32_t avail = 0, pulled = 0, total = -1;
    bool failed = false;
    // A failed call is fatal as a refused push is: the utterance ends with the
    // engine's text, once the frames decoded before the failure are delivered.
    bool owesMore = true;
    const auto failedCall = [&](const char* call) {
      const char* why = failureOf(ops);
      if (why == nullptr) return false;
      failed = true;
      noteRenderFail("motion", zo::text::format("the engine's %s failed: %s", call, why).c_str(), true);
      return true;
    };
    try {
      void* h = job.handle;
      if (job.reset) ops.reset(h, job.start, job.direction, 1);  // never with frames owed: they follow one
      if (job.eager != 0) ops.setEager(h, job.eager);
      if (job.owed >= 0) {
        // The engine failed this utterance: it is asked for the frames it owes and
        // for no other work, neither audio nor another decode.
        avail = job.owed;
      } else {
        pushAll(*this, ops, h, job.audio);
        if (job.finish) ops.finish(h);
        avail = std::max(ops.avail(h), 0);
        failedCall("avail");  // its count still holds: the frames decoded before the failure
      }
      if (job.room > 0 && avail > 0) {
        // The reply's arrays are the worker's until it sets done.
        FrameBuffer& to = reply.frames;
        pulled = ops.pull(h, to.idx.data(), to.xs.data(), to.xd.data(), std::min({avail, job.room, zo::utt::kMotionFrames}));
        pulled = std::clamp(pulled, 0, zo::utt::kMotionFrames);
        // The frames a failed pull wrote are delivered, and nothing more is owed;
        // nor is it when owed frames do not come.
        if (failedCall("pull") || (job.owed >= 0 && pulled == 0)) owesMore = false;
      }
      if (job.owed < 0) total = ops.total(h);
    } catch (...) {
      failed = true;
      owesMore = false;
      noteRenderFail("motion", zo::capi::whatOf(std::current_exception()), true);
    }

    lk.lock();
    reply.done = true;
    reply.failed = failed;
    reply.pulled = pulled;
    reply.backlog = owesMore ? std::max(avail - pulled, 0) : 0;
    reply.total = total;
    lk.unlock();
    work.notify_all();
    workerCv.notify_all();
    lk.lock();
  }
}
