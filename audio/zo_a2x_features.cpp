// The streaming feature stage: retained speech becomes 9216 binary16-rounded values
// per frame, from 8 s windows of the shared encoder or from the short-window pair.
#include <algorithm>
#include <climits>
#include <cmath>

#include "audio/zo_a2x_engine.h"
#include "audio/zo_a2x_half.h"
#include "audio/zo_a2x_run.h"

namespace zo::a2x {
namespace {

constexpr int64_t kBlockSamples = int64_t{kBlockFrames} * kFrameSamples;  // 5120
// 200 frames of an 8 s window span trunk steps 0 .. 1598 (80 samples each) evenly.
constexpr double kTrunkStepsPerFrame = 1598.0 / 199.0;
constexpr int kTrunkHop = 80;

void growRows(std::vector<float>& v, int64_t rows, size_t width) {
  const size_t want = static_cast<size_t>(std::max<int64_t>(rows, 0)) * width;
  if (v.size() < want) v.resize(want, 0.0f);
}

// Copies samples [from, to) of the utterance into buf at (sample - origin); `what`
// names the data when the retained audio no longer holds `from`.
void copySamples(const zo_a2x& a, int64_t from, int64_t to, int64_t origin, float* buf, const char* what) {
  if (to <= from) return;
  if (from < a.pcm_base) behind(what);
  std::copy(a.pcm.begin() + (from - a.pcm_base), a.pcm.begin() + (to - a.pcm_base), buf + (from - origin));
}

// One trunk run on a normalised 2 s window: its binary16 output [1, 640, lt], whose
// length every run must agree on.
const uint16_t* runTrunk(const WinPair& pair, const float* window, Ort::Value& out, int64_t* lt) {
  out = run_shared(*pair.g_w2vwin_trunk, "input_values", window, {1, kWinSamples}, pair.g_w2vwin_trunk_out.c_str());
  const uint16_t* trunk = halfOutput3(out, pair.g_w2vwin_trunk_out.c_str(), kTrunkChannels, lt);
  pair.recordLt(*lt);
  return trunk;
}

}  // namespace

// Sum of f(x[i]) in double over four interleaved partial sums, so the additions
// of neighbouring values do not wait for each other.
template <class F>
double sum4(const float* x, size_t n, F f) {
  double s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t k = 0; k < 4; ++k) s[k] += f(x[i + k]);
  }
  for (; i < n; ++i) s[0] += f(x[i]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

void normalise_window(float* x, size_t n) {
  const double mean = sum4(x, n, [](float v) { return static_cast<double>(v); }) / static_cast<double>(n);
  const double squares = sum4(x, n, [mean](float v) { return (v - mean) * (v - mean); });
  const float variance = static_cast<float>(squares / static_cast<double>(n));
  const double r = 1.0f / std::sqrt(variance + 1e-7f);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((x[i] - mean) * r);
}

void store_feature_row(float* dst, const float* src, size_t n) { roundHalfFlushed(src, dst, n); }

int64_t usable_samples(const zo_a2x& a) {
  const int64_t s = pushed_samples(a);
  if (a.finished) return s;
  // Whole blocks of 8 frames; a block counts once at most 639 of its samples are missing.
  return std::min(s, kBlockSamples * ((s + kFrameSamples - 1) / kBlockSamples));
}

int32_t available_frames(const zo_a2x& a) {
  return static_cast<int32_t>(std::min<int64_t>((usable_samples(a) + kFrameSamples - 1) / kFrameSamples, INT32_MAX));
}

int32_t feature_frontier(const zo_a2x& a) {
  const int32_t A = available_frames(a);
  if (a.finished) return A;
  if (!a.short_win) return std::max(0, A - a.right);
  const int64_t blockEnds = usable_samples(a) / kFrameSamples - a.right_win;  // the last f1 whose window fits
  return static_cast<int32_t>(std::max<int64_t>(0, blockEnds) / kBlockFrames * kBlockFrames);
}

void fill_feat(zo_a2x& a, int32_t need) {
  growRows(a.feat, int64_t{need} - a.feat_base, kFeatRow);
  const int64_t U = usable_samples(a);
  const int32_t A = available_frames(a);
  std::vector<float> window;
  while (a.feat_ready < need) {
    const int32_t w0 = a.feat_next;
    const int64_t from = int64_t{w0} * kFrameSamples;
    window.assign(kWindowSamples, 0.0f);
    copySamples(a, from, std::min(U, from + kWindowSamples), from, window.data(), "8 s window audio");
    normalise_window(window.data(), window.size());
    const Ort::Value out = run_shared(w2v8(a), "input_values", window.data(), {1, kWindowSamples}, "audio_emb");
    const float* emb = floatOutput(out, "audio_emb", size_t{kLayers} * kWindowFrames * kWidth, true);
    const int32_t skip = w0 == 0 ? 0 : kSkipFrames;
    const int32_t end = w0 + kWindowFrames;
    const int32_t limit = a.finished ? end : std::min(end, std::max(0, A - a.right));
    for (int32_t i = skip; i < kWindowFrames; ++i) {
      const int32_t f = w0 + i;
      if (f < a.feat_ready) continue;
      if (f >= limit) break;
      if (f < a.feat_base) behind("feat frame");
      growRows(a.feat, int64_t{f} + 1 - a.feat_base, kFeatRow);
      float* row = &a.feat[static_cast<size_t>(f - a.feat_base) * kFeatRow];
      for (int l = 0; l < kLayers; ++l) {
        store_feature_row(row + l * kWidth, emb + (static_cast<size_t>(l) * kWindowFrames + i) * kWidth, kWidth);
      }
    }
    a.feat_ready = std::max(a.feat_ready, std::min(limit, end));
    // An incomplete window runs again, whole, once more audio or the finish arrives.
    if (!a.finished && limit <= w0 + kWindowFrames - 1) break;
    a.feat_next += kHopFrames;
  }
}

int64_t trunk_window_start(int64_t f0, int32_t rightWin) {
  return (rightWin + f0 + kBlockFrames) * kFrameSamples - kWinSamples;
}

double trunk_position(int64_t f, int64_t start) {
  // Where the 8 s path would put frame f: local position fl of the window at base.
  const int64_t base = f < kWindowFrames ? 0 : (f / kHopFrames - 1) * kHopFrames;
  const int64_t fl = f - base;
  return static_cast<double>(base * kFrameSamples - start) / kTrunkHop + static_cast<double>(fl) * kTrunkStepsPerFrame;
}

TrunkSteps short_window_steps(int32_t rightWin) {
  // Block positions repeat every 200 frames past the first 200 (the lcm of the
  // 8-frame block and the 100-frame hop), so the blocks below 400 cover every case.
  TrunkSteps s{INT64_MAX, INT64_MIN};
  for (int64_t f0 = 0; f0 < 2 * kWindowFrames; f0 += kBlockFrames) {
    const int64_t start = trunk_window_start(f0, rightWin);
    for (int64_t f = f0; f < f0 + kBlockFrames; ++f) {
      const auto i0 = static_cast<int64_t>(std::floor(trunk_position(f, start)));
      s.lowest = std::min(s.lowest, i0);
      s.highest = std::max(s.highest, i0);
    }
  }
  return s;
}

int32_t run_trunk_on_silence(const WinPair& pair) {
  const std::vector<float> silence(kWinSamples, 0.0f);  // normalised, it stays all zero
  Ort::Value out{nullptr};
  int64_t lt = 0;
  runTrunk(pair, silence.data(), out, &lt);
  return pair.lt();
}

void fill_feat_win(zo_a2x& a, int32_t upto) {
  growRows(a.feat, int64_t{upto} - a.feat_base, kFeatRow);
  if (upto <= a.feat_ready) return;
  const WinPair& pair = *a.w2v_win;
  const int64_t U = usable_samples(a);
  std::vector<float> window(kWinSamples);
  std::vector<float> x(size_t{kBlockFrames} * kTrunkChannels);
  for (;;) {
    const int32_t f0 = a.feat_next;
    const int32_t f1 = f0 + kBlockFrames;
    const int64_t start = trunk_window_start(f0, a.right_win);
    const int64_t end = start + kWinSamples;
    if (end > U && !a.finished) return;  // the block waits for audio
    std::fill(window.begin(), window.end(), 0.0f);
    copySamples(a, std::max<int64_t>(start, 0), std::min(end, U), start, window.data(), "w2v window audio");
    normalise_window(window.data(), window.size());

    Ort::Value trunkOut{nullptr};
    int64_t lt = 0;
    const uint16_t* trunk = runTrunk(pair, window.data(), trunkOut, &lt);
    for (int32_t f = f0; f < f1; ++f) {
      const double pos = trunk_position(f, start);
      const double i0 = std::floor(pos);
      if (i0 < 0 || i0 >= static_cast<double>(lt)) throw std::runtime_error("w2v_win: trunk pos out of range");
      const int64_t k0 = static_cast<int64_t>(i0);
      const int64_t k1 = std::min(k0 + 1, lt - 1);
      const double w = pos - i0;
      float* row = &x[static_cast<size_t>(f - f0) * kTrunkChannels];
      for (int c = 0; c < kTrunkChannels; ++c) {
        const double v0 = widenHalfFlush(trunk[c * lt + k0]);
        const double v1 = widenHalfFlush(trunk[c * lt + k1]);
        row[c] = roundHalfFlush(static_cast<float>(v0 * (1.0 - w) + v1 * w));
      }
    }
    const Ort::Value headOut = run_shared(*pair.g_w2vwin_head, "x", x.data(), {kBlockFrames, kTrunkChannels}, "emb");
    const float* emb = floatOutput(headOut, "emb", size_t{kBlockFrames} * kFeatRow);
    if (a.feat_base > f0) behind("feat block");
    growRows(a.feat, int64_t{f1} - a.feat_base, kFeatRow);
    store_feature_row(&a.feat[static_cast<size_t>(f0 - a.feat_base) * kFeatRow], emb, size_t{kBlockFrames} * kFeatRow);
    a.feat_next = a.feat_ready = f1;
    if (a.feat_ready >= upto) return;
  }
}

}  // namespace zo::a2x
