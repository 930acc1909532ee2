// Internals shared by the kernel translation units of zo::simd.
#pragma once

#include <vector>

namespace zo::simd::detail {

// Name of the Highway target each family's dispatch table runs.
const char* halfFamilyTarget();
const char* conv3x3FamilyTarget();

// The 3x3 convolution's padded copy of the current image, one per thread, kept
// between calls (its capacity only grows) and released when the thread ends.
std::vector<float>& conv3x3Pad();

}  // namespace zo::simd::detail
