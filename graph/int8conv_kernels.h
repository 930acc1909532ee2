// Int8ConvVNNI's kernels. The quantised input of one image row is kept as runs of
// columns (int8conv_runs.h), each a contiguous array of pixels, so that every tap of
// a stretch of output columns reads consecutive pixels whatever the stride,
// dilation and pads; channels come in groups of `group`, a group's values of one
// pixel adjacent: [image row][group index][run position][channel in group]. Weights
// are packed per tile of output channels: [tile][tap][group index][channel in
// tile][channel in group], zero past the real channels.
//
// Several builds compute the row sums: the 16-bit one (widened input and weights,
// 16 x 16 -> 32-bit pairwise multiply-adds) on every Highway target, and those on the
// processor's 8-bit dot-product instructions where its feature flags offer them. All
// give the integers of the scalar form, so the kernel takes whichever is fastest on
// the shape it meets.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph/int8conv_runs.h"

namespace zo::int8conv {

struct Layout {
  int group;          // channels per group: 2, 4 or 8
  int elementBytes;   // 2: uint16 input, int16 weights; 1: 8-bit input, int8 weights
  bool signedInput;   // 8-bit input held as q ^ 0x80 and read as int8 (q - 128)
  int tileChannels;   // output channels per weight tile
};

// Where a build writes a row's output instead of its sums: for m < channels (the
// real output channels; a tile's channels past them are dropped),
//   y[m x yStride + ox] = float(sum(m, ox) - correction[m]) x scale[m] + bias[m],
// dequantiseRow's rule, straight from the tile's registers. With `stream` the
// output is larger than the caches hold, and a build may write it past them.
struct RowOutput {
  const int32_t* correction;
  const float* scale;
  const float* bias;
  int channels;
  float* y;
  size_t yStride;
  bool stream;
};

// Row sums of one output row: for m < mTiles x tileChannels and ox < ow,
//   acc[m x accStride + ox] = sum over i < nTaps, g < groups, e < group of
//     input(taps[i] + g x groupStride + (ox x group + e)) x weight(tile m / tileChannels,
//     tap tapIds[i], g, channel m % tileChannels, e),
// strides and offsets in elements; with `out`, those sums go to out's rows as
// RowOutput says and acc is not touched (it may be null). taps[i] is the tap's run
// at output column 0; a build may read up to overrun() pixels past ow in each run.
using RowSumsFn = void (*)(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride,
                           int groups, const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc,
                           size_t accStride, const RowOutput* out);

// The four-column form's output rows (winogradRows below).
struct WinogradRows;
using WinogradRowsFn = void (*)(const WinogradRows& w, int rows, const RowOutput* out);

struct DotPath {
  const char* name;
  bool (*supported)();  // the processor and the system offer the instructions
  Layout layout;
  int (*overrun)();
  RowSumsFn rowSums;
  WinogradRowsFn winogradRows;  // the four-column form on kWideLayout, or nullptr where the build has none
};

// The 16-bit build first, then the dot-product builds of this architecture.
std::span<const DotPath> dotPaths();

// The build pinned for tests and benchmarks, or nullptr (the choice by measurement).
const DotPath* pinnedDotPath();
// Every call runs path from now on (nullptr: the choice again).
void useDotPathForTest(const DotPath* path);
// Kernels prepared from now on take these builds instead of dotPaths() (empty: the
// real ones again); the span must outlive them.
void useDotPathsForTest(std::span<const DotPath> paths);

// How every build walks one output row: in spans of up to `most` vectors of pixels,
// the last partly filled; where a span of `most` would leave one vector alone, it
// takes one less (a lone vector loads as much per product as the input it multiplies).
// The number of vectors of the span that starts with `left` vectors to go.
constexpr int spanVectors(int left, int most) {
  if (left <= most) return left;
  return left - most == 1 ? most - 1 : most;
}

// Per-architecture dot-product builds (empty where there are none).
std::span<const DotPath> hardwareDotPaths();

// The 16-bit build, dispatched over Highway's targets. Its weight tiles hold eight
// output channels, which a target with 32 vector registers keeps in one pass and
// the others in two of four.
inline constexpr Layout kWideLayout = {2, 2, false, 8};
void rowSumsWide(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                 const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                 const RowOutput* out);
int rowSumsWideOverrun();

// Rows of a kernel three columns wide at stride and dilation 1 can take the 16-bit
// build through the four-column (Winograd F(4, 3)) form: every four output columns j
// x 4 .. j x 4 + 3 of a kernel row are A^T ((24 G g) . (B^T d)) over the six input
// columns j x 4 .. j x 4 + 5, so a row needs 6 sums per 4 columns instead of 12.
// With the transforms scaled to integers, B^T d is at most 2040 and 24 G g at most
// 3072 in magnitude (16-bit values), and the combination A^T m is exactly 24 times
// the direct sum; sums wrap in 32 bits on the way, which leaves that result intact
// while it fits: Cg x kH at most kWinogradMaxRowChannels.
inline constexpr int kWinogradParts = 6;    // components per four output columns
inline constexpr int kWinogradColumns = 4;  // output columns per transform
inline constexpr int32_t kWinogradScale = 24;
// 24 x 3 taps x 255 x 128 per channel and kernel row must stay within 2^31 - 1.
inline constexpr int64_t kWinogradMaxRowChannels = ((int64_t{1} << 31) - 1) / (kWinogradScale * 3 * 255 * 128);

// Kernels three rows high at stride and dilation 1 take the two-row form of that:
// every two output rows are A^T ((2 G) . (B^T d)) over four input rows of the
// four-column components (F(2, 3) across rows), so two rows need 4 x 6 sums per 4
// columns instead of 2 x 3 x 6. The row transforms at most double the magnitudes
// (4080 and 9216 stay 16-bit), the result is 48 times the direct sum, and it stays
// exact while that fits 32 bits: Cg at most kWinogradMaxPairChannels.
inline constexpr int kWinogradRowParts = 4;  // components per two output rows
inline constexpr int kWinogradRows = 2;      // output rows per transform
inline constexpr int32_t kWinogradRowScale = 2;
inline constexpr int32_t kWinogradPairScale = kWinogradScale * kWinogradRowScale;
// 24 x 2 x 9 taps x 255 x 128 per channel must stay within 2^31 - 1.
inline constexpr int64_t kWinogradMaxPairChannels =
    ((int64_t{1} << 31) - 1) / (kWinogradScale * kWinogradRowScale * 9 * 255 * 128);

// The four row components 2 G v of one column component's three kernel rows
// v[0], v[row], v[2 x row]: 2 v0, v0 + v1 + v2, v0 - v1 + v2, 2 v2.
void winogradRowWeights(const int16_t* v, int row, int16_t* u);

// B^T across four input rows of `count` elements each: out[j x count + i] for
// component j = r0 - r2, r1 + r2, r2 - r1, r1 - r3.
void winogradRowInput(const int16_t* const rows[4], size_t count, int16_t* out);

// The six transformed weights 24 G g of one kernel row g[0..2]:
// 6 g0, -4 (g0 + g1 + g2), -4 (g0 - g1 + g2), g0 + 2 g1 + 4 g2, g0 - 2 g1 + 4 g2, 24 g2.
void winogradWeights(const int8_t* g, int16_t* v);

// The input transform B^T d of one channel pair's quantised row (kWideLayout: the
// pair of each position adjacent), for positions j < count: component k of pair e
// at out[k x componentStride + j x 2 + e]. row holds 4 x (count + 1) positions.
void winogradInput(const uint16_t* row, int count, int16_t* out, size_t componentStride);

// The transformed input and weights of output rows in the four-column form, as the
// 16-bit row sums read them (kWideLayout): tap i's component k begins at taps[i] + k
// x componentStride (elements; channel groups groupStride apart, transform t's pair
// at t x 2) and multiplies the weights' tap tapIds[i] + k x componentTaps.
struct WinogradRows {
  const void* const* taps;
  const int32_t* tapIds;
  int nTaps;
  size_t componentStride, groupStride;
  int groups;
  int componentTaps;
  const void* weights;
  int weightTaps, mTiles;
  int transforms;  // per row and component: ceil(ow / 4), and overrun() more to read
  int ow;
};

// Output rows of the four-column form from its component sums, dequantised as
// RowOutput says (out[r] for row r; the same channels, scales and biases):
//   rows 1: sums S(k) = sum over taps of component k's sums, the row A^T S / 24;
//   rows 2: the two-row form: the 4 taps are its row components P0 .. P3, S0(k) =
//           P0 + P1 + P2 and S1(k) = P1 - P2 - P3, the rows A^T S0 / 48, A^T S1 / 48;
// each sum wrapping in 32 bits, as the scalar form's. out[0] names the channels;
// a later row of no channels (past the output) is written nowhere.
void winogradRows(const WinogradRows& w, int rows, const RowOutput* out);

// The range of count values with the scan rule: lo and hi are updated by each value
// below or above them; NaN changes neither.
void rangeScan(const float* x, size_t count, float* lo, float* hi);

// Quantises one run: position k < count holds image column first + k x step of the
// row at `row` (channel e of the group at row + e x plane); group channels at or past
// `channels` and columns outside [0, width) hold the zero point. Each value is
// clamp(zp + rint(x / scale), 0, 255), NaN giving 0, stored xor 0x80 for signed
// 8-bit input.
void quantiseRun(const float* row, size_t plane, int channels, int width, int64_t first, int step, int count,
                 float scale, int32_t zp, const Layout& layout, void* out);

// A band of input rows of one image quantised for one build, plane by plane: the
// rows of a few channel planes at a time, each row of a channel group as its runs
// say.
struct QuantiseBand {
  const float* x;           // the band's first row of channel 0
  size_t rowStride, plane;  // floats between rows, between channel planes
  int channels;             // of the input, read in groups of layout.group
  int width, rows;
  float scale;
  int32_t zp;
  Layout layout;
  void* out;                // output row i at out + i x rowElements elements
  size_t rowElements;
  size_t groupStride;       // elements between channel groups of an output row
  // Direct form (transforms 0): each group of a row holds the runs, positions step
  // columns apart (quantiseRun each).
  const Int8ColumnRuns::Run* runs;
  int nRuns, step;
  // Four-column form (kWideLayout): each group of a row quantised from column first
  // on, `columns` columns, then transformed (winogradInput) into its component
  // runs, componentStride apart, zeros from the transforms to the run's end
  // (groupStride).
  int64_t first;
  int columns, transforms;
  size_t componentStride;
};
void quantiseBand(const QuantiseBand& band);

namespace ref {
void rowSums(const Layout& layout, const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride,
             int groups, const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
             const RowOutput* out);
void rangeScan(const float* x, size_t count, float* lo, float* hi);
uint8_t quantise(float x, float scale, int32_t zp);
void quantiseRun(const float* row, size_t plane, int channels, int width, int64_t first, int step, int begin,
                 int end, float scale, int32_t zp, const Layout& layout, void* out);
void quantiseBand(const QuantiseBand& band);
// y[i] = float(acc[i] - correction) x scale + bias for i < count, without fused
// multiply-add.
void dequantiseRow(const int32_t* acc, int count, int32_t correction, float scale, float bias, float* y);
void winogradInput(const uint16_t* row, int begin, int end, int16_t* out, size_t componentStride);
// A^T across the six component blocks of sums (component k at sums + k x
// componentStride, one value per transform) for output columns [begin x 4, ow),
// divided by kWinogradScale, or kWinogradPairScale after the two-row form's
// winogradRowOutput.
void winogradOutput(const int32_t* sums, size_t componentStride, int begin, int ow, int32_t* acc, int32_t divisor);
void winogradRowInput(const int16_t* const rows[4], size_t begin, size_t count, int16_t* out);
// A^T across the four component blocks of `count` sums at sums + j x count (they
// may have wrapped): the first output row s0 + s1 + s2 into block 0, the second
// s1 - s2 - s3 into block 1.
void winogradRowOutput(int32_t* sums, size_t begin, size_t count);
void winogradRows(const WinogradRows& w, int rows, const RowOutput* out);
}  // namespace ref

}  // namespace zo::int8conv
