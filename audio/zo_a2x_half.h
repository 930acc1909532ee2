// The a2x engine's binary16 precision: every stored feature value is rounded to
// binary16 and kept as a float, and the short-window trunk's binary16 output is
// widened. Both flush subnormals to a zero of the same sign (the features were
// produced that way), unlike the subnormal-keeping conversions of zo::simd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zo::a2x {

// v rounded to binary16 precision, as a float: |v| below 2^-14 (the smallest
// normal binary16) gives a signed zero; otherwise the mantissa is rounded to 10
// bits, to nearest with ties to even; a result at or past the binary16 overflow
// (65520 and up) and any NaN give an infinity of v's sign. Integer arithmetic
// only, so the floating-point environment does not matter.
inline float roundHalfFlush(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  const uint32_t sign = u & 0x80000000u;
  const uint32_t a = u & 0x7FFFFFFFu;
  uint32_t r;
  if (a > 0x7F800000u) {
    r = 0x7F800000u;  // NaN
  } else if (a < 0x38800000u) {
    r = 0;  // below 2^-14
  } else {
    // Keep 10 of the 23 mantissa bits: add just under half of the dropped unit plus
    // the kept lowest bit (ties to even), then clear the 13 dropped bits.
    r = (a + 0x0FFFu + ((a >> 13) & 1u)) & 0xFFFFE000u;
    if (r >= 0x47800000u) r = 0x7F800000u;  // 2^16: past 65504, the largest binary16
  }
  const uint32_t out = sign | r;
  float f;
  std::memcpy(&f, &out, sizeof f);
  return f;
}

// binary16 bits widened to float; a subnormal binary16 value gives a zero of its
// sign, infinities stay, a NaN gives a quiet NaN.
inline float widenHalfFlush(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  uint32_t u = sign;
  if (exponent == 0x1Fu) {
    u |= 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u);
  } else if (exponent != 0) {
    u |= ((exponent + 112u) << 23) | (mantissa << 13);  // rebias 15 -> 127
  }
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// dst[i] = roundHalfFlush(src[i]) for i < n, on the best instruction set here; the
// same bits on every one. src and dst may be the same array.
void roundHalfFlushed(const float* src, float* dst, size_t n);

// Name of the instruction set roundHalfFlushed runs on.
const char* roundHalfFlushedTarget();

}  // namespace zo::a2x
