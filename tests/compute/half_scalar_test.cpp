/*
 * Checks the scalar conversions between float and binary16 against two oracles built on double
 * arithmetic. oracleHalf narrows by rounding to a multiple of the local unit, and oracleWiden
 * turns a finite half into its exact value. The tests go from fixed values to all 65536 halves,
 * then to the floats around each rounding boundary, and last to a sweep over float bit patterns.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "compute/zo_half.h"

namespace {

// Oracle in double arithmetic: the value as a multiple of the binary16 unit of its
// binade, rounded with nearbyint (ties to even in the default rounding mode).
uint16_t oracleHalf(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint16_t sign = (u >> 31) ? 0x8000 : 0;
  // The top ten payload bits survive and 0x7E00 sets the quiet bit. Without that bit, a payload of
  // 1 would shift down to zero and read as infinity.
  if (std::isnan(f)) return sign | 0x7E00 | ((u & 0x7FFFFF) >> 13);
  const double a = std::fabs(static_cast<double>(f));
  if (a == 0.0) return sign;
  int e = 0;
  std::frexp(a, &e);
  // frexp returns a fraction in [0.5, 1), so the binade is e - 1. The clamp at -14 gives
  // subnormals their fixed unit of 2^-24.
  const int binade = std::max(e - 1, -14);
  const double unit = std::ldexp(1.0, binade - 10);
  const double r = std::nearbyint(a / unit) * unit;
  // For 65520 the unit is 32 and the quotient 2047.5, which ties to 2048. That makes 65536, past
  // the largest finite half, so the result is infinity.
  if (r >= 65536.0) return sign | 0x7C00;
  if (r < std::ldexp(1.0, -14)) return sign | static_cast<uint16_t>(r * std::ldexp(1.0, 24));
  // Rounding may have carried into the next binade, so the exponent is read again from r.
  std::frexp(r, &e);
  const int exponent = e - 1;
  const double fraction = r / std::ldexp(1.0, exponent) - 1.0;
  // For 1/3 the exponent is -2 and the fraction 341/1024, giving 13 << 10 | 341 = 0x3555.
  return sign | static_cast<uint16_t>(((exponent + 15) << 10) | static_cast<int>(fraction * 1024.0));
}

// Valid for finite halves only: exponent 31 gets no special case, so callers must keep infinities
// and NaNs away.
double oracleWiden(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  const double s = (h & 0x8000) ? -1.0 : 1.0;
  if (exponent == 0) return s * std::ldexp(mantissa, -24);
  return s * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(HalfScalar, DocumentedValues) {
  EXPECT_EQ(zo::half::fromFloat(65504.0f), 0x7BFF);
  EXPECT_EQ(zo::half::fromFloat(65520.0f), 0x7C00);
  EXPECT_EQ(zo::half::fromFloat(1.0f / 3.0f), 0x3555);
  // 2^-25 lies halfway between zero and the smallest subnormal and ties to the even zero; the next
  // float up already rounds to 1.
  EXPECT_EQ(zo::half::fromFloat(std::ldexp(1.0f, -25)), 0x0000);
  EXPECT_EQ(zo::half::fromFloat(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001);
  EXPECT_EQ(zo::half::fromFloat(std::ldexp(1.0f, -24)), 0x0001);
  EXPECT_EQ(zo::half::fromFloat(-0.0f), 0x8000);
  EXPECT_EQ(zo::half::fromFloat(std::bit_cast<float>(0x7FC00000)), 0x7E00);
  EXPECT_EQ(zo::half::fromFloat(std::bit_cast<float>(0xFF800001)), 0xFE00);  // signalling NaN comes back quiet
  EXPECT_EQ(zo::half::fromFloat(std::bit_cast<float>(0x7FFFFFFF)), 0x7FFF);
  EXPECT_EQ(zo::half::fromFloat(-std::numeric_limits<float>::infinity()), 0xFC00);
  EXPECT_EQ(zo::half::fromFloat(std::numeric_limits<float>::max()), 0x7C00);
  EXPECT_EQ(zo::half::fromFloat(std::ldexp(1023.5f, -24)), 0x0400);  // rounds up into the normals
  EXPECT_EQ(zo::half::toFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(zo::half::toFloat(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(zo::half::toFloat(0x3C00), 1.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(zo::half::toFloat(0x7D01)), 0x7FE02000u);  // payload kept, made quiet
  EXPECT_EQ(std::bit_cast<uint32_t>(zo::half::toFloat(0xFE00)), 0xFFC00000u);
}

TEST(HalfScalar, EveryHalfWidensExactlyAndRoundTrips) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = zo::half::toFloat(static_cast<uint16_t>(h));
    const bool nan = ((h >> 10) & 0x1F) == 0x1F && (h & 0x3FF) != 0;
    if (nan) {
      ASSERT_TRUE(std::isnan(f)) << std::hex << h;
      ASSERT_EQ(std::bit_cast<uint32_t>(f), ((h & 0x8000u) << 16) | 0x7FC00000u | ((h & 0x3FFu) << 13)) << std::hex << h;
      // Widening made the NaN quiet, so a signalling half does not return unchanged: 0x7D01 comes
      // back as 0x7F01.
      ASSERT_EQ(zo::half::fromFloat(f), h | 0x200u) << std::hex << h;
      continue;
    }
    if (((h >> 10) & 0x1F) != 0x1F) {
      ASSERT_EQ(static_cast<double>(f), oracleWiden(static_cast<uint16_t>(h))) << std::hex << h;
    }
    // This also checks the sign of zero, which the == on doubles above cannot see.
    ASSERT_EQ(zo::half::fromFloat(f), h) << std::hex << h;
  }
}

TEST(HalfScalar, MatchesTheOracleAroundEveryRoundingBoundary) {
  // For each pair of neighbouring positive halves: the midpoint and the floats next
  // to it; both signs. Covers every tie, subnormals and the overflow edge.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const double lo = oracleWiden(static_cast<uint16_t>(h));
    // The step above the largest finite half counts as 65536, so the last midpoint is 65520, where
    // overflow to infinity begins.
    const double hi = h + 1 == 0x7C00 ? 65536.0 : oracleWiden(static_cast<uint16_t>(h + 1));
    const float mid = static_cast<float>((lo + hi) / 2);  // exact: 12 significant bits
    for (float f : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f)}) {
      ASSERT_EQ(zo::half::fromFloat(f), oracleHalf(f)) << std::hexfloat << f;
      ASSERT_EQ(zo::half::fromFloat(-f), oracleHalf(-f)) << std::hexfloat << -f;
    }
  }
}

TEST(HalfScalar, MatchesTheOracleOnADenseSweep) {
  // The counter is 64 bits wide because a 32-bit one would wrap and never end the loop.
  for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 4099) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(u));
    ASSERT_EQ(zo::half::fromFloat(f), oracleHalf(f)) << std::hex << u;
  }
}

}  // namespace
