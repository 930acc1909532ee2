// The exported zo_utt_ functions and the host-facing bodies behind them.
#include <cstring>

#include "session/zo_utt_session.h"

using zo::capi::ErrorText;
using zo::capi::guarded;
using zo::utt::g_err;

namespace {

constexpr float kSampleScale = 1.0f / 32768.0f;  // signed 16-bit to [-1, 1)

}  // namespace

int zo_utt::ready(ErrorText& err) {
  Lock lk(mu);
  if (failed) {
    err.set(failure);
    return -1;
  }
  return engine != nullptr ? 1 : 0;
}

void zo_utt::pushAudio(const int16_t* samples, int n) {
  std::vector<float> converted(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) converted[static_cast<size_t>(i)] = static_cast<float>(samples[i]) * kSampleScale;
  const double at = now();
  {
    Lock lk(mu);
    // A push a silence time-out after the one before marks where the silence ended
    // the host's utterance; an end call marked it already.
    const bool afterSilence = settings.silenceMs >= 0 && at - latestPushMs >= settings.silenceMs;
    if (n > 0 || afterSilence) {
      if (pushed.empty() || pushed.back().ended || afterSilence) pushed.emplace_back().afterSilence = afterSilence;
      zo::utt::PushedSegment& segment = pushed.back();
      // The first push of audio the scheduler has not yet taken: when that audio opens
      // an utterance, its onset is timed from here.
      if (segment.samples.empty()) segment.firstPushMs = at;
      segment.samples.insert(segment.samples.end(), converted.begin(), converted.end());
    }
    latestPushMs = at;
  }
  work.notify_all();
}

void zo_utt::endUtterance() {
  {
    Lock lk(mu);
    // The end's place in the pushed audio: what comes after it is the next utterance's.
    if (pushed.empty()) pushed.emplace_back();
    pushed.back().ended = true;
  }
  work.notify_all();
}

void zo_utt::interrupt() {
  {
    Lock lk(mu);
    pushed.clear();
    ring.dropAll();
    for (zo::utt::PasteJob& job : pasteQueue) crops.give(std::move(job.crop));
    pasteQueue.clear();
    ++generation;
  }
  work.notify_all();
  stage.notify_all();
}

int zo_utt::framesAvailable() { return static_cast<int>(ring.waiting.load(std::memory_order_acquire)); }

int zo_utt::pullFrame(uint8_t* buf, uint64_t cap, zo_utt_frame_info* info, ErrorText& err) {
  if (ring.waiting.load(std::memory_order_acquire) == 0) return 0;
  zo::utt::OutputSlot* slot = nullptr;
  {
    Lock lk(mu);
    if (ring.fill() == 0) return 0;
    slot = &ring.slots[ring.read % zo::utt::kRingSlots];
    if (cap < slot->rgb.size()) {
      err.set("zo_utt_pull_frame: buffer too small");
      return 0;
    }
    if (info != nullptr) *info = {slot->seq, slot->kind, slot->driverFrame, slot->onset};
    lastPulled = {true, slot->kind, slot->driverFrame, slot->kp};
    ring.taken();
    ++counters.frames_pulled;
    if (slot->kind == zo::utt::kSpeech) ++counters.speech_frames_pulled;
    slot->reading = true;
  }
  // The frame is copied without the mutex, which every producer needs meanwhile:
  // none reserves this slot until the copy is done.
  std::memcpy(buf, slot->rgb.data(), slot->rgb.size());
  {
    Lock lk(mu);
    slot->reading = false;
  }
  work.notify_all();
  return 1;
}

void zo_utt::getStats(zo_utt_stats* out) {
  Lock lk(mu);
  *out = counters;
  out->state = state.load();
}

int zo_utt::renderStatus(char* text, int cap, int64_t* count, ErrorText& err) {
  Lock lk(mu);
  if (count != nullptr) *count = status.count;
  if (text != nullptr && cap > 0) {
    zo::capi::copyMessage(status.text, text, cap);
    text[cap - 1] = '\0';
  }
  if (!status.fatal) return 0;
  err.set(status.text);  // a fatal failure on a session thread reaches the host's thread too
  return -1;
}

extern "C" {

zo_utt* zo_utt_create(zo_ctx* ctx, const zo_utt_opts* opts) {
  ErrorText& err = g_err();
  err.clear();
  if (ctx == nullptr || opts == nullptr) {
    err.set("zo_utt_create: NULL ctx/opts");
    return nullptr;
  }
  return guarded(err, "zo_utt_create", static_cast<zo_utt*>(nullptr), [&] { return zo::utt::create(*ctx, *opts); });
}

zo_utt* zo_utt_open(zo_ctx* ctx, const char* motion_dir) {
  if (ctx == nullptr) {
    g_err().set("zo_utt_open: NULL ctx");
    return nullptr;
  }
  zo_utt_opts opts{};
  opts.motion_dir = motion_dir;
  return zo_utt_create(ctx, &opts);
}

int zo_utt_ready(zo_utt* u) {
  ErrorText& err = g_err();
  if (u == nullptr) return -1;
  return guarded(err, "zo_utt_ready", -1, [&] { return u->ready(err); });
}

int zo_utt_push_audio(zo_utt* u, const int16_t* samples, int n) {
  ErrorText& err = g_err();
  if (u == nullptr || samples == nullptr || n < 0) {
    err.set("zo_utt_push_audio: bad args");
    return 0;
  }
  return guarded(err, "zo_utt_push_audio", 0, [&] {
    u->pushAudio(samples, n);
    return 1;
  });
}

void zo_utt_end_utterance(zo_utt* u) {
  if (u == nullptr) return;
  guarded(g_err(), "zo_utt_end_utterance", 0, [&] {
    u->endUtterance();
    return 0;
  });
}

void zo_utt_interrupt(zo_utt* u) {
  if (u == nullptr) return;
  guarded(g_err(), "zo_utt_interrupt", 0, [&] {
    u->interrupt();
    return 0;
  });
}

int zo_utt_frames_available(zo_utt* u) {
  if (u == nullptr) return 0;
  return guarded(g_err(), "zo_utt_frames_available", 0, [&] { return u->framesAvailable(); });
}

int zo_utt_pull_frame(zo_utt* u, uint8_t* buf, uint64_t cap, zo_utt_frame_info* info) {
  ErrorText& err = g_err();
  if (u == nullptr || buf == nullptr) {
    err.set("zo_utt_pull_frame: bad args");
    return 0;
  }
  return guarded(err, "zo_utt_pull_frame", 0, [&] { return u->pullFrame(buf, cap, info, err); });
}

void zo_utt_get_stats(zo_utt* u, zo_utt_stats* out) {
  if (u == nullptr || out == nullptr) return;
  guarded(g_err(), "zo_utt_get_stats", 0, [&] {
    u->getStats(out);
    return 0;
  });
}

int zo_utt_render_status(zo_utt* u, char* text, int cap, int64_t* count) {
  if (u == nullptr) return 0;
  ErrorText& err = g_err();
  return guarded(err, "zo_utt_render_status", 0, [&] { return u->renderStatus(text, cap, count, err); });
}

const char* zo_utt_last_error(void) { return g_err().get(); }

void zo_utt_destroy(zo_utt* u) { delete u; }

}  // extern "C"
