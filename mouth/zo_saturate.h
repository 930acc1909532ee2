// Conversions of outside numbers to integers that are defined for every input.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zo::tessera {

// Truncates a finite v toward zero into int32, saturating at the int32 range.
// Returns false (and leaves *out alone) when v is not finite.
inline bool truncToInt32(double v, int32_t* out) {
  if (!std::isfinite(v)) return false;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  const double t = std::trunc(v);
  *out = t <= lo ? std::numeric_limits<int32_t>::min()
         : t >= hi ? std::numeric_limits<int32_t>::max()
                   : static_cast<int32_t>(t);
  return true;
}

// An integral double clamped into [lo, hi] as int64 (NaN is the caller's to exclude).
inline int64_t clampToInt64(double v, int64_t lo, int64_t hi) {
  if (!(v > static_cast<double>(lo))) return lo;
  if (!(v < static_cast<double>(hi))) return hi;
  return static_cast<int64_t>(v);
}

}  // namespace zo::tessera
