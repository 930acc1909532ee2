// What crosses from runConv into its kernels: the packed layer's arrays and counts
// and the call's buffers. Internal to the zo_conv_* kernel files.
#pragma once

#include "render/zo_conv_layer.h"

namespace zo::conv {

struct ConvArgs {
  const half* weights;
  const float* bias;
  const int* blocks;
  int nBlocks;
  int H, W, CinPad, CoutPad, kh, kw;
  bool wide, relu;
  const half* in;
  int inStride;
  half* outHalf;  // exactly one of the two outputs is set
  float* outFloat;
  int outStride;
};

namespace a64 {
// The AArch64 half-arithmetic kernels (built only for AArch64; the caller checks
// that the processor has the half-precision vector extension).
void runConv(const ConvArgs& a);
}  // namespace a64

}  // namespace zo::conv
