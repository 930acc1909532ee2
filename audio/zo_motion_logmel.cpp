/*
 * Turns one block of audio samples into log-scaled mel band levels. logMel pads the block into a
 * per-thread scratch, then takes each frame through windowing, fft512, magnitudes and band sums.
 * fft512 reads the factors that fillTwiddle writes, so that table must be filled before the first
 * transform, while the bit-reversal table builds itself on first use.
 */
#include "audio/zo_motion_logmel.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

namespace zo::motion {
namespace {

constexpr int kLog2Nfft = 9;
constexpr int kPadded = kBlockWindow + 2 * kReflect;  // 6992
constexpr float kLogFloor = 1e-8f;

// Bit-reversed index of every position, built once.
const std::array<uint16_t, kNfft>& bitReversed() {
  static const std::array<uint16_t, kNfft> table = [] {
    std::array<uint16_t, kNfft> t{};
    for (int i = 0; i < kNfft; ++i) {
      int r = 0;
      // Bit b moves to bit 8 - b: position 1 maps to 256 and position 3 to 384.
      for (int b = 0; b < kLog2Nfft; ++b) r |= ((i >> b) & 1) << (kLog2Nfft - 1 - b);
      t[static_cast<size_t>(i)] = static_cast<uint16_t>(r);
    }
    return t;
  }();
  return table;
}

// The spectral scratch of one thread: nothing survives between blocks.
struct Scratch {
  float padded[kPadded];
  float re[kNfft];
  float im[kNfft];
  float mag[kBins];
};

Scratch& threadScratch() {
  thread_local std::unique_ptr<Scratch> s;
  if (!s) s = std::make_unique<Scratch>();
  return *s;
}

// The window with kReflect samples mirrored on each side, edge samples not repeated.
void reflectPad(const float* window, float* padded) {
  // padded[0] takes window[256] and padded[255] takes window[1], so window[0] itself lands at
  // index 256.
  for (int k = 0; k < kReflect; ++k) padded[k] = window[kReflect - k];
  for (int j = 0; j < kBlockWindow; ++j) padded[kReflect + j] = window[j];
  for (int j = 0; j < kReflect; ++j) padded[kReflect + kBlockWindow + j] = window[kBlockWindow - 2 - j];
}

}  // namespace

void fillTwiddle(float* twiddle) {
  for (int k = 0; k < kNfft / 2; ++k) {
    const float angle = (static_cast<float>(k) * -6.2831855f) / static_cast<float>(kNfft);
    twiddle[2 * k] = std::cos(angle);
    twiddle[2 * k + 1] = std::sin(angle);
  }
}

void fft512(float* re, float* im, const float* twiddle) {
  const std::array<uint16_t, kNfft>& rev = bitReversed();
  for (int i = 0; i < kNfft; ++i) {
    const int j = rev[static_cast<size_t>(i)];
    // Bit reversal is its own inverse, so without this test the second visit to a pair would undo
    // its swap.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= kNfft; len *= 2) {
    const int half = len / 2;
    const int stride = kNfft / len;
    for (int p = 0; p < kNfft; p += len) {
      for (int j = 0; j < half; ++j) {
        // Smaller sizes step through the same table: at len 8 the stride is 64, so j = 1 reads
        // factor 64, angle -pi/4.
        const float wr = twiddle[2 * j * stride], wi = twiddle[2 * j * stride + 1];
        const int a = p + j, b = p + j + half;
        const float ur = wr * re[b] - wi * im[b];
        const float ui = wr * im[b] + wi * re[b];
        // Entry b is written first because both results need the old value at a.
        re[b] = re[a] - ur;
        im[b] = im[a] - ui;
        re[a] = re[a] + ur;
        im[a] = im[a] + ui;
      }
    }
  }
}

void logMel(const float* window, const float* stftWindow, const float* melBasis, const float* twiddle, float* mel) {
  Scratch& s = threadScratch();
  reflectPad(window, s.padded);
  for (int t = 0; t < kMelFrames; ++t) {
    // The last frame starts at 320 * 20 = 6400 and ends at 6912, within the 6992 padded samples.
    const float* frame = s.padded + kMelHop * t;
    for (int k = 0; k < kNfft; ++k) {
      s.re[k] = frame[k] * stftWindow[k];
      // The transform works in place, so the previous frame's imaginary output is still here.
      s.im[k] = 0.0f;
    }
    fft512(s.re, s.im, twiddle);
    for (int k = 0; k < kBins; ++k) s.mag[k] = std::sqrt(s.re[k] * s.re[k] + s.im[k] * s.im[k]);
    // Bins outer, bands inner: each band still sums its bins in ascending order.
    float sums[kMelBands] = {};
    for (int k = 0; k < kBins; ++k) {
      const float* row = melBasis + kMelBands * k;
      for (int b = 0; b < kMelBands; ++b) sums[b] += row[b] * s.mag[k];
    }
    // The floor gives a silent band ln(1e-8), about -18.4, instead of minus infinity.
    for (int b = 0; b < kMelBands; ++b) mel[kMelFrames * b + t] = std::log(sums[b] + kLogFloor);
  }
}

}  // namespace zo::motion
