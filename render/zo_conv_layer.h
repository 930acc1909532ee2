// The native engine's packed convolution layers and its two kernels: the half
// precision convolution over NHWC activations and the basis product. Both are
// specified to the bit: half products summed by fused half multiply-adds (one
// rounding each) over one kernel row, or one tap when the layer is wide, folded
// into float accumulators that start at the bias.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zo::conv {

// IEEE binary16 bits.
using half = uint16_t;

struct ConvLayer {
  const char* name = nullptr;  // layer name for messages; null prints "?"
  int H = 0;                   // output rows
  int W = 0;                   // output columns, a multiple of 4
  int Cin = 0;                 // input channels of the graph's weight
  int CinPad = 0;              // channels per input pixel, at least Cin
  int Cout = 0;                // output channels of the graph's weight
  int CoutPad = 0;             // channels per output pixel: the sum of blocks
  int kh = 3, kw = 3;
  bool relu = true;
  bool wide = false;           // Cin > 63: half sums span one tap, not one kernel row
  std::vector<int> blocks;     // output-channel blocks of 8, 16, 24 or 32
  std::vector<half> weights;   // kh x kw x CinPad x CoutPad, block by block
  std::vector<float> bias;     // CoutPad
};

// Fills blocks, CoutPad, wide, weights and bias of a layer whose geometry is set,
// from OIHW float weights (nW values) and a bias (nB values). Throws
// std::runtime_error, leaving the layer as it was, when the arrays are too small.
void packConv(ConvLayer& L, const float* w, size_t nW, const float* b, size_t nB);

// Runs a packed layer over one NHWC image. in points at the input window of output
// pixel (0, 0) (the top-left border pixel of a bordered input); exactly one of
// outHalf and outFloat is given and points at output pixel (0, 0). Strides count
// elements. Writes H x W x CoutPad values and nothing else.
void runConv(const ConvLayer& L, const half* in, int inStride, half* outHalf, float* outFloat, int outStride);

// The same on the portable path whatever the processor offers (the dispatched
// kernel of the best Highway target).
void runConvPortable(const ConvLayer& L, const half* in, int inStride, half* outHalf, float* outFloat,
                     int outStride);

// Which path runConv takes here: "fp16" (AArch64 half arithmetic) or the Highway
// target name of the portable kernel.
const char* convPath();

// Basis product geometry: 64 weights per item times a 64 x 196608 basis held in
// chunks of 16 columns (value (k, 16 j + t) at 1024 j + 16 k + t).
inline constexpr int kBasisRows = 64;
inline constexpr int kBasisCols = 196608;           // 3 planes of 256 x 256
inline constexpr int kBasisChunkCols = 16;
inline constexpr int kBasisChunks = kBasisCols / kBasisChunkCols;  // 12288

// Columns of chunks c0 .. c1 - 1 of the basis images of items 0 .. nItems - 1
// (nItems a multiple of 4; items at or past `batch` are computed, not stored):
// image[item][col] = half(sum over k of float(weights[item][k]) x float(basis(k, col))),
// each exact product added in ascending k to a float that starts at +0.
void basisProduct(const half* basis, const half* weights, half* images, int c0, int c1, int nItems, int batch);

// Phase A's half arithmetic over n channels, every operation rounded to half:
// out = ((a + b) + (d + e)) x 0.25, the 2 x 2 average of the encoder;
void halfMean4(const half* a, const half* b, const half* d, const half* e, half* out, size_t n);
// out = x00 w[0], then + x01 w[1], + x10 w[2], + x11 w[3] as fused half multiply-adds
// (one rounding each), the bilinear upsampling of the decoder with its four half weights.
void halfBilinear(const half* x00, const half* x01, const half* x10, const half* x11, const half* w, half* out,
                  size_t n);

}  // namespace zo::conv
