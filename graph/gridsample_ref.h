// The readable scalar form of GridSampleFast's arithmetic; the SIMD kernel gives
// the same bits (a NaN wherever this gives one) and uses it for row tails.
#pragma once

namespace zo {

// Coordinates are clamped to +-2^24 before floor converts them: every finite value
// inside keeps its result (at 2^23 and beyond a float has no fraction, so the taps
// and weights there are the edge's anyway), and NaN (sent to the low edge) or an
// infinity never reach an undefined float-to-int conversion.
inline constexpr float kFarCoord = 16777216.0f;

inline float clampFarCoord(float v) {
  if (!(v >= -kFarCoord)) return -kFarCoord;  // also NaN
  return v <= kFarCoord ? v : kFarCoord;
}

namespace ref {

// Output pixels [xBegin, xEnd) of row y.
void gridsampleFastRow(const float* x, const float* grid, float* out, int C, int H, int W, int y,
                       int xBegin, int xEnd);
void gridsampleFastBand(const float* x, const float* grid, float* out, int C, int H, int W, int row0,
                        int row1);

}  // namespace ref
}  // namespace zo
