// The session scheduler: one thread decides every frame the session delivers (idle,
// speech, ramp), asks the motion worker for engine frames, renders them and hands
// each crop on.
#include <algorithm>

#include "session/zo_utt_session.h"

namespace zo::utt {

constexpr int32_t kEagerLow = 3;
constexpr int32_t kEagerHigh = 24;
constexpr int32_t kAheadHigh = 23;  // above: go high
constexpr int32_t kAheadLow = 12;   // below: go low again
// Fewer buffered frames than a ring's worth: ask the engine for more.
constexpr int32_t kWantBuffered = static_cast<int32_t>(kRingSlots);

int32_t hybridEager(int32_t ahead, int32_t& high) {
  if (high == 0 && ahead > kAheadHigh) high = 1;
  else if (high != 0 && ahead < kAheadLow) high = 0;
  return high != 0 ? kEagerHigh : kEagerLow;
}

int32_t speechBatch(int32_t buffered, int32_t backlog, int32_t capacity, bool requestInFlight) {
  if (capacity >= 1 && buffered >= capacity) return capacity;
  if (buffered < capacity && buffered + backlog >= capacity && requestInFlight) return 0;
  return 1;
}

}  // namespace zo::utt

using zo::utt::FrameBuffer;
using zo::utt::FrameClock;
using zo::utt::FrameTag;
using zo::utt::kKp;
using zo::utt::Outcome;
using zo::utt::State;

namespace {

int32_t nextFrame(int32_t i, int32_t nt) { return nt > 0 ? (i + 1) % nt : 0; }

}  // namespace

void zo_utt::run() {
  for (;;) {
    try {
      if (!pass()) return;
    } catch (...) {  // a failure of the scheduler's own work: reported, then paced
      noteRenderFail("scheduler", zo::capi::whatOf(std::current_exception()), true);
      pause();
    }
  }
}

bool zo_utt::pass() {
  PassView view;
  if (!look(view)) return false;
  if (view.generation != sched.generationSeen) {
    handleInterruption();
    return true;
  }
  const bool collected = collectJob();

  // The host's utterance ends (its end call, or the silence after its last push),
  // also one whose engine failed. A silence the host kept before the audio taken
  // ended its utterance before that audio, also when this pass is the first to look;
  // the end call behind the audio ends the utterance the audio joined. Then the
  // eager value and the wish for a full batch.
  if (view.silenceBefore) endByHost(false);
  takeAudio(view);
  if (view.end || (settings.silenceMs >= 0 && now() - view.latestPush >= settings.silenceMs)) endByHost(view.end);
  // After the audio this pass gave back, which the host pushed later.
  giveBackLateAudio();
  int32_t eagerValue = settings.eager;
  if (settings.hybrid) {
    const int32_t ahead = buffered() + sched.backlog + static_cast<int32_t>(view.fill);
    eagerValue = sched.inUtterance ? zo::utt::hybridEager(ahead, sched.hybridHigh) : sched.lastEagerSent;
  }
  const int32_t capacity = sched.spoke && sched.chunk != nullptr ? sched.chunk->batch() : 0;
  const bool batchWish = capacity > buffered() && buffered() + sched.backlog >= capacity;

  // A request to the motion worker; without hybrid eager its reply at once.
  if (view.engine != nullptr && sched.inUtterance && !sched.inFlight && needRequest(batchWish)) {
    sendRequest(eagerValue);
    if (!settings.hybrid) {
      awaitReply();
      collectJob();
    }
  }

  const Outcome did = frameWork(view, capacity);
  if (did == Outcome::failed || did == Outcome::abandoned) {
    pause();
  } else if (!collected && did == Outcome::nothing) {
    waitForWork();
  }
  return true;
}

