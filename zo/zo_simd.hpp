// The library's SIMD kernel families. Each wrapper runs the variant of the best
// instruction set this processor supports, chosen once per process; every variant
// returns the same bits. Pointers are the caller's memory; nothing is allocated.
#ifndef ZO_ZO_SIMD_HPP
#define ZO_ZO_SIMD_HPP

#include <cstddef>
#include <cstdint>

#include "zo/zo_export.h"

namespace zo::simd {

// dst[i] = binary16 of src[i] (nearest even; overflow to infinity; NaN stays a quiet
// NaN with the top payload bits).
ZO_API void f32ToF16(const float* src, uint16_t* dst, size_t n);
// dst[i] = binary32 of src[i], exact.
ZO_API void f16ToF32(const uint16_t* src, float* dst, size_t n);
// out[i] = h(a[i]) * b[i], h = rounding to binary16 and back. Where h(a[i]) and
// b[i] are both NaN, which of the two (made quiet) comes out is the instruction
// set's and the compiler's choice; every other lane has the same bits everywhere.
ZO_API void roundF16Mul(const float* a, const float* b, float* out, size_t n);

// Retrieval terms over three-plane binary16 features of n positions (plane c at
// element c * n). Pooled: sum over i of h(w[i] * h(((d0 + d1) + d2) / 3)) with
// d_c = |h(a_c - b_c)|. Exact: sum of w[i] * h(...) over i in [begin, end) with
// w[i] != 0, no rounding of the term. Sums run in ascending i from 0.0f.
ZO_API float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n);
// The pooled term of `count` donors whose features lie `stride` elements apart from
// index on, each summed over positions [begin, end) only: out[k] = the sum over i in
// [begin, end), ascending from 0.0f, of donor k's pooled term (equal to
// retrieveTermPooled when the range is [0, n)).
ZO_API void retrieveTermPooledBatch(const uint16_t* index, size_t stride, size_t count, const uint16_t* b,
                                    const uint16_t* w, size_t n, size_t begin, size_t end, float* out);
ZO_API float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                                    size_t end);
ZO_API float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n);

// Interleaved RGB8 to planar binary16: dst[c * planeStride + i] = binary16 of
// rgb[3i + c] / 255.0f.
ZO_API void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t count);

// 3x3 convolution, stride 1, zero padding 1, plus bias, no activation, over NCHW
// float tensors: writes output planes idx = n * Cout + co for begin <= idx < end.
// Weights are Cout x C x 3 x 3; bias holds Cout floats. Taps outside the image are
// left out; the sum runs over kernel row, then column, then input channel. A NaN
// is stored as the quiet NaN (0x7fc00000), whatever NaNs the sum met, so every
// instruction set gives the same bits.
ZO_API void conv3x3Range(const float* in, int N, int C, int H, int W, const float* weight, const float* bias,
                         int Cout, float* out, int begin, int end);

// Name of the best instruction set this processor supports among those compiled
// in (Highway's name, e.g. "AVX2", "NEON", "SVE2_128"); a static text.
ZO_API const char* target();

// Name of the instruction set whose variant the wrapper named `family` (for example
// "f32ToF16" or "conv3x3Range") runs; null for a name that is not a family here.
ZO_API const char* kernelTarget(const char* family);

}  // namespace zo::simd

#endif  // ZO_ZO_SIMD_HPP
