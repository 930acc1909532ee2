/*
 * Computes each row kernel one pixel at a time in plain scalar arithmetic, fixing the results the
 * vector variants have to match. Those variants also call these functions for the pixels left over
 * after their last full vector, so both must agree in the order of additions and in where values
 * are rounded; regrouping a float sum here could change its last bits.
 */
#include <algorithm>
#include <cmath>

#include "compute/zo_exp.h"
#include "teeth/zo_pass_internal.h"
#include "teeth/zo_pass_simd.h"

namespace zo::tessera::pass::ref {
namespace {

// One entry of the difference table: frame byte a, donor byte b.
float difference(uint8_t a, uint8_t b) {
  return std::fabs(roundHalf(roundHalf(static_cast<float>(b) / 255.0f) - roundHalf(static_cast<float>(a) / 255.0f)));
}

}  // namespace

void exactRowTerm(const uint8_t* frame, const uint8_t* donor, const float* mask, size_t n, float* total) {
  for (size_t j = 0; j < n; ++j) {
    // A NaN mask value compares unequal to 0, so it is not skipped and reaches the total.
    if (mask[j] == 0.0f) continue;
    const uint8_t* f = frame + 3 * j;
    const uint8_t r = donor ? donor[3 * j] : 0, g = donor ? donor[3 * j + 1] : 0, b = donor ? donor[3 * j + 2] : 0;
    const float diff = ((difference(f[0], r) + difference(f[1], g)) + difference(f[2], b)) / 3.0f;
    *total += roundHalf(diff) * mask[j];
  }
}

void reluInPlace(float* v, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
}

void donorSoftmax(const float* logits, size_t logitStride, size_t n, float* weights, size_t weightStride, size_t count) {
  for (size_t x = 0; x < count; ++x) {
    float m = kLogitFloor;
    for (size_t i = 0; i < n; ++i) m = logits[i * logitStride + x] > m ? logits[i * logitStride + x] : m;
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      // The row holds unnormalised exponentials until the second loop divides them. Two equal
      // logits give 1 and 1, s = 2, and weights of 0.5 each.
      weights[i * weightStride + x] = zo::math::expf32(logits[i * logitStride + x] - m);
      s += weights[i * weightStride + x];
    }
    for (size_t i = 0; i < n; ++i) weights[i * weightStride + x] = weights[i * weightStride + x] / s;
  }
}

void weightedSum(const float* weights, size_t weightStride, const float* values, size_t valueStride, size_t n,
                 float* out, size_t count) {
  for (size_t x = 0; x < count; ++x) {
    float v = 0.0f;
    for (size_t i = 0; i < n; ++i) v += weights[i * weightStride + x] * values[i * valueStride + x];
    out[x] = v;
  }
}

float upsampledAt(const float* r0, const float* r1, size_t half, float fy, size_t x) {
  // Output 0 gives -0.25 and clamps to 0; output 3 gives 1.25, so x0 = 1 and f = 0.25.
  const float s = std::max(0.0f, (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f);
  const size_t x0 = static_cast<size_t>(s);
  // Needs half >= 1, since half - 1 is unsigned and would wrap at 0. At the right edge x1 equals
  // x0, which cancels f.
  const size_t x1 = std::min(x0 + 1, half - 1);
  const float f = s - static_cast<float>(x0);
  const float top = (r0[x1] - r0[x0]) * f + r0[x0];
  const float bottom = (r1[x1] - r1[x0]) * f + r1[x0];
  return (bottom - top) * fy + top;
}

void upsampleRow2x(const float* r0, const float* r1, size_t half, float fy, float* out) {
  for (size_t x = 0; x < 2 * half; ++x) out[x] = upsampledAt(r0, r1, half, fy, x);
}

}  // namespace zo::tessera::pass::ref
