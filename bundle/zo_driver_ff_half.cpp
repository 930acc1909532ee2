// The scalar binary16 conversion that builds the warp prior's value table.
#include <cstring>

#include "bundle/zo_driver_ff.h"

namespace zo {

uint16_t f32ToF16(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  const uint32_t sign = (u >> 16) & 0x8000u;
  const int E = static_cast<int>((u >> 23) & 0xFFu) - 112;  // rebias 127 -> 15
  const uint32_t mantissa = u & 0x7FFFFFu;
  if (E > 30) return static_cast<uint16_t>(sign | 0x7C00u);  // too large, infinity or NaN
  if (E >= 1) {
    uint32_t half = sign | (static_cast<uint32_t>(E) << 10) | (mantissa >> 13);
    const uint32_t dropped = mantissa & 0x1FFFu;
    // Nearest, ties to even; a carry runs into the exponent, up to infinity.
    if (dropped > 0x1000u || (dropped == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(half);
  }
  if (E >= -10) {  // subnormal half
    const uint32_t m = mantissa | 0x800000u;
    const int k = 14 - E;
    uint32_t q = m >> k;
    const uint32_t dropped = m & ((1u << k) - 1u);
    const uint32_t halfway = 1u << (k - 1);
    if (dropped > halfway || (dropped == halfway && (q & 1u))) ++q;  // may reach the smallest normal
    return static_cast<uint16_t>(sign | q);
  }
  return static_cast<uint16_t>(sign);
}

}  // namespace zo