bool zo_utt::look(PassView& view) {
  Lock lk(mu);
  if (stop) return false;
  view.generation = generation;
  // Audio and an end pushed after an interruption belong to the next utterance:
  // they stay until the interruption is handled. A ramp leaves them too, and so does
  // an utterance the host has ended. The pass takes the audio up to the host's next
  // end and that end, and no further.
  if (view.generation == sched.generationSeen && !leavesAudio() && !pushed.empty()) {
    zo::utt::PushedSegment& front = pushed.front();
    view.taken = true;
    view.audio.swap(front.samples);
    view.end = front.ended;
    view.silenceBefore = front.afterSilence;
    view.firstPush = front.firstPushMs;
    pushed.pop_front();
  }
  view.fill = ring.fill();
  // Jobs still on their way to the ring: queued or being pasted, and queued for or
  // taken by the teeth-stage thread.
  view.pendingJobs = settings.pipeline ? pasteQueue.size() + static_cast<uint64_t>(pasting) + teeth.queue.size() +
                                             (teeth.busy ? 1 : 0)
                                       : 0;
  view.teethTripped = teeth.borrow != nullptr && teeth.tripped;
  view.latestPush = latestPushMs;
  view.engine = engine;
  sched.chunk = steady.get();
  return true;
}

void zo_utt::takeAudio(PassView& view) {
  if (view.taken && leavesAudio()) {
    // What this pass learnt (the silence before the audio, the engine's failure)
    // ended a failed utterance before the audio: it goes back to wait for the next.
    Lock lk(mu);
    pushed.push_front({std::move(view.audio), view.firstPush, view.silenceBefore, view.end});
    view.taken = view.end = view.silenceBefore = false;
    view.audio.clear();
    return;
  }
  if (view.audio.empty()) return;
  // Dropped: the host pushed before the engine was ready, or goes on with an
  // utterance the engine failed, which it is not asked to decode again.
  if (view.engine == nullptr || sched.droppingAudio) return;
  if (!sched.inUtterance) openUtterance(view.firstPush);
  if (sched.ended && sched.lateFrom == sched.kNoLate) {
    sched.lateFrom = sched.pendingAudio.size();
    sched.lateFirstPushMs = view.firstPush;
  }
  sched.pendingAudio.insert(sched.pendingAudio.end(), view.audio.begin(), view.audio.end());
}

void zo_utt::giveBackLateAudio() {
  if (!sched.motionFailed || sched.lateFrom == sched.kNoLate) return;
  // The engine failed before it was handed the audio pushed after the silence that
  // ended its utterance: that audio is the host's next utterance, not the failed one's.
  const auto from = sched.pendingAudio.begin() + static_cast<ptrdiff_t>(sched.lateFrom);
  zo::utt::PushedSegment next{std::vector<float>(from, sched.pendingAudio.end()), sched.lateFirstPushMs, false,
                              sched.lateEnded};
  sched.pendingAudio.erase(from, sched.pendingAudio.end());
  sched.lateFrom = sched.kNoLate;
  sched.lateEnded = false;
  Lock lk(mu);
  pushed.push_front(std::move(next));
}

Outcome zo_utt::frameWork(const PassView& view, int32_t capacity) {
  // A tripped teeth stage takes no frame until the next attach: render nothing for it.
  if (view.teethTripped) return Outcome::abandoned;
  if (state.load() == static_cast<int32_t>(State::ramping)) {
    return sched.rampLeft > 0 && view.fill < zo::utt::kRingSlots ? produceRamp() : Outcome::nothing;
  }
  Outcome did = Outcome::nothing;
  if (view.engine != nullptr && sched.inUtterance) {
    if (buffered() > 0 && view.fill < zo::utt::kRingSlots) {
      state.store(static_cast<int32_t>(State::speaking));
      const int32_t n = zo::utt::speechBatch(buffered(), sched.backlog, capacity, sched.inFlight);
      if (n > 0) did = renderSpeech(n);
    } else if (buffered() == 0 && drained()) {
      did = endOfUtterance();
    }
  }
  // While an utterance is open only engine frames are delivered; between utterances
  // one idle frame each time the ring and the paste queue are empty.
  const bool idle = state.load() == static_cast<int32_t>(State::idle);
  if (idle && view.fill + view.pendingJobs == 0 && (did == Outcome::nothing || did == Outcome::done)) {
    did = produceIdle();
  }
  return did;
}

void zo_utt::waitForWork() {
  const bool leaves = leavesAudio();
  Lock lk(mu);
  if (generation == sched.generationSeen && !stop && (leaves || pushed.empty())) {
    work.wait_for(lk, zo::utt::kSlice);
  }
}

bool zo_utt::leavesAudio() const {
  // An utterance the host has ended, or a failed one whose end is decided, only hands
  // out what the engine owes: what the host pushed after its end is its next
  // utterance, which opens once this one is over (its end ramp included).
  if (state.load() == static_cast<int32_t>(State::ramping)) return true;
  return sched.inUtterance && sched.ended && (sched.endCalled || sched.motionFailed);
}

