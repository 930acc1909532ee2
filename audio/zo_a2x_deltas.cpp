// Whole-clip deltas: one 63-float delta per 640-sample frame in a single call,
// through the shared 8 s encoder and the engine's networks, leaving the streaming
// state untouched.
#include <algorithm>
#include <vector>

#include "audio/zo_a2x_engine.h"
#include "audio/zo_a2x_run.h"

namespace zo::a2x {
namespace {

// Turns a clip of samples into denormalised keypoint deltas in three passes: clipFeatures builds
// the feature rows, clipEncoder runs them through the encoder in overlapping bands, and deltas
// steps the decoder frame by frame, feeding its output back. The wn values take a side path:
// clipEncoder leaves them in the engine's deltas_wn and zo_a2x_deltas_wn copies them out
// afterwards, so another clip on the same engine replaces them.
constexpr int64_t kOfflineBand = 24;  // query frames of one encoder band

// Feature rows of every frame of the clip, from 8 s windows with a 4 s hop: frame f
// comes from window 0 below 200, else from window floor(f / 100) - 1.
std::vector<float> clipFeatures(zo_a2x& a, const float* pcm, int64_t n, int64_t T) {
  std::vector<float> feat(static_cast<size_t>(T) * kFeatRow, 0.0f);
  std::vector<bool> filled(static_cast<size_t>(T), false);
  std::vector<float> window(kWindowSamples);
  for (int64_t k = 0; kHopFrames * k < T; ++k) {
    // A window past the clip's end copies fewer samples than it holds, so without this it would
    // keep the previous window's tail. The zero padding counts in the normalisation's mean and
    // variance.
    std::fill(window.begin(), window.end(), 0.0f);
    const int64_t from = k * kHopFrames * kFrameSamples;
    if (n - from > 0) std::copy(pcm + from, pcm + from + std::min<int64_t>(n - from, kWindowSamples), window.begin());
    normalise_window(window.data(), window.size());
    // On a short-window engine this may be the call that loads the 8 s encoder; a load failure
    // throws out to deltas.
    const Ort::Value out = run_shared(w2v8(a), "input_values", window.data(), {1, kWindowSamples}, "audio_emb");
    const float* emb = floatOutput(out, "audio_emb", size_t{kLayers} * kWindowFrames * kWidth, true);
    for (int64_t i = k == 0 ? 0 : kSkipFrames; i < kWindowFrames; ++i) {
      const int64_t f = kHopFrames * k + i;
      if (f >= T) break;
      // The first window to reach a frame wins: frame 250 comes from window 1 at i = 150.
      if (filled[static_cast<size_t>(f)]) continue;
      for (int l = 0; l < kLayers; ++l) {
        // The encoder's output is ordered layer, frame, width; feature rows are ordered frame,
        // layer, width.
        store_feature_row(&feat[static_cast<size_t>(f) * kFeatRow + l * kWidth],
                          emb + (static_cast<size_t>(l) * kWindowFrames + i) * kWidth, kWidth);
      }
      filled[static_cast<size_t>(f)] = true;
    }
  }
  return feat;
}

// Encoder rows of every frame, in bands of 24 query frames with the keys of the reach.
std::vector<float> clipEncoder(zo_a2x& a, const std::vector<float>& feat, int64_t T) {
  const size_t h = static_cast<size_t>(a.h);
  std::vector<float> rows(static_cast<size_t>(T) * h);
  if (a.has_wn) a.deltas_wn.assign(static_cast<size_t>(T), 0.0f);
  std::vector<float> out, outWn;
  for (int64_t q0 = 0; q0 < T;) {
    const int64_t q1 = std::min(q0 + kOfflineBand, T);
    // Keys reach past the queries on both sides, and the rows computed for those extra keys are
    // dropped. With T = 60, left_reach 30 and window_reach 6, q0 = 48 gives keys 18 to 59, and
    // rows 30 to 41 of the output are kept.
    const int64_t k0 = std::max<int64_t>(0, q0 - a.left_reach);
    const int64_t k1 = std::min(q1 + a.window_reach, T);
    run_encoder_band(a, &feat[static_cast<size_t>(k0) * kFeatRow], k0, k1 - k0, out, a.has_wn ? &outWn : nullptr);
    std::copy(out.begin() + static_cast<std::ptrdiff_t>((q0 - k0) * a.h),
              out.begin() + static_cast<std::ptrdiff_t>((q1 - k0) * a.h),
              rows.begin() + static_cast<std::ptrdiff_t>(q0 * a.h));
    if (a.has_wn) std::copy(outWn.begin() + (q0 - k0), outWn.begin() + (q1 - k0), a.deltas_wn.begin() + q0);
    q0 = q1;
  }
  return rows;
}

int32_t deltas(zo_a2x& a, const float* pcm, int32_t n, float* out, int32_t max) {
  if (n < 1) return 0;
  // Rounds up, so a partial last frame counts: 640 samples give 1 frame, 641 give 2.
  const int64_t T = (int64_t{n} + kFrameSamples - 1) / kFrameSamples;
  // Returned before any network runs and without setting an error text.
  if (T > max) return -2;
  return capi::guarded(g_err(), "zo_a2x_deltas", -1, [&] {
    if (pcm == nullptr || out == nullptr) throw std::runtime_error("null samples or output array");
    const std::vector<float> feat = clipFeatures(a, pcm, n, T);
    const std::vector<float> rows = clipEncoder(a, feat, T);
    std::array<float, kKp> prev{};
    if (!a.primed_prev.empty()) std::copy(a.primed_prev.begin(), a.primed_prev.end(), prev.begin());
    // A copy, so stepping the decoder leaves the primed state intact for the next clip or reset.
    std::vector<float> state = a.primed_h.empty() ? std::vector<float>(static_cast<size_t>(a.h), 0.0f) : a.primed_h;
    for (int64_t t = 0; t < T; ++t) {
      run_decoder_step(a, &rows[static_cast<size_t>(t) * a.h], prev.data(), state.data());
      // prev stays in the decoder's normalised units for the next step; just the written value is
      // scaled back.
      for (int i = 0; i < kKp; ++i) out[t * kKp + i] = prev[i] * a.norm_std[i] + a.norm_mean[i];
    }
    return static_cast<int32_t>(T);
  });
}

}  // namespace
}  // namespace zo::a2x

