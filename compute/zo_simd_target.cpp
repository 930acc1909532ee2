// Which instruction set the kernel families run on this processor.
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cstring>

#include "compute/zo_simd_internal.h"
#include "zo/zo_simd.hpp"

namespace zo::simd {

const char* target() {
  // Lower bits are better targets; only those compiled in can be chosen. On AArch64
  // the text is one of "SVE2_128", "SVE_256", "SVE2", "SVE", "NEON"; "Unknown"
  // for a bit Highway does not name.
  const int64_t usable = hwy::SupportedTargets() & HWY_TARGETS;
  return hwy::TargetName(usable & -usable);
}

const char* kernelTarget(const char* family) {
  if (family == nullptr) return nullptr;
  static const char* const kHalfFamilies[] = {"f32ToF16",           "f16ToF32",          "roundF16Mul",
                                              "retrieveTermPooled", "retrieveTermExact", "retrieveTermExactRange",
                                              "rgb8ToPlanarF16"};
  for (const char* name : kHalfFamilies) {
    if (std::strcmp(name, family) == 0) return detail::halfFamilyTarget();
  }
  if (std::strcmp(family, "conv3x3Range") == 0) return detail::conv3x3FamilyTarget();
  return nullptr;
}

}  // namespace zo::simd
