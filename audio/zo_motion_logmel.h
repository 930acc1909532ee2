// The motion pipeline's spectral front end for one block: 21 frames of a 512-point
// FFT over the reflect-padded block window, magnitudes projected on 80 mel bands
// and taken to the natural logarithm.
#pragma once

namespace zo::motion {

constexpr int kNfft = 512;
constexpr int kBins = kNfft / 2 + 1;  // 257: bins 0 to 256
constexpr int kMelBands = 80;
constexpr int kMelFrames = 21;
constexpr int kMelHop = 320;
constexpr int kReflect = kNfft / 2;  // reflected samples on each side of the window
constexpr int kBlockWindow = 6480;   // 2000 samples before the block, its 3200 and 1280 after
constexpr int kMel = kMelBands * kMelFrames;  // 1680, band-major

// 256 complex factors (cos, sin) of angle -2 pi k / 512, the angle computed in single
// precision as (k * -6.2831855) / 512.
void fillTwiddle(float* twiddle);

// The 512-point complex DFT of (re, im) in place, factors exp(-2 pi i k n / 512):
// bit-reversed order, then radix-2 butterflies of sizes 2 to 512.
void fft512(float* re, float* im, const float* twiddle);

// Log-mel spectrogram of one block window of kBlockWindow samples: mel[21 b + t] =
// ln(sum over bins k of melBasis[80 k + b] x |X_t[k]| + 1e-8), X_t the FFT of spectral
// frame t of the padded window times stftWindow (512 values). Uses a scratch of the
// calling thread, made on its first block and kept until it ends.
void logMel(const float* window, const float* stftWindow, const float* melBasis, const float* twiddle, float* mel);

}  // namespace zo::motion
