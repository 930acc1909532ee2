// The shared exponential: correctly rounded over the whole range a softmax or a
// sigmoid reaches, saturating outside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "compute/zo_exp.h"
#include "support/kernel_targets.h"

namespace {

using zo::math::expf32;

TEST(Expf32, IsTheCorrectlyRoundedExponential) {
  // long double expl gives e^x rounded once to float for these arguments.
  uint32_t mismatches = 0, checked = 0;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
    const uint32_t u = static_cast<uint32_t>(bits);
    float x;
    std::memcpy(&x, &u, sizeof x);
    if (!(x >= -104.0f && x <= 89.0f)) continue;
    ++checked;
    const float want = static_cast<float>(std::exp(static_cast<long double>(x)));
    if (!zo::test::sameBits(expf32(x), want)) ++mismatches;
  }
  EXPECT_GT(checked, 500000u);
  EXPECT_EQ(mismatches, 0u);
}

TEST(Expf32, SaturatesAndKeepsNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(expf32(0.0f), 1.0f);
  EXPECT_EQ(expf32(-0.0f), 1.0f);
  EXPECT_EQ(expf32(-inf), 0.0f);
  EXPECT_EQ(expf32(inf), inf);
  EXPECT_EQ(expf32(89.5f), inf);
  EXPECT_EQ(expf32(-200.0f), 0.0f);
  EXPECT_TRUE(std::isnan(expf32(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(expf32(-103.9f), std::numeric_limits<float>::denorm_min());
}

}  // namespace