using zo::a2x::g_err;

extern "C" {

int32_t zo_a2x_deltas(zo_a2x* a, const float* pcm, int32_t n, float* out, int32_t max) {
  if (!a) {
    g_err().set("zo_a2x_deltas: null engine");
    return -1;
  }
  return zo::a2x::deltas(*a, pcm, n, out, max);
}

int32_t zo_a2x_deltas_wn(zo_a2x* a, const float* pcm, int32_t n, float* out, float* wn, int32_t max) {
  if (!a) {
    g_err().set("zo_a2x_deltas_wn: null engine");
    return -1;
  }
  // Unlike zo_a2x_pull_wn, which writes zeros when the encoder has no wn output, this call
  // refuses.
  if (!a->has_wn) {
    g_err().set("zo_a2x_deltas_wn: encoder declares no wn output");
    return -3;
  }
  const int32_t r = zo::a2x::deltas(*a, pcm, n, out, max);
  if (r >= 0) {
    // Checked after the decode, so out is already filled when this returns -1.
    if (r > 0 && wn == nullptr) {
      g_err().set("zo_a2x_deltas_wn: null wn array");
      return -1;
    }
    const size_t copied = std::min(static_cast<size_t>(r), a->deltas_wn.size());
    std::copy(a->deltas_wn.begin(), a->deltas_wn.begin() + static_cast<std::ptrdiff_t>(copied), wn);
    std::fill(wn + copied, wn + r, 0.0f);
  }
  return r;
}

}  // extern "C"
