// The streaming decode: decodable counts, the banded streaming encoder, the
// autoregressive decoder committed frame by frame, the pulls and the retention of
// bounded buffers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/zo_a2x_engine.h"
#include "audio/zo_a2x_run.h"

namespace zo::a2x {
namespace {

constexpr int32_t kBandFrames = 64;        // query frames of one streaming encoder band
constexpr int32_t kAvailStepLong = 64;     // avail's look-ahead on the 8 s path
constexpr int32_t kRetainRows = 128;       // rows that must be removable before a move
constexpr int64_t kRetainSamples = 81920;  // 5.12 s of samples, likewise

// Removes the first `rows` rows of `width` values (at most all); capacity stays.
void dropFront(std::vector<float>& v, int64_t rows, size_t width) {
  const size_t n = std::min(v.size(), static_cast<size_t>(rows) * width);
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// Frames the decoder may produce now. Before the finish a frame needs the encoder's
// whole reach of final feature rows: the larger of the reach and the right context,
// and never a key past the feature frontier (a missing row would read as zeros).
int32_t decodable(const zo_a2x& a) {
  const int32_t A = available_frames(a);
  if (a.finished) return A;
  const int32_t byReach = A - std::max(a.window_reach, a.right);
  const int32_t byFeatures = feature_frontier(a) - a.window_reach;
  return std::max(0, std::min(byReach, byFeatures));
}

void encodeBands(zo_a2x& a, int32_t target, int32_t A) {
  const size_t h = static_cast<size_t>(a.h);
  const int64_t rows = int64_t{target} - a.enc_base;
  a.enc_buf.resize(static_cast<size_t>(rows) * h, 0.0f);
  if (a.has_wn) a.wn.resize(static_cast<size_t>(rows), 0.0f);
  const int64_t P = pos_rows(a);
  std::vector<float> out, outWn;
  for (int64_t q0 = a.encoded; q0 < target;) {
    int64_t q1 = std::min<int64_t>(q0 + kBandFrames, target);
    const int64_t k0 = std::max<int64_t>(0, q0 - a.left_reach);
    int64_t k1 = std::min<int64_t>(q1 + a.window_reach, A);
    if (q0 < P) {  // a band inside the positional table ends at its last row
      q1 = std::min(q1, P);
      k1 = std::min(k1, P);
    }
    if (k0 < a.feat_base || q0 < a.enc_base) behind("encoder band");
    const size_t featRows = static_cast<size_t>(k1 - a.feat_base);
    if (a.feat.size() < featRows * kFeatRow) a.feat.resize(featRows * kFeatRow, 0.0f);
    run_encoder_band(a, &a.feat[static_cast<size_t>(k0 - a.feat_base) * kFeatRow], k0, k1 - k0, out,
                     a.has_wn ? &outWn : nullptr);
    std::copy(out.begin() + static_cast<std::ptrdiff_t>((q0 - k0) * a.h),
              out.begin() + static_cast<std::ptrdiff_t>((q1 - k0) * a.h),
              a.enc_buf.begin() + static_cast<std::ptrdiff_t>((q0 - a.enc_base) * a.h));
    if (a.has_wn) {
      std::copy(outWn.begin() + (q0 - k0), outWn.begin() + (q1 - k0), a.wn.begin() + (q0 - a.enc_base));
    }
    q0 = q1;
  }
  a.encoded = target;
}

void decodeFrames(zo_a2x& a, int32_t target) {
  if (a.decoded < a.enc_base || a.decoded < a.delta_base) behind("decoder frame");
  a.deltas.resize(static_cast<size_t>(int64_t{target} - a.delta_base) * kKp, 0.0f);
  for (int32_t t = a.decoded; t < target; ++t) {
    run_decoder_step(a, &a.enc_buf[static_cast<size_t>(t - a.enc_base) * a.h], a.ar_prev.data(), a.ar_h.data());
    float* delta = &a.deltas[static_cast<size_t>(t - a.delta_base) * kKp];
    for (int i = 0; i < kKp; ++i) delta[i] = a.ar_prev[i] * a.norm_std[i] + a.norm_mean[i];
    // Committed per frame: the decoder state now belongs to frame t, so a later
    // failure leaves `decoded` and the state in step for the retry.
    a.decoded = t + 1;
  }
}

void retain(zo_a2x& a) {
  const int64_t keep = std::max<int64_t>(0, int64_t{a.feat_next} * kFrameSamples - kWinSamples);
  if (keep - a.pcm_base >= kRetainSamples) {
    const size_t n = std::min(a.pcm.size(), static_cast<size_t>(keep - a.pcm_base));
    a.pcm.erase(a.pcm.begin(), a.pcm.begin() + static_cast<std::ptrdiff_t>(n));
    a.pcm_base += static_cast<int64_t>(n);
  }
  const int32_t fkeep = std::max(0, std::min(a.feat_ready, a.encoded - a.left_reach));
  if (fkeep - a.feat_base >= kRetainRows) {
    dropFront(a.feat, fkeep - a.feat_base, kFeatRow);
    a.feat_base = fkeep;
  }
  const int32_t ekeep = std::min(a.decoded, a.pulled);
  if (ekeep - a.enc_base >= kRetainRows) {
    dropFront(a.enc_buf, ekeep - a.enc_base, static_cast<size_t>(a.h));
    dropFront(a.wn, ekeep - a.enc_base, 1);
    a.enc_base = ekeep;
  }
  if (a.pulled - a.delta_base >= kRetainRows) {
    dropFront(a.deltas, a.pulled - a.delta_base, kKp);
    a.delta_base = a.pulled;
  }
}

int32_t zo_a2x_pull_core(zo_a2x& a, int32_t* idx, float* xs, float* xd, float* wn, int32_t max) {
  // A failed decode leaves its text; the frames it decoded before failing are
  // handed out all the same.
  if (a.pulled >= a.decoded) extend(a, static_cast<int32_t>(std::min<int64_t>(decodable(a), int64_t{a.pulled} + max)));
  const int32_t L = std::min(decodable(a), a.decoded);
  if (max < 1 || L <= a.pulled) return 0;
  int32_t k = 0;
  for (; a.pulled < L && k < max; ++k) {
    const int32_t t = a.pulled;
    idx[k] = walk_index(a.nt, a.walk_start, a.walk_dir, a.walk_mode, t);
    const float* source = &a.xs_target[static_cast<size_t>(idx[k]) * kKp];
    const float* delta = &a.deltas[static_cast<size_t>(t - a.delta_base) * kKp];
    for (int i = 0; i < kKp; ++i) {
      xs[k * kKp + i] = source[i];
      xd[k * kKp + i] = source[i] + delta[i];
    }
    if (wn) {
      const int64_t at = int64_t{t} - a.enc_base;
      wn[k] = a.has_wn && at >= 0 && at < static_cast<int64_t>(a.wn.size()) ? a.wn[static_cast<size_t>(at)] : 0.0f;
    }
    a.pulled = t + 1;
  }
  retain(a);
  return k;
}

}  // namespace

int64_t pos_rows(const zo_a2x& a) { return static_cast<int64_t>(a.pos.size()) / a.h; }

int64_t pos_row_of(int64_t P, int64_t j) {
  if (j < P) return j;
  const int64_t half = P / 2;
  return half + (j - P) % (P - half);
}

void run_encoder_band(zo_a2x& a, const float* feat, int64_t k0, int64_t n, std::vector<float>& encRows,
                      std::vector<float>* wnOut) {
  const size_t h = static_cast<size_t>(a.h);
  std::vector<float> attn(static_cast<size_t>(n * n));
  for (int64_t q = 0; q < n; ++q) {
    for (int64_t k = 0; k < n; ++k) {
      const bool seen = q - a.left <= k && k <= q + a.window;
      attn[static_cast<size_t>(q * n + k)] = seen ? 0.0f : -std::numeric_limits<float>::infinity();
    }
  }
  const int64_t P = pos_rows(a);
  std::vector<float> posWindow(static_cast<size_t>(n) * h);
  for (int64_t j = 0; j < n; ++j) {
    const float* row = &a.pos[static_cast<size_t>(pos_row_of(P, k0 + j)) * h];
    std::copy(row, row + h, posWindow.begin() + static_cast<std::ptrdiff_t>(j * a.h));
  }
  const Ort::Value inputs[] = {
      floatInput(a.mem, feat, static_cast<size_t>(n) * kFeatRow, {1, n, kLayers, kWidth}),
      floatInput(a.mem, posWindow.data(), posWindow.size(), {1, n, a.h}),
      floatInput(a.mem, attn.data(), attn.size(), {1, 1, n, n}),
  };
  const char* inNames[] = {"feat", "pos_window", "attn"};
  const char* outNames[] = {a.enc_out.c_str(), a.enc_out_wn.c_str()};
  const bool withWn = wnOut != nullptr && a.has_wn;
  const std::vector<Ort::Value> out = a.enc->Run(a.run_opts, inNames, inputs, 3, outNames, withWn ? 2 : 1);
  const float* rows = floatOutput(out[0], outNames[0], static_cast<size_t>(n) * h);
  encRows.assign(rows, rows + static_cast<size_t>(n) * h);
  if (withWn) {
    const float* w = floatOutput(out[1], outNames[1], static_cast<size_t>(n));
    wnOut->assign(w, w + n);
  }
}

void run_decoder_step(zo_a2x& a, const float* ctx, float* prev, float* state) {
  const Ort::Value inputs[] = {
      floatInput(a.mem, ctx, static_cast<size_t>(a.h), {1, a.h}),
      floatInput(a.mem, prev, kKp, {1, kKp}),
      floatInput(a.mem, state, static_cast<size_t>(a.h), {1, 1, a.h}),
  };
  const char* inNames[] = {"ctx_t", "prev", "h"};
  const char* outNames[] = {"m", "h_out"};
  const std::vector<Ort::Value> out = a.dec->Run(a.run_opts, inNames, inputs, 3, outNames, 2);
  const float* m = floatOutput(out[0], "m", kKp);
  const float* next = floatOutput(out[1], "h_out", static_cast<size_t>(a.h));
  std::copy(m, m + kKp, prev);
  std::copy(next, next + a.h, state);
}

bool extend(zo_a2x& a, int32_t upto) {
  try {
    const int32_t target = std::min(upto, decodable(a));
    if (target <= a.decoded) return true;
    const int32_t A = available_frames(a);
    const int32_t need = static_cast<int32_t>(std::min<int64_t>(int64_t{target} + a.window_reach, A));
    if (a.short_win) {
      fill_feat_win(a, need);
    } else {
      fill_feat(a, need);
    }
    if (target > a.encoded) encodeBands(a, target, A);
    if (target > a.decoded) decodeFrames(a, target);
    return true;
  } catch (const std::exception& e) {
    g_err().fail("zo_a2x extend", e.what());
  } catch (...) {
    g_err().fail("zo_a2x extend", "unknown failure");
  }
  return false;
}

}  // namespace zo::a2x

using zo::a2x::g_err;

extern "C" {

int32_t zo_a2x_avail(zo_a2x* a) {
  if (!a) return 0;
  const int32_t D = zo::a2x::decodable(*a);
  const int32_t step = a->short_win ? zo::a2x::kBlockFrames : zo::a2x::kAvailStepLong;
  // A failed step leaves its text, and the count still holds every frame decoded
  // before it: those are the caller's to pull.
  if (a->decoded < D) zo::a2x::extend(*a, static_cast<int32_t>(std::min<int64_t>(int64_t{a->decoded} + step, D)));
  return std::max(0, a->decoded - a->pulled);
}

namespace {

int32_t pullChecked(const char* fn, zo_a2x* a, int32_t* idx, float* xs, float* xd, float* wn, bool wantWn,
                    int32_t max) {
  if (!a || !idx || !xs || !xd || (wantWn && !wn)) {
    g_err().set(std::string(fn) + ": null engine or output array");
    return 0;
  }
  return zo::capi::guarded(g_err(), fn, 0, [&] { return zo::a2x::zo_a2x_pull_core(*a, idx, xs, xd, wn, max); });
}

}  // namespace

int32_t zo_a2x_pull(zo_a2x* a, int32_t* idx, float* xs, float* xd, int32_t max) {
  return pullChecked("zo_a2x_pull", a, idx, xs, xd, nullptr, false, max);
}

int32_t zo_a2x_pull_wn(zo_a2x* a, int32_t* idx, float* xs, float* xd, float* wn, int32_t max) {
  return pullChecked("zo_a2x_pull_wn", a, idx, xs, xd, wn, true, max);
}

}  // extern "C"
