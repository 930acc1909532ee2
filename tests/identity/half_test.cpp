// zo::halfToFloat over every binary16 bit pattern.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "zo/zo_identity.hpp"

namespace zo::test {
namespace {

// The value a binary16 pattern denotes, from its fields: (-1)^s x m x 2^(e - 25)
// with the implicit bit for normals, m x 2^-24 for subnormals.
float expectedOf(uint16_t h) {
  const int sign = h >> 15, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  float v;
  if (exponent == 0x1F) {
    v = mantissa == 0 ? INFINITY : NAN;
  } else if (exponent == 0) {
    v = std::ldexp(static_cast<float>(mantissa), -24);
  } else {
    v = std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
  }
  return sign ? -v : v;
}

TEST(HalfToFloat, EveryPatternIsExactAndNaNStaysNaN) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> got(all.size());
  halfToFloat(all.data(), got.data(), all.size());
  size_t nans = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const float want = expectedOf(all[i]);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got[i])) << std::hex << i;
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want)) << std::hex << i;
      ++nans;
      continue;
    }
    // Bits, so -0.0 and the subnormals are checked exactly.
    ASSERT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << std::hex << "0x" << i << " gave " << got[i];
  }
  EXPECT_EQ(nans, 2u * 1023u);
}

TEST(HalfToFloat, OddLengthsAndZeroLength) {
  const uint16_t src[5] = {0x3C00, 0x0001, 0xFBFF, 0x7C00, 0x8000};
  float dst[6] = {9, 9, 9, 9, 9, 9};
  halfToFloat(src, dst, 0);
  EXPECT_EQ(dst[0], 9.0f);
  halfToFloat(src, dst, 5);
  EXPECT_EQ(dst[0], 1.0f);
  EXPECT_EQ(dst[1], std::ldexp(1.0f, -24));
  EXPECT_EQ(dst[2], -65504.0f);
  EXPECT_EQ(dst[3], INFINITY);
  EXPECT_TRUE(std::signbit(dst[4]) && dst[4] == 0.0f);
  EXPECT_EQ(dst[5], 9.0f);  // nothing past n
}

}  // namespace
}  // namespace zo::test