void zo_utt::endByHost(bool endCall) {
  if (sched.inUtterance) {
    sched.ended = true;
    sched.endCalled = sched.endCalled || endCall;
    if (endCall && sched.lateFrom != sched.kNoLate) sched.lateEnded = true;
  }
  sched.droppingAudio = false;
}

int32_t zo_utt::buffered() const { return std::max(sched.frames.buffered(), 0); }

bool zo_utt::drained() const {
  if (sched.inFlight) return false;
  // An engine that failed owes only the frames it decoded before the failure: once
  // those are pulled, the utterance ends as a drained one does.
  if (sched.motionFailed) return sched.backlog == 0;
  return sched.finishSent && sched.total >= 0 && sched.total <= sched.pulled;
}

void zo_utt::pause() {
  Lock lk(mu);
  if (generation == sched.generationSeen && !stop) work.wait_for(lk, zo::utt::kSlice);
}

bool zo_utt::needRequest(bool batchWish) const {
  // A failed engine is asked for the frames it owes alone, until none is owed; audio
  // it would take joins a failed utterance.
  if (sched.motionFailed) return !drained() && (batchWish || buffered() < zo::utt::kWantBuffered);
  if (!sched.pendingAudio.empty()) return true;
  if (sched.ended && !sched.finishSent) return true;
  // The reasons below only poll the engine: one that answered with nothing is not
  // asked again before a slice of the steady clock has passed.
  if (zo::utt::nowMs() < sched.nextPollMs) return false;
  return batchWish || (buffered() < zo::utt::kWantBuffered && !drained());
}

void zo_utt::openUtterance(double firstPush) {
  sched.inUtterance = true;
  sched.ended = sched.endCalled = sched.spoke = sched.finishSent = sched.motionFailed = false;
  sched.resetPending = true;
  sched.speechCount = 0;
  sched.frames.clear();
  sched.pulled = sched.backlog = 0;
  sched.total = -1;
  sched.hybridHigh = 0;
  sched.nextPollMs = 0;
  sched.onsetPushMs = firstPush;
  int32_t idle = static_cast<int32_t>(State::idle);
  state.compare_exchange_strong(idle, static_cast<int32_t>(State::starting));
}

void zo_utt::closeUtterance() {
  sched.inUtterance = sched.ended = sched.endCalled = sched.spoke = false;
  sched.resetPending = sched.finishSent = sched.motionFailed = false;
  sched.speechCount = 0;
  sched.frames.clear();
  sched.pendingAudio.clear();
  sched.lateFrom = sched.kNoLate;
  sched.lateEnded = false;
  sched.pulled = sched.backlog = 0;
  sched.total = -1;
  sched.hybridHigh = 0;
}

void zo_utt::startRamp(int32_t from, const zo::utt::Keypoints& kp, int32_t steps) {
  const float* target = settings.target.data() + static_cast<size_t>(from) * kKp;
  for (int j = 0; j < kKp; ++j) sched.rampDelta[j] = kp[j] - target[j];
  sched.current = nextFrame(from, nt);
  sched.rampLeft = sched.rampTotal = steps;
  state.store(static_cast<int32_t>(State::ramping));
}

void zo_utt::handleInterruption() {
  LastPulled pulledFrame;
  {
    Lock lk(mu);
    sched.generationSeen = generation;
    pulledFrame = lastPulled;
  }
  teethInterrupted();
  closeUtterance();
  sched.droppingAudio = false;
  if (pulledFrame.any && pulledFrame.kind != zo::utt::kIdle && !settings.target.empty()) {
    startRamp(pulledFrame.driverFrame, pulledFrame.kp, settings.interruptRampFrames);
    return;
  }
  if (pulledFrame.any && pulledFrame.kind == zo::utt::kIdle) sched.current = nextFrame(pulledFrame.driverFrame, nt);
  state.store(static_cast<int32_t>(State::idle));
}

Outcome zo_utt::endOfUtterance() {
  const bool ramp = sched.spoke && !settings.target.empty();
  closeUtterance();
  if (ramp) {
    startRamp(sched.lastFrame, sched.lastKp, settings.rampFrames);
  } else {
    state.store(static_cast<int32_t>(State::idle));
  }
  return Outcome::done;
}

