/*
 * Samples planar channels bilinearly in scalar code, clamping taps at the borders; the band form
 * runs whole rows through the row form, which the vector kernel also calls for row tails.
 */
#include "graph/gridsample_ref.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zo::ref {

void gridsampleFastRow(const float* x, const float* grid, float* out, int C, int H, int W, int y,
                       int xBegin, int xEnd) {
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  for (int px = xBegin; px < xEnd; ++px) {
    const size_t pixel = static_cast<size_t>(y) * W + px;
    const float gx = grid[pixel * 2 + 0];
    const float gy = grid[pixel * 2 + 1];
    // Bounded before the int cast below, which is undefined for a float outside int's range.
    const float fx = clampFarCoord(((gx + 1.0f) * 0.5f) * static_cast<float>(W) - 0.5f);
    const float fy = clampFarCoord(((gy + 1.0f) * 0.5f) * static_cast<float>(H) - 0.5f);
    const float flx = std::floor(fx), fly = std::floor(fy);
    const int x0 = static_cast<int>(flx), y0 = static_cast<int>(fly);
    const float ax = fx - flx, ay = fy - fly;
    // Left of the image both column taps read column 0; right of it, column W - 1.
    const int xa = x0 < 0 ? 0 : std::min(x0, W - 1);
    // With W = 4, gx = 1 gives fx = 3.5 and x0 = 3, so both taps read column 3 and the weights
    // blend equal values.
    const int xb = x0 < 0 ? 0 : std::min(x0 + 1, W - 1);
    const int ya = y0 < 0 ? 0 : std::min(y0, H - 1);
    const int yb = y0 < 0 ? 0 : std::min(y0 + 1, H - 1);
    const float w00 = (1.0f - ax) * (1.0f - ay), w01 = ax * (1.0f - ay);
    const float w10 = (1.0f - ax) * ay, w11 = ax * ay;
    const size_t ia = static_cast<size_t>(ya) * W + xa, ib = static_cast<size_t>(ya) * W + xb;
    const size_t ic = static_cast<size_t>(yb) * W + xa, id = static_cast<size_t>(yb) * W + xb;
    for (int c = 0; c < C; ++c) {
      const float* p = x + c * plane;
      // Keep this order of additions: float sums depend on it, and the vector form must give the
      // same bits.
      out[c * plane + pixel] = ((w00 * p[ia] + w01 * p[ib]) + w10 * p[ic]) + w11 * p[id];
    }
  }
}

void gridsampleFastBand(const float* x, const float* grid, float* out, int C, int H, int W, int row0,
                        int row1) {
  if (W < 1) return;
  // A last band may reach past the image: with H = 20, rows 16 to 32 stop at 20.
  for (int y = std::max(row0, 0); y < std::min(row1, H); ++y) gridsampleFastRow(x, grid, out, C, H, W, y, 0, W);
}

}  // namespace zo::ref
