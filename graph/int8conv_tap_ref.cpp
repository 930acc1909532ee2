#include "graph/int8conv_tap.h"

namespace zo::ref {

void int8TapAccumulate(const uint8_t* q, const int16_t* wTap, int pairs, int M, int32_t* acc) {
  for (int p = 0; p < pairs; ++p) {
    const int32_t q0 = q[2 * p], q1 = q[2 * p + 1];
    const int16_t* w = wTap + static_cast<size_t>(p) * M * 2;
    for (int m = 0; m < M; ++m) acc[m] += q0 * w[2 * m] + q1 * w[2 * m + 1];
  }
}

}  // namespace zo::ref
