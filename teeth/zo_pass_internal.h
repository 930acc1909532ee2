// Internals shared by the teeth pass's translation units, its tests and its
// benchmark: the donor placement, the pooling, the orderings and roundings every
// step of the pass uses, and the blend head's candidate branch.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compute/zo_half.h"
#include "zo/zo_geometry_stamp.hpp"
#include "zo/zo_zizidav_head.hpp"

namespace zo::tessera::pass {

// The donor index pools the window by 4 per axis, the blend head by 2.
inline constexpr int kIndexPool = 4;
inline constexpr int kHeadPool = 2;
// Channels of the head's input: donor RGB, target RGB, their mean absolute difference.
inline constexpr int kHeadInputChannels = 7;

// a x b elements, for sizes already known to be non-negative.
inline size_t area(int64_t a, int64_t b) { return static_cast<size_t>(a) * static_cast<size_t>(b); }

// byte / 255 for every byte, as the float division gives it: lookups in place of
// the divisions of the per-pixel loops.
inline const std::array<float, 256>& unitValues() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[static_cast<size_t>(b)] = static_cast<float>(b) / 255.0f;
    return t;
  }();
  return table;
}

// x rounded to binary16 (nearest even) and back.
inline float roundHalf(float x) { return half::toFloat(half::fromFloat(x)); }

// Where a donor's stored patch lands in the window for one frame: window pixel
// (r, c) shows stored pixel (r + rowBase, c + colBase) when that lies inside the
// stored_h x stored_w patch, black otherwise.
struct Placement {
  int64_t rowBase = 0, colBase = 0;
  int64_t storedH = 0, storedW = 0;

  bool covers(int64_t r, int64_t c) const {
    const int64_t sr = r + rowBase, sc = c + colBase;
    return sr >= 0 && sr < storedH && sc >= 0 && sc < storedW;
  }
  // Window row r: the columns [*c0, *c1) of [0, W) that show the patch, and the
  // stored row and column at *c0. False when the row shows none.
  bool row(int r, int W, int* c0, int* c1, int64_t* srcRow, int64_t* srcCol) const;
};

// The donor with mouth offset (rowOff, colOff) moved toward a mouth at shift
// (row, col): the move is offset - shift clamped to [-pad, pad] per axis, computed
// in 64 bits so that no offset or shift can wrap.
Placement placeDonor(const GeometryStamp& s, int32_t rowOff, int32_t colOff, int64_t row, int64_t col);

// C planes of rows x cols floats to C planes of (rows / k) x (cols / k): each block
// summed from 0 in row-major order, then multiplied by the float 1 / (k x k);
// trailing rows and columns are dropped.
void avgPool(const float* src, int C, int rows, int cols, int k, float* out);

// Indices 0 .. n-1 by ascending value, equal values in index order. A NaN sorts
// after every number (and equal to other NaNs), so the order is always defined.
std::vector<int32_t> stableArgsort(const std::vector<float>& values);

// 1.5 x 2^23: added to an x in [0, 2^22] it leaves a float whose unit is 1, so the
// sum is x rounded to an integer, ties to even (as nearbyint, in every mode), and
// subtracting it again is exact.
inline constexpr float kRoundingBias = 12582912.0f;

// A pixel value on the 0..1 scale to a byte: 0 for v <= 0 or a NaN, else
// min(v, 1) x 255 rounded to nearest, ties to even.
inline uint8_t unitToByte(float v) {
  if (!(v > 0.0f)) return 0;
  const float x = std::min(v, 1.0f) * 255.0f;
  return static_cast<uint8_t>((x + kRoundingBias) - kRoundingBias);
}

// A planar float crop (three planes of `pixels` values, R, G, B) to interleaved
// RGB bytes by unitToByte, with the dispatched row kernel over the calling
// thread's pool.
void cropToCanvas(const float* crop, size_t pixels, uint8_t* canvas);

// The head's candidate branch on n images of 7 x Hp x Wp: three 3x3 convolutions
// (7 -> 16, ReLU, 16 -> 16, ReLU, 16 -> 1) over the worker pool, through the two
// hidden layers' buffers; n x Hp x Wp logits.
void candidateLogits(const HeadWeights& head, const std::vector<float>& input, int n, int Hp, int Wp,
                     std::vector<float>* hidden0, std::vector<float>* hidden1, std::vector<float>* logits);

}  // namespace zo::tessera::pass