Outcome zo_utt::renderSpeech(int n) {
  const int32_t m = std::min<int32_t>(n, sched.frames.buffered());
  if (m <= 0) return Outcome::nothing;
  FrameBuffer& f = sched.frames;
  zo::utt::CropRenderer* chunk = sched.chunk;
  if (m > 1 && chunk != nullptr && chunk->batch() >= m) {
    const size_t at = static_cast<size_t>(f.read);
    const double t0 = now();
    const float* crops = nullptr;
    try {
      crops = chunk->render(f.idx.data() + at, f.xs.data() + at * kKp, f.xd.data() + at * kKp, m);
    } catch (...) {
      noteRenderFail("b24 chunk", zo::capi::whatOf(std::current_exception()), false);
    }
    if (crops != nullptr) {
      const double perFrame = (now() - t0) / m;
      for (int32_t i = 0; i < m; ++i) {
        if (handSpeech(crops + static_cast<size_t>(i) * cropFloats(), perFrame) == Outcome::abandoned) {
          return Outcome::abandoned;
        }
      }
      sched.current = nextFrame(sched.current, nt);
      return Outcome::done;
    }
  }
  for (int32_t i = 0; i < m; ++i) {
    const size_t at = static_cast<size_t>(f.read);
    const double t0 = now();
    const float* crop = nullptr;
    try {
      crop = director->render(f.idx.data() + at, f.xs.data() + at * kKp, f.xd.data() + at * kKp, 1);
    } catch (...) {
      noteRenderFail("render", zo::capi::whatOf(std::current_exception()), true);
      return Outcome::failed;  // the frame stays buffered for a later pass
    }
    if (handSpeech(crop, now() - t0) == Outcome::abandoned) return Outcome::abandoned;
  }
  sched.current = nextFrame(sched.current, nt);
  return Outcome::done;
}

Outcome zo_utt::handSpeech(const float* crop, double renderMs) {
  FrameBuffer& f = sched.frames;
  const size_t at = static_cast<size_t>(f.read);
  const int32_t d = f.idx[at];
  sched.current = sched.lastFrame = d;
  std::copy_n(f.xd.data() + at * kKp, kKp, sched.lastKp.begin());
  const FrameTag tag{zo::utt::kSpeech, d, sched.speechCount, sched.lastKp, sched.onsetPushMs};
  FrameClock clock{renderMs, 0};
  if (!enqueue(crop, tag, &clock)) return Outcome::abandoned;
  ++sched.speechCount;
  ++f.read;
  sched.spoke = true;
  Lock lk(mu);
  ++stages.aCount;
  stages.aTotal += clock.ms;
  stages.aWait += clock.waitMs;
  counters.render_ema_ms = counters.render_ema_ms == 0 ? clock.ms : 0.9 * counters.render_ema_ms + 0.1 * clock.ms;
  return Outcome::done;
}

Outcome zo_utt::produceRamp() {
  const int32_t i = sched.current;
  const float* target = settings.target.data() + static_cast<size_t>(i) * kKp;
  const int32_t total = sched.rampTotal;
  const int32_t k = total - sched.rampLeft + 1;  // 1 on the first step, total on the last
  const float keep = 1.0f - static_cast<float>(k) / static_cast<float>(total);
  zo::utt::Keypoints kp;
  for (int j = 0; j < kKp; ++j) kp[j] = keep * sched.rampDelta[j] + target[j];
  const float* crop = nullptr;
  try {
    crop = director->render(&i, target, kp.data(), 1);
  } catch (...) {
    noteRenderFail("ramp", zo::capi::whatOf(std::current_exception()), true);
  }
  sched.lastKp = kp;
  sched.lastFrame = i;
  if (crop != nullptr && !enqueue(crop, FrameTag{zo::utt::kRamp, i, -1, kp, 0}, nullptr)) return Outcome::abandoned;
  sched.current = nextFrame(i, nt);
  if (--sched.rampLeft == 0) state.store(static_cast<int32_t>(State::idle));
  return crop != nullptr ? Outcome::done : Outcome::failed;
}

Outcome zo_utt::produceIdle() {
  const int32_t d = sched.current;
  if (!handIdle(FrameTag{zo::utt::kIdle, d, -1, {}, 0})) return Outcome::abandoned;
  sched.current = nextFrame(d, nt);
  return Outcome::done;
}
