// Scalar IEEE binary16 conversions for code outside the dispatched kernels; the
// kernels' scalar tails use them too, so every path rounds the same way.
#pragma once

#include <cstdint>
#include <cstring>

namespace zo::half {

// binary32 to binary16, round to nearest, ties to even; overflow (also rounding up
// past 65504) gives infinity; NaN gives a quiet NaN with the same sign and the top
// payload bits: sign | 0x7E00 | (mantissa >> 13). Pure integer arithmetic, so the
// floating-point environment does not matter.
inline uint16_t fromFloat(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  const uint32_t a = u & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((a >> 13) & 0x3FFu));
  if (a >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 65520: rounds to infinity
  if (a >= 0x38800000u) {                                              // >= 2^-14: normal half
    // Rebias the exponent (127 - 15 = 112, 112 << 23 = 0x38000000) and round the
    // 13 dropped bits to nearest even; a carry moves into the exponent correctly.
    return static_cast<uint16_t>(sign | ((a - 0x38000000u + 0x0FFFu + ((a >> 13) & 1u)) >> 13));
  }
  if (a < 0x33000000u) return sign;  // below 2^-25: rounds to zero (2^-25 itself ties to 0 below)
  // Subnormal half: the value in units of 2^-24 is mantissa >> (126 - exponent).
  const uint32_t mantissa = (a & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126u - (a >> 23);  // 14 .. 24
  uint32_t h = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1u);
  if (rest > halfway || (rest == halfway && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

// binary16 to binary32, exact: subnormals normalised, infinities kept, a NaN keeps
// its payload and comes back quiet (as the F16C and AArch64 conversions do).
inline float toFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t u;
  if (exponent == 0x1Fu) {
    u = sign | 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u);
  } else if (exponent != 0) {
    u = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    u = sign;
  } else {
    uint32_t e = 113;  // 2^-14 as a binary32 exponent (127 - 14)
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    u = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace zo::half
