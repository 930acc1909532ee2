// Internals of the YUV 4:2:0 row kernel: the per-pixel formula that the scalar
// reference and every variant's short rows and tails share.
#pragma once

#include <cstdint>

#include "zo/zo_yuv2rgb_simd.hpp"

namespace zo::simd {

// BT.601 limited range in 8.8 fixed point: 298 = 255/219 * 256, 409 = 1.596 * 256,
// 100 = 0.391 * 256, 208 = 0.813 * 256, 516 = 2.018 * 256; +128 rounds the >> 8.
inline uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline void yuvPixelToRgb(int32_t Y, int32_t U, int32_t V, uint8_t* rgb) {
  const int32_t c = 298 * (Y - 16) + 128;
  const int32_t d = U - 128;
  const int32_t e = V - 128;
  rgb[0] = clampByte((c + 409 * e) >> 8);
  rgb[1] = clampByte((c - 100 * d - 208 * e) >> 8);
  rgb[2] = clampByte((c + 516 * d) >> 8);
}

// Pixels [from, width) one at a time.
inline void yuv420PixelsToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int from, int width,
                                int chromaStep, uint8_t* rgb) {
  for (int x = from; x < width; ++x) {
    const int c = (x >> 1) * chromaStep;
    yuvPixelToRgb(y[x], u[c], v[c], rgb + 3 * x);
  }
}

namespace ref {

// The readable reference every variant is tested against.
void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb);

}  // namespace ref
}  // namespace zo::simd
