// The front end of one block of 5 frames: its window of samples, the log-mel
// spectrogram, the student encoder, the features mapped back to scale, and 5
// conditioning rows appended to cond.
#include <algorithm>
#include <cstring>

#include "audio/zo_motion_engine.h"

using namespace zo::motion;

namespace {

// Encoder rows 6 + 2i and 7 + 2i make frame w + i; the rest is context.
constexpr int kFirstRow = 6;

}  // namespace

void zo_motion::processWindow(int32_t w) {
  const int64_t first = int64_t{kFrameSamples} * w - kBlockLead;
  const auto samples = static_cast<int64_t>(pcm.size());
  for (int64_t j = 0; j < kBlockWindow; ++j) {
    const int64_t i = first + j;
    window[static_cast<size_t>(j)] = i >= 0 && i < samples ? pcm[static_cast<size_t>(i)] : 0.0f;
  }
  logMel(window.data(), stft_window.data(), mel_basis.data(), twiddle.data(), mel.data());
  hubert.run({mel.data()}, {mel.size()}, feat.data(), feat.size(), {1, kEncRows, kFeatures});
  for (int r = 0; r < kEncRows; ++r) {
    float* row = &feat[static_cast<size_t>(r) * kFeatures];
    for (int c = 0; c < kFeatures; ++c) row[c] = row[c] * feat_std[static_cast<size_t>(c)] + feat_mean[static_cast<size_t>(c)];
  }
  if (w == 0) {
    dump("/mel0.bin", mel.data(), mel.size(), false);
    dump("/feat0.bin", feat.data(), feat.size(), false);
  }
  cond.resize(static_cast<size_t>(cond_rows + kBlockFrames) * kCondRow);
  for (int i = 0; i < kBlockFrames; ++i) {
    float* row = &cond[static_cast<size_t>(cond_rows) * kCondRow];
    const float* a = &feat[static_cast<size_t>(kFirstRow + 2 * i) * kFeatures];
    const float* b = a + kFeatures;
    for (int c = 0; c < kFeatures; ++c) row[c] = (a[c] + b[c]) * 0.5f;
    const int32_t emotion = (w + i) % n_emo;
    std::copy_n(&emo[static_cast<size_t>(emotion) * 8], 8, row + kFeatures);
    std::copy_n(ch_eye_open.data(), 2, row + kFeatures + 8);
    std::copy_n(ch_eye_ball.data(), 6, row + kFeatures + 10);
    std::copy_n(ch_sc.data(), kKp, row + kFeatures + 16);
    ++cond_rows;
  }
}
