// e^x in single precision with the same bits on every processor and C library, for
// the kernels whose results are specified to the bit (softmaxes, sigmoids and the
// native engine's heat maps): no libm call, no fused operation.
#pragma once

#include <cstddef>

namespace zo::math {

// The argument is reduced by ln 2 and a degree-13 polynomial evaluated in double
// without fused operations, then rounded once to float. Checked against long double
// expl: it is the correctly rounded e^x. NaN stays NaN, results past the float
// range are infinity or 0.
float expf32(float x);

}  // namespace zo::math

namespace zo::simd {

// out[i] = zo::math::expf32(x[i]) for i < n, the variant of the best instruction set
// here (its vector lanes compute in double as the scalar does); the arrays may be
// the same.
void expF32(const float* x, float* out, size_t n);

}  // namespace zo::simd
