// The per-pixel steps the paste modes share: the fixed-point source position, the
// skip rule, the mask alpha and the blend, and the Lanczos sample of one channel.
// The scalar reference, every kernel variant (for the steps before the sample) and
// the bicubic and bilinear modes use these same functions, so their bytes agree.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zo/zo_paste_simd.hpp"

namespace zo::simd {

// Coordinates carry 10 fraction bits; bits 5..9 are the phase (1/32 pixel).
inline constexpr int kCoordBits = 10;
inline constexpr int kPhaseShift = 5;
inline constexpr int kPhases = 32;
inline constexpr int kLanczosTaps = 8;

// Crop position of the start of a frame row in 1/1024 crop pixel: the inverse
// matrix's row terms rounded half to even, plus half a phase so that the phase is
// the position rounded to the nearest 1/32. The caller keeps the value in range.
inline int32_t pasteRowStart(double Y, double b, double t) {
  return static_cast<int32_t>(std::nearbyint((Y * b + t) * (1 << kCoordBits))) + (1 << (kPhaseShift - 1));
}

// Where one frame pixel reads the crop: integer pixel and phase on each axis.
struct PasteSource {
  int ix, iy;  // floor of the position
  int px, py;  // phase, 0..31
};

// rowX + colX in two's complement: the same value wherever it fits in 32 bits, and
// defined where a caller's steps do not.
inline int32_t addCoord(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Position and phase of a pixel; false when it lies outside the crop by more than
// one pixel on either axis (the pixel is left as it is).
inline bool pasteSource(int32_t rowX, int32_t rowY, int32_t colX, int32_t colY, int side, PasteSource* s) {
  const int32_t sx = addCoord(rowX, colX);
  const int32_t sy = addCoord(rowY, colY);
  s->ix = sx >> kCoordBits;  // arithmetic: the floor of a negative position
  s->iy = sy >> kCoordBits;
  s->px = (sx >> kPhaseShift) & (kPhases - 1);
  s->py = (sy >> kPhaseShift) & (kPhases - 1);
  return s->ix >= -1 && s->ix < side && s->iy >= -1 && s->iy < side;
}

inline float maskAt(const uint8_t* mask, int side, int u, int v) {
  if (u < 0 || u >= side || v < 0 || v >= side) return 0.0f;
  return static_cast<float>(mask[static_cast<size_t>(v) * static_cast<size_t>(side) + static_cast<size_t>(u)]);
}

// The blend weight of a pixel: the bilinear mask sample rounded half to even to a
// whole level, over 255. False, alpha unset, when the level is 0 and the pixel
// stays as it is (tested before the division, which then runs off the branch).
inline bool pasteAlpha(const uint8_t* mask, int side, const float* bilinear, const PasteSource& s, float* alpha) {
  const float* wx = bilinear + 2 * s.px;
  const float* wy = bilinear + 2 * s.py;
  float m00, m01, m10, m11;  // row, column
  if (s.ix >= 0 && s.iy >= 0 && s.ix + 1 < side && s.iy + 1 < side) {
    const uint8_t* m = mask + static_cast<size_t>(s.iy) * static_cast<size_t>(side) + static_cast<size_t>(s.ix);
    m00 = m[0], m01 = m[1], m10 = m[side], m11 = m[side + 1];
  } else {
    m00 = maskAt(mask, side, s.ix, s.iy), m01 = maskAt(mask, side, s.ix + 1, s.iy);
    m10 = maskAt(mask, side, s.ix, s.iy + 1), m11 = maskAt(mask, side, s.ix + 1, s.iy + 1);
  }
  const float top = wx[1] * m01 + wx[0] * m00;
  const float bottom = wx[1] * m11 + wx[0] * m10;
  const float level = std::nearbyint(top * wy[0] + bottom * wy[1]);
  if (level <= 0.0f) return false;
  *alpha = level / 255.0f;
  return true;
}

// dst x (1 - alpha) + sample x alpha, clamped to [0, 255] and truncated; NaN is 0.
inline uint8_t blendChannel(uint8_t dst, float sample, float alpha) {
  const float out = static_cast<float>(dst) * (1.0f - alpha) + sample * alpha;
  if (!(out > 0.0f)) return 0;
  if (out >= 255.0f) return 255;
  return static_cast<uint8_t>(out);
}

// The 8 x 8 Lanczos sample of channel c at s, taps outside the crop dropped: each
// row sum starts from its first product, the rows add into acc from 0.
inline float lanczosChannel(const float* rgba4, int side, const float* lanczos, const PasteSource& s, int c) {
  const float* wx = lanczos + kLanczosTaps * s.px;
  const float* wy = lanczos + kLanczosTaps * s.py;
  float acc = 0.0f;
  for (int j = 0; j < kLanczosTaps; ++j) {
    const int v = s.iy - 3 + j;
    if (v < 0 || v >= side) continue;
    const float* row = rgba4 + static_cast<size_t>(v) * static_cast<size_t>(side) * 4;
    float rowSum = 0.0f;
    bool first = true;
    for (int k = 0; k < kLanczosTaps; ++k) {
      const int u = s.ix - 3 + k;
      if (u < 0 || u >= side) continue;
      const float p = row[static_cast<size_t>(u) * 4 + static_cast<size_t>(c)] * wx[k];
      rowSum = first ? p : rowSum + p;
      first = false;
    }
    acc = acc + rowSum * wy[j];
  }
  return acc;
}

// True when all 8 x 8 taps lie inside the crop (the four-lane path applies).
inline bool lanczosInterior(const PasteSource& s, int side) {
  return s.ix - 3 >= 0 && s.iy - 3 >= 0 && s.ix + 4 < side && s.iy + 4 < side;
}

// One pixel by the per-channel path: the reference's whole row, and every pixel of
// the scalar target.
inline void lanczosPixelPerChannel(const float* rgba4, int side, const float* lanczos, const PasteSource& s,
                                   float alpha, uint8_t* dst) {
  for (int c = 0; c < 3; ++c) dst[c] = blendChannel(dst[c], lanczosChannel(rgba4, side, lanczos, s, c), alpha);
}

namespace ref {

// The per-channel description for every pixel; every variant gives its bytes.
void pasteLanczos8Row(const float* rgba4, int side, const uint8_t* mask, const float* lanczos, const float* bilinear,
                      const int* colX, const int* colY, int rowX, int rowY, int x0, int x1, uint8_t* dstRow);

}  // namespace ref
}  // namespace zo::simd
