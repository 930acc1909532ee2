// The utterance calls of the a2x engine: reset with the driver-frame walk, push,
// finish, total and the small accessors.
#include <algorithm>
#include <climits>

#include "audio/zo_a2x_engine.h"

namespace zo::a2x {
namespace {

// Buffers past this capacity are released at a reset, so one very long utterance
// does not pin its memory; smaller ones keep theirs for the next utterance.
constexpr size_t kKeepCapacityBytes = 16u << 20;

void emptyBuffer(std::vector<float>& v) {
  if (v.capacity() * sizeof(float) > kKeepCapacityBytes) {
    std::vector<float>().swap(v);
  } else {
    v.clear();
  }
}

// x modulo m taken into 0 .. m - 1, for m >= 1.
int64_t wrap(int64_t x, int64_t m) {
  const int64_t r = x % m;
  return r < 0 ? r + m : r;
}

}  // namespace

int32_t walk_index(int32_t nt, int32_t start, int32_t dir, int32_t mode, int64_t k) {
  if (nt < 2) return 0;
  const int64_t p = int64_t{start} + k * dir;
  if (mode != 0) return static_cast<int32_t>(wrap(p, nt));
  const int64_t period = 2 * (int64_t{nt} - 1);
  const int64_t r = wrap(p, period);
  return static_cast<int32_t>(r <= nt - 1 ? r : period - r);
}

void reset(zo_a2x& a, int32_t start, int32_t dir, int32_t mode) {
  if (start < 0) start = walk_index(a.nt, a.walk_start, a.walk_dir, a.walk_mode, a.pulled);
  for (std::vector<float>* v : {&a.pcm, &a.feat, &a.enc_buf, &a.deltas, &a.wn}) emptyBuffer(*v);
  a.finished = false;
  a.pulled = a.feat_next = a.feat_ready = a.encoded = a.decoded = 0;
  a.pcm_base = 0;
  a.feat_base = a.enc_base = a.delta_base = 0;
  if (!a.primed_prev.empty() && !a.primed_h.empty()) {
    std::copy(a.primed_prev.begin(), a.primed_prev.end(), a.ar_prev.begin());
    a.ar_h = a.primed_h;
  } else {
    a.ar_prev.fill(0.0f);
    a.ar_h.assign(static_cast<size_t>(a.h), 0.0f);
  }
  a.walk_start = start;
  a.walk_dir = dir < 0 ? -1 : 1;
  a.walk_mode = mode;
}

int64_t pushed_samples(const zo_a2x& a) { return a.pcm_base + static_cast<int64_t>(a.pcm.size()); }

}  // namespace zo::a2x

extern "C" {

int32_t zo_a2x_nt(const zo_a2x* a) { return a ? a->nt : 0; }

int32_t zo_a2x_width(const zo_a2x* a) { return a && a->has_wn ? 1 : 0; }

void zo_a2x_set_eager(zo_a2x* a, int32_t value) {
  if (a) a->eager = value;
}

void zo_a2x_reset(zo_a2x* a, int32_t start, int32_t dir, int32_t mode) {
  if (!a) return;
  zo::capi::guarded(zo::a2x::g_err(), "zo_a2x_reset", 0, [&] {
    zo::a2x::reset(*a, start, dir, mode);
    return 0;
  });
}

int32_t zo_a2x_push(zo_a2x* a, const float* samples, int32_t n) {
  if (!a || !samples || n < 1) return 1;
  return zo::capi::guarded(zo::a2x::g_err(), "zo_a2x_push", 1, [&] {
    a->pcm.insert(a->pcm.end(), samples, samples + n);
    return 1;
  });
}

void zo_a2x_finish(zo_a2x* a) {
  if (a) a->finished = true;
}

int32_t zo_a2x_total(const zo_a2x* a) {
  if (!a || !a->finished) return -1;
  const int64_t frames = (zo::a2x::pushed_samples(*a) + 639) / 640;
  return static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
}

}  // extern "C"
