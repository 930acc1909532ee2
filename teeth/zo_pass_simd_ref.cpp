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
    float m = -1e30f;
    for (size_t i = 0; i < n; ++i) m = logits[i * logitStride + x] > m ? logits[i * logitStride + x] : m;
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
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

}  // namespace zo::tessera::pass::ref
