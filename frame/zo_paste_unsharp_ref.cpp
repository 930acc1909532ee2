/*
 * Computes each output pixel independently, with no scratch: the down blur calls the across blur
 * afresh for each of its ksize rows, and every sample is fetched through the border reflection.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "frame/zo_paste_unsharp_simd.h"

namespace zo::simd::ref {

void unsharpRows(const float* src, float scale, int side, const float* gauss, int ksize, float amount, int y0, int y1,
                 float* dst) {
  const int r = ksize / 2;
  const auto reflect = [side](int k) { return k < side ? k : 2 * (side - 1) - k; };
  // The scaled plane with its reflected borders, at padded row py and column j.
  const auto padded = [&](int py, int j) {
    // With side 5 and r 2, padded row 0 reads source row 2, and padded row 7 gives 5, which
    // reflects to 3.
    const int sy = reflect(std::abs(py - r));
    const int sx = j < r ? reflect(r - j) : (j < r + side ? j - r : reflect(j - r));
    return src[static_cast<size_t>(sy) * static_cast<size_t>(side) + static_cast<size_t>(sx)] * scale;
  };
  const auto across = [&](int py, int x) {
    float t = 0.0f;
    for (int k = 0; k < ksize; ++k) t = t + gauss[k] * padded(py, x + k);
    return t;
  };
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < side; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < ksize; ++k) acc = gauss[k] * across(y + k, x) + acc;
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x);
      const float value = src[i] * scale;
      const float v = value * (amount + 1.0f) - acc * amount;
      // A NaN would pass through max and min with its own bits, so it is replaced by one fixed
      // pattern.
      dst[i] = std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : std::min(std::max(v, 0.0f), 255.0f);
    }
  }
}

}  // namespace zo::simd::ref
