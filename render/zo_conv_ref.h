// Plain scalar references of the native engine's kernels, written as their
// definitions read; the tests hold every kernel path to them bit for bit.
#pragma once

#include <cstddef>

#include "render/zo_conv_layer.h"

namespace zo::conv::ref {

// half(p + q x v) computed exactly and rounded once to nearest, ties to even. With a
// non-finite operand the result is infinite or NaN as IEEE arithmetic gives; every
// NaN result, here and in the other references, is the canonical 0x7E00 (0x7FC00000
// as a float), as every kernel stores it.
half halfMulAdd(half p, half q, half v);

// The convolution of a layer with the geometry of L (H, W, Cin, CinPad, Cout,
// CoutPad, kh, kw, relu; its packed arrays are not read) and OIHW weights w and bias
// b as floats, each weight rounded to half, over the same buffers as runConv.
void conv(const ConvLayer& L, const float* w, const float* b, const half* in, int inStride, half* outHalf,
          float* outFloat, int outStride);

// halfMean4 and halfBilinear, one value at a time.
void halfMean4(const half* a, const half* b, const half* d, const half* e, half* out, size_t n);
void halfBilinear(const half* x00, const half* x01, const half* x10, const half* x11, const half* w, half* out,
                  size_t n);

// basisProduct, one value at a time.
void basisProduct(const half* basis, const half* weights, half* images, int c0, int c1, int nItems, int batch);

}  // namespace zo::conv::ref
