/*
 * Computes each output element on its own in scalar loops: binary16 inputs are widened, the
 * arithmetic runs in binary32, and h() rounds back at the points where the result must be a
 * binary16 value. Both retrieval sums take their per-position value from retrievalDistance and add
 * in ascending position, because float addition in another order can give other bits. The
 * functions keep no state between calls.
 */
#include "compute/zo_simd_ref.h"

#include <cmath>
#include <limits>

#include "compute/zo_half.h"

namespace zo::simd::ref {
namespace {

// Ties go to even, so 2049 becomes 2048, and 65520 becomes infinity.
float h(float x) { return zo::half::toFloat(zo::half::fromFloat(x)); }

}  // namespace

void f32ToF16(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = zo::half::fromFloat(src[i]);
}

void f16ToF32(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = zo::half::toFloat(src[i]);
}

// Only a is rounded; b and the product stay binary32.
void roundF16Mul(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = h(a[i]) * b[i];
}

// n is also the distance between channel planes, so a sub-range caller must still pass the full
// plane length.
float retrievalDistance(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float d[3];
  for (size_t c = 0; c < 3; ++c) {
    d[c] = std::fabs(h(zo::half::toFloat(a[c * n + i]) - zo::half::toFloat(b[c * n + i])));
  }
  const float s = (d[0] + d[1]) + d[2];
  return h(s / 3.0f);
}

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += h(zo::half::toFloat(w[i]) * retrievalDistance(a, b, n, i));
  return sum;
}

void retrieveTermPooledBatch(const uint16_t* index, size_t stride, size_t count, const uint16_t* b, const uint16_t* w,
                             size_t n, size_t begin, size_t end, float* out) {
  for (size_t k = 0; k < count; ++k) {
    const uint16_t* a = index + k * stride;
    float sum = 0.0f;
    for (size_t i = begin; i < end; ++i) sum += h(zo::half::toFloat(w[i]) * retrievalDistance(a, b, n, i));
    out[k] = sum;
  }
}

float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                             size_t end) {
  float sum = 0.0f;
  for (size_t i = begin; i < end; ++i) {
    // Skipping is not just a shortcut: zero times an infinite or NaN distance would turn the whole
    // sum into NaN.
    if (w[i] == 0.0f) continue;
    sum += w[i] * retrievalDistance(a, b, n, i);
  }
  return sum;
}

float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return retrieveTermExactRange(a, b, w, n, 0, n);
}

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t count) {
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < count; ++i) dst[c * planeStride + i] = zo::half::fromFloat(float(rgb[3 * i + c]) / 255.0f);
  }
}

// idx counts output planes across the batch: with Cout = 4, idx 6 is image 1, channel 2. Disjoint
// ranges therefore write disjoint planes.
void conv3x3Range(const float* in, int /*N*/, int C, int H, int W, const float* weight, const float* bias, int Cout,
                  float* out, int begin, int end) {
  if (Cout < 1 || C < 0) return;
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  for (int idx = begin; idx < end; ++idx) {
    const int n = idx / Cout;
    const int co = idx % Cout;
    const float* image = in + static_cast<size_t>(n) * static_cast<size_t>(C) * plane;
    float* dst = out + static_cast<size_t>(idx) * plane;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        float acc = 0.0f;
        for (int ky = 0; ky < 3; ++ky) {
          const int iy = y + ky - 1;
          // Taps outside the image add nothing, so a corner of a larger image uses 4 of the 9.
          if (iy < 0 || iy >= H) continue;
          for (int kx = 0; kx < 3; ++kx) {
            const int ix = x + kx - 1;
            if (ix < 0 || ix >= W) continue;
            for (int ci = 0; ci < C; ++ci) {
              const float v = image[static_cast<size_t>(ci) * plane + static_cast<size_t>(iy) * W + ix];
              // Weights are laid out as [Cout][C][3][3]: with C = 2, co = 1, ci = 0, ky = 1, kx =
              // 2 the index is 23.
              const float k = weight[((static_cast<size_t>(co) * C + ci) * 3 + ky) * 3 + kx];
              const float product = v * k;
              acc = acc + product;
            }
          }
        }
        const float v = acc + bias[co];
        // A NaN's sign and payload can depend on operand order, so every NaN is stored as one
        // fixed pattern.
        dst[static_cast<size_t>(y) * W + x] = std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v;
      }
    }
  }
}

}  // namespace zo::simd::ref
