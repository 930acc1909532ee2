// Which instruction set the kernel families run on this processor.
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cstring>

#include "compute/zo_simd_internal.h"
#include "zo/zo_simd.hpp"

namespace zo::simd {

const char* target() {
  // Highway 1.0.3 stores its choice before it adds SVE_256 and SVE2_128 (they depend on
  // the vector length it measures with a dispatched call), and a SupportedTargets()
  // made before any dispatch leaves that incomplete choice in place: storing the whole
  // set again keeps the kernels on the target named here.
  const int64_t supported = hwy::SupportedTargets();
  hwy::GetChosenTarget().Update(supported);
  // Lower bits are better targets; only those compiled in can be chosen. On AArch64
  // the text is one of "SVE2_128", "SVE_256", "SVE2", "SVE", "NEON". Highway 1.0.3
  // has no NEON_BF16 target: such processors take NEON, so N_NEON_BF16 is N_NEON. Its
  // NEON target requires AES, so a processor without AES (NEON_WITHOUT_AES in later
  // versions) is offered none of the compiled targets and runs the static baseline:
  // N_NEON_WITHOUT_AES is N_NEON too.
  const int64_t usable = supported & HWY_TARGETS;
  return hwy::TargetName(usable != 0 ? usable & -usable : HWY_STATIC_TARGET);
}

const char* kernelTarget(const char* family) {
  if (family == nullptr) return nullptr;
  static const char* const kHalfFamilies[] = {"f32ToF16",           "f16ToF32",          "roundF16Mul",
                                              "retrieveTermPooled", "retrieveTermExact", "retrieveTermExactRange",
                                              "rgb8ToPlanarF16",    "retrieveTermPooledBatch"};
  for (const char* name : kHalfFamilies) {
    if (std::strcmp(name, family) == 0) return detail::halfFamilyTarget();
  }
  if (std::strcmp(family, "conv3x3Range") == 0) return detail::conv3x3FamilyTarget();
  return nullptr;
}

}  // namespace zo::simd
