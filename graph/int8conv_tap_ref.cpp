/*
 * Scalar loops that add one tap's products into acc pixel by pixel; they need no minimum M or
 * pixel count, and the HWY_SCALAR build calls them directly.
 */
#include "graph/int8conv_tap.h"

namespace zo::ref {

void int8TapAccumulate(const uint16_t* q, size_t qStride, int pixels, const int16_t* wTap, int pairs, int M,
                       int32_t* acc) {
  for (int k = 0; k < pixels; ++k) {
    const uint16_t* qk = q + k * qStride;
    int32_t* a = acc + static_cast<size_t>(k) * M;
    for (int p = 0; p < pairs; ++p) {
      const int32_t q0 = qk[2 * p], q1 = qk[2 * p + 1];
      const int16_t* w = wTap + static_cast<size_t>(p) * M * 2;
      for (int m = 0; m < M; ++m) a[m] += q0 * w[2 * m] + q1 * w[2 * m + 1];
    }
  }
}

}  // namespace zo::ref
