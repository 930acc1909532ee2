// e^x in single precision with the same bits on every processor and C library, for
// the kernels whose results are specified to the bit (softmaxes, sigmoids and the
// native engine's heat maps): no libm call, no fused operation.
#pragma once

namespace zo::math {

// The argument is reduced by ln 2 and a degree-13 polynomial evaluated in double
// without fused operations, then rounded once to float. Checked against long double
// expl: it is the correctly rounded e^x. NaN stays NaN, results past the float
// range are infinity or 0.
float expf32(float x);

}  // namespace zo::math
