// The bicubic 4 x 4 and bilinear 2 x 2 paste modes (ZO_PASTE_FAST): the row
// kernel's coordinate, skip and alpha steps, then a per-channel sample of the
// planes and the same blend.
#include <cstddef>

#include "frame/zo_paste_rows.h"
#include "frame/zo_paste_simd.h"
#include "zo/zo_paste.hpp"

namespace zo {
namespace {

// Plane value at column u, row v; 0 outside the crop.
inline float planeAt(const float* P, int side, int u, int v) {
  if (u < 0 || u >= side || v < 0 || v >= side) return 0.0f;
  return P[static_cast<size_t>(v) * static_cast<size_t>(side) + static_cast<size_t>(u)];
}

float bilinearSample(const float* P, int side, const float* bilinear, const simd::PasteSource& s) {
  const float* wx = bilinear + 2 * s.px;
  const float* wy = bilinear + 2 * s.py;
  const float p00 = planeAt(P, side, s.ix, s.iy), p01 = planeAt(P, side, s.ix + 1, s.iy);
  const float p10 = planeAt(P, side, s.ix, s.iy + 1), p11 = planeAt(P, side, s.ix + 1, s.iy + 1);
  return (wx[0] * p00 + wx[1] * p01) * wy[0] + (wx[0] * p10 + wx[1] * p11) * wy[1];
}

// Taps outside the crop are dropped: each row sum starts from its first product,
// the rows add into the sample from 0.
float bicubicSample(const float* P, int side, const float* bicubic, const simd::PasteSource& s) {
  const float* wx = bicubic + 4 * s.px;
  const float* wy = bicubic + 4 * s.py;
  float sample = 0.0f;
  for (int j = 0; j < 4; ++j) {
    const int v = s.iy - 1 + j;
    if (v < 0 || v >= side) continue;
    float rowSum = 0.0f;
    bool first = true;
    for (int k = 0; k < 4; ++k) {
      const int u = s.ix - 1 + k;
      if (u < 0 || u >= side) continue;
      const float p = wx[k] * P[static_cast<size_t>(v) * static_cast<size_t>(side) + static_cast<size_t>(u)];
      rowSum = first ? p : rowSum + p;
      first = false;
    }
    sample = sample + rowSum * wy[j];
  }
  return sample;
}

}  // namespace

void Paste::fastRows(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double ib, double id, double itx,
                     double ity) const {
  const bool cubic = fastMode_ == PasteMode::bicubic4;
  paste::forRowBlocks(static_cast<size_t>(y1 - y0) + 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const int Y = y0 + static_cast<int>(r);
      const int32_t rowX = simd::pasteRowStart(Y, ib, itx);
      const int32_t rowY = simd::pasteRowStart(Y, id, ity);
      uint8_t* row = frame + 3 * static_cast<size_t>(W) * static_cast<size_t>(Y);
      for (int X = x0; X <= x1; ++X) {
        const size_t i = static_cast<size_t>(X - x0);
        simd::PasteSource s;
        if (!simd::pasteSource(rowX, rowY, colX_[i], colY_[i], side_, &s)) continue;
        float alpha;
        if (!simd::pasteAlpha(mask_.data(), side_, bilinear_.data(), s, &alpha)) continue;
        uint8_t* dst = row + 3 * static_cast<size_t>(X);
        for (size_t c = 0; c < 3; ++c) {
          const float* P = planes_[c].data();
          const float sample =
              cubic ? bicubicSample(P, side_, bicubic_.data(), s) : bilinearSample(P, side_, bilinear_.data(), s);
          dst[c] = simd::blendChannel(dst[c], sample, alpha);
        }
      }
    }
  });
}

}  // namespace zo
