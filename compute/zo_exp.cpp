#include "compute/zo_exp.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zo::math {

float expf32(float xf) {
  // Past ln(FLT_MAX) + a little every result is an infinity; below ln(2^-150) every
  // result rounds to zero.
  constexpr float kOverflow = 89.0f;
  constexpr float kUnderflow = -104.0f;
  if (std::isnan(xf)) return xf;
  if (xf > kOverflow) return std::numeric_limits<float>::infinity();
  if (xf < kUnderflow) return 0.0f;
  // ln 2 split so that k x kLn2Hi is exact for |k| < 2^21 (its low 21 bits are zero).
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  // 1 / i! for i = 0 .. 13: |r| <= ln 2 / 2 leaves a truncation error below 2^-57.
  constexpr std::array<double, 14> kInvFactorial = {
      1.0,        1.0,         1.0 / 2,      1.0 / 6,       1.0 / 24,       1.0 / 120,       1.0 / 720,
      1.0 / 5040, 1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0};
  const double x = xf;
  const double k = std::nearbyint(x * kInvLn2);
  // x (a float) and k x kLn2Hi lie within a factor of 2 of each other unless k is
  // 0, so their difference is exact.
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;
  double p = kInvFactorial.back();
  for (size_t i = kInvFactorial.size() - 1; i-- > 0;) p = p * r + kInvFactorial[i];
  // 2^k, |k| <= 151, is a normal double: scaling by it is exact.
  const double scale = std::bit_cast<double>(static_cast<uint64_t>(static_cast<int64_t>(k) + 1023) << 52);
  return static_cast<float>(p * scale);
}

}  // namespace zo::math
