// The readable scalar forms of Int8ConvVNNI's kernels; the vector builds give the
// same integers and bits and use these for their tails.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "graph/int8conv_kernels.h"

namespace zo::int8conv::ref {

namespace {

// 16-bit input is read signed, as the multiply-adds of the 16-bit build read it:
// quantised values are at most 255, and the four-column transform's may be negative.
int32_t inputAt(const Layout& layout, const void* base, size_t index) {
  if (layout.elementBytes == 2) return static_cast<const int16_t*>(base)[index];
  const uint8_t byte = static_cast<const uint8_t*>(base)[index];
  // With signedInput q = 200 is stored as 72 and read as 72, and q = 5 is stored as 133 and read
  // as -123: q - 128 both times.
  return layout.signedInput ? static_cast<int8_t>(byte) : byte;
}

int32_t weightAt(const Layout& layout, const void* base, size_t index) {
  if (layout.elementBytes == 2) return static_cast<const int16_t*>(base)[index];
  return static_cast<const int8_t*>(base)[index];
}

void storeElement(const Layout& layout, void* out, size_t index, uint32_t value) {
  if (layout.elementBytes == 2) {
    static_cast<uint16_t*>(out)[index] = static_cast<uint16_t>(value);
  } else {
    static_cast<uint8_t*>(out)[index] = static_cast<uint8_t>(value ^ (layout.signedInput ? 0x80u : 0u));
  }
}

}  // namespace

void rowSums(const Layout& layout, const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride,
             int groups, const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
             const RowOutput* out) {
  // Each output value is computed alone, straight from the indexing rule, so tiles, channels and
  // columns could run in any order. Input strides count elements, not bytes, and inputAt applies
  // the element size.
  const int G = layout.group, T = layout.tileChannels;
  for (int tile = 0; tile < mTiles; ++tile)
    for (int c = 0; c < T; ++c)
      for (int ox = 0; ox < ow; ++ox) {
        const int m = tile * T + c;
        // Only the `out` form drops a tile's padding channels. Without `out` their sums are
        // written too, so acc needs room for mTiles x T channels.
        if (out && m >= out->channels) continue;
        // Wraps in 32 bits as the vector builds' sums do (the four-column form's
        // component sums may).
        uint32_t sum = 0;
        for (int i = 0; i < nTaps; ++i)
          for (int g = 0; g < groups; ++g)
            for (int e = 0; e < G; ++e) {
              const size_t in = g * groupStride + static_cast<size_t>(ox) * G + e;
              // Tiles are weightTaps apart even when fewer taps are summed, because tapIds may
              // pick a subset. With groups of 2, 8 tile channels, 9 weight taps and 3 groups, tile
              // 1, tap 4, group 2 starts at ((9 + 4) x 3 + 2) x 16 = 656.
              const size_t w = ((static_cast<size_t>(tile) * weightTaps + tapIds[i]) * groups + g) * T * G + c * G + e;
              // The product is formed signed, then added unsigned, because signed overflow would
              // be undefined where the sum wraps.
              sum += static_cast<uint32_t>(inputAt(layout, taps[i], in) * weightAt(layout, weights, w));
            }
        const auto total = static_cast<int32_t>(sum);
        if (out) {
          dequantiseRow(&total, 1, out->correction[m], out->scale[m], out->bias[m],
                        out->y + static_cast<size_t>(m) * out->yStride + ox);
        } else {
          acc[static_cast<size_t>(m) * accStride + ox] = total;
        }
      }
}

void rangeScan(const float* x, size_t count, float* lo, float* hi) {
  for (size_t i = 0; i < count; ++i) {
    // The caller seeds lo and hi, and a count of 0 leaves them as they were. The two tests are
    // independent, with no else, since a first value may have to lower lo and raise hi at once.
    if (x[i] < *lo) *lo = x[i];
    if (x[i] > *hi) *hi = x[i];
  }
}

uint8_t quantise(float x, float scale, int32_t zp) {
  // Only the quotient is rounded, before the zero point is added; under the default rounding mode
  // ties go to even. With scale 0.5 and zp 10, x = 1.25 gives 2.5, rounds to 2 and becomes 12.
  const float v = static_cast<float>(zp) + std::rint(x / scale);
  if (!(v >= 0.0f)) return 0;  // also NaN
  // The clamp has to come before the cast, as converting a float outside the range of uint8_t is
  // undefined.
  return static_cast<uint8_t>(v <= 255.0f ? v : 255.0f);
}

void quantiseRun(const float* row, size_t plane, int channels, int width, int64_t first, int step, int begin,
                 int end, float scale, int32_t zp, const Layout& layout, void* out) {
  const int G = layout.group;
  for (int k = begin; k < end; ++k) {
    // Positions count from `first` whatever `begin` is, so a caller can do part of a run and leave
    // the rest to this form. With first -1 and step 2, position 0 is column -1 (padding) and
    // position 1 is column 1.
    const int64_t column = first + static_cast<int64_t>(k) * step;
    const bool inside = column >= 0 && column < width;
    for (int e = 0; e < G; ++e) {
      // The tests guard the read as well as the value: row is indexed only for a real column of a
      // real channel.
      const uint32_t q = inside && e < channels ? quantise(row[e * plane + column], scale, zp) : zp;
      storeElement(layout, out, static_cast<size_t>(k) * G + e, q);
    }
  }
}

void quantiseBand(const QuantiseBand& b) {
  const Layout& L = b.layout;
  const int groups = (b.channels + L.group - 1) / L.group;
  // Holds one row of one channel group before its transform and is refilled for each; the direct
  // form writes to the output without it.
  std::vector<uint16_t> scratch(static_cast<size_t>(b.columns) * L.group);
  for (int g = 0; g < groups; ++g) {
    // The last group may be short: 5 channels in groups of 2 give 2, 2 and 1, and quantiseRun
    // fills the missing channel with the zero point.
    const int channels = std::min(L.group, b.channels - g * L.group);
    for (int i = 0; i < b.rows; ++i) {
      const float* row = b.x + static_cast<size_t>(g) * L.group * b.plane + i * b.rowStride;
      // Counted in elements. The direct form scales it by elementBytes on a byte pointer, while
      // the four-column form adds it to an int16_t pointer.
      const size_t at = i * b.rowElements + g * b.groupStride;
      if (b.transforms == 0) {
        for (int r = 0; r < b.nRuns; ++r)
          quantiseRun(row, b.plane, channels, b.width, b.runs[r].first, b.step, 0, b.runs[r].count, b.scale, b.zp, L,
                      static_cast<uint8_t*>(b.out) + (at + b.runs[r].offset * L.group) * L.elementBytes);
        continue;
      }
      quantiseRun(row, b.plane, channels, b.width, b.first, 1, 0, b.columns, b.scale, b.zp, L, scratch.data());
      int16_t* out = static_cast<int16_t*>(b.out) + at;
      winogradInput(scratch.data(), 0, b.transforms, out, b.componentStride);
      // The row sums may read past the last transform, up to the overrun the run was sized for.
      // Zeros there keep those reads inside written memory.
      for (int k = 0; k < kWinogradParts; ++k)
        std::fill(out + k * b.componentStride + static_cast<size_t>(b.transforms) * 2, out + k * b.componentStride + b.groupStride,
                  int16_t{0});
    }
  }
}

// The difference wraps in 32 bits, as the vector builds' lanes do.
void dequantiseRow(const int32_t* acc, int count, int32_t correction, float scale, float bias, float* y) {
  for (int i = 0; i < count; ++i) {
    const auto sum = static_cast<int32_t>(static_cast<uint32_t>(acc[i]) - static_cast<uint32_t>(correction));
    y[i] = static_cast<float>(sum) * scale + bias;
  }
}

// B^T, row by row:
//   4 0 -5  0 1 0 / 0 -4 -4  1 1 0 / 0 4 -4 -1 1 0 / 0 -2 -1  2 1 0 / 0 2 -1 -2 1 0 / 0 4 0 -5 0 1
void winogradInput(const uint16_t* row, int begin, int end, int16_t* out, size_t componentStride) {
  for (int j = begin; j < end; ++j)
    for (int e = 0; e < 2; ++e) {
      // Successive transforms start four positions apart but read six, so neighbours share two:
      // transform 0 reads 0 to 5 and transform 1 reads 4 to 9.
      int d[6];
      for (int t = 0; t < 6; ++t) d[t] = row[(static_cast<size_t>(j) * 4 + t) * 2 + e];
      // A flat row shows the arithmetic: with every d at 10 only the second component survives, at
      // -60. Weights 1, 1, 1 transform to -12 there, the product is 720, and winogradOutput gives
      // 720 / 24 = 30 in each column, the direct sum.
      const int u[kWinogradParts] = {4 * d[0] - 5 * d[2] + d[4],         -4 * d[1] - 4 * d[2] + d[3] + d[4],
                                     4 * d[1] - 4 * d[2] - d[3] + d[4],  -2 * d[1] - d[2] + 2 * d[3] + d[4],
                                     2 * d[1] - d[2] - 2 * d[3] + d[4],  4 * d[1] - 5 * d[3] + d[5]};
      for (int k = 0; k < kWinogradParts; ++k)
        out[k * componentStride + static_cast<size_t>(j) * 2 + e] = static_cast<int16_t>(u[k]);
    }
}

// A^T, row by row: 1 1 1 1 1 0 / 0 1 -1 2 -2 0 / 0 1 1 4 4 0 / 0 1 -1 8 -8 1. The sums
// may have wrapped, so the combination wraps too (unsigned arithmetic); its result,
// 24 times a sum that fits, is exact.
void winogradOutput(const int32_t* sums, size_t componentStride, int begin, int ow, int32_t* acc, int32_t divisor) {
  for (int j = begin; j * kWinogradColumns < ow; ++j) {
    uint32_t m[kWinogradParts];
    for (int k = 0; k < kWinogradParts; ++k) m[k] = static_cast<uint32_t>(sums[k * componentStride + j]);
    const uint32_t y[kWinogradColumns] = {m[0] + m[1] + m[2] + m[3] + m[4], m[1] - m[2] + 2 * (m[3] - m[4]),
                                          m[1] + m[2] + 4 * (m[3] + m[4]), m[1] - m[2] + 8 * (m[3] - m[4]) + m[5]};
    // The last transform may be cut short: for ow 10, transform 2 writes only columns 8 and 9. The
    // cast back to signed must precede the division, or a negative sum would be divided as a huge
    // unsigned number.
    for (int i = 0; i < kWinogradColumns && j * kWinogradColumns + i < ow; ++i)
      acc[j * kWinogradColumns + i] = static_cast<int32_t>(y[i]) / divisor;
  }
}

void winogradRowInput(const int16_t* const rows[4], size_t begin, size_t count, int16_t* out) {
  const int16_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  for (size_t i = begin; i < count; ++i) {
    // Rows 1, 2, 3, 4 give -2, 5, 1, -2. Kernel rows 1, 0, 0 transform to 2, 1, 1, 0, so the
    // products are -4, 5, 1, 0, and winogradRowOutput returns 2 and 4: twice the direct results 1
    // and 2.
    out[i] = static_cast<int16_t>(r0[i] - r2[i]);
    out[count + i] = static_cast<int16_t>(r1[i] + r2[i]);
    out[2 * count + i] = static_cast<int16_t>(r2[i] - r1[i]);
    out[3 * count + i] = static_cast<int16_t>(r1[i] - r3[i]);
  }
}

void winogradRowOutput(int32_t* sums, size_t begin, size_t count) {
  auto* s = reinterpret_cast<uint32_t*>(sums);  // unsigned: the sums may have wrapped
  for (size_t i = begin; i < count; ++i) {
    // All four sums are read before any is written, because the results overwrite blocks 0 and 1
    // in place. `count` is also the distance between blocks, so it stays the full length when
    // `begin` is not 0.
    const uint32_t s0 = s[i], s1 = s[count + i], s2 = s[2 * count + i], s3 = s[3 * count + i];
    s[i] = s0 + s1 + s2;
    s[count + i] = s1 - s2 - s3;
  }
}

// Each component's sums by the row-sum rule (one call per tap and component), the
// rows' combinations across the taps, then A^T and the output rule per channel.
void winogradRows(const WinogradRows& w, int rows, const RowOutput* out) {
  const int T = kWideLayout.tileChannels, channels = w.mTiles * T, transforms = w.transforms;
  // Counts the padding channels of the last tile, since rowSums writes those as well when it is
  // given no RowOutput.
  const size_t block = static_cast<size_t>(channels) * transforms;  // one tap's sums of a component
  // [tap][component][channel][transform]
  std::vector<int32_t> sums(static_cast<size_t>(w.nTaps) * kWinogradParts * block);
  for (int i = 0; i < w.nTaps; ++i)
    for (int k = 0; k < kWinogradParts; ++k) {
      const void* tap = static_cast<const int16_t*>(w.taps[i]) + k * w.componentStride;
      // The weights of the six components follow one another, componentTaps taps each: with 3 taps
      // per component, tap 1 of component 4 is weight tap 13.
      const int32_t id = w.tapIds[i] + k * w.componentTaps;
      // One tap per call keeps the taps' sums apart, which the two-row form needs because it adds
      // some and subtracts others.
      rowSums(kWideLayout, &tap, &id, 1, w.groupStride, w.groups, w.weights, w.weightTaps, w.mTiles, transforms,
              sums.data() + (static_cast<size_t>(i) * kWinogradParts + k) * block, static_cast<size_t>(transforms),
              nullptr);
    }
  const auto tapSums = [&](int i, int k, int m) {
    return sums.data() + ((static_cast<size_t>(i) * kWinogradParts + k) * channels + m) * transforms;
  };
  std::vector<int32_t> rowParts(kWinogradRowParts * static_cast<size_t>(transforms));
  std::vector<int32_t> components(kWinogradParts * static_cast<size_t>(transforms)), acc(static_cast<size_t>(w.ow));
  for (int r = 0; r < rows; ++r)
    for (int m = 0; m < out[r].channels; ++m) {
      for (int k = 0; k < kWinogradParts; ++k) {
        int32_t* component = components.data() + static_cast<size_t>(k) * transforms;
        // With a single output row the taps are simply added, wrapping, so nTaps can be any
        // number. The two-row path below reads taps 0 to 3 and needs all four.
        if (rows == 1) {
          std::fill(component, component + transforms, 0);
          for (int i = 0; i < w.nTaps; ++i)
            for (int t = 0; t < transforms; ++t)
              component[t] = static_cast<int32_t>(static_cast<uint32_t>(component[t]) +
                                                  static_cast<uint32_t>(tapSums(i, k, m)[t]));
          continue;
        }
        // Works on a copy because winogradRowOutput overwrites its input, and the same tap sums
        // are needed again for the second row.
        for (int j = 0; j < kWinogradRowParts; ++j)
          std::copy(tapSums(j, k, m), tapSums(j, k, m) + transforms, rowParts.data() + static_cast<size_t>(j) * transforms);
        winogradRowOutput(rowParts.data(), 0, static_cast<size_t>(transforms));
        // Block r of the combined sums is output row r, so r may only be 0 or 1 here.
        std::copy(rowParts.data() + static_cast<size_t>(r) * transforms,
                  rowParts.data() + static_cast<size_t>(r + 1) * transforms, component);
      }
      // The divisor must match the path taken above: 24 for column transforms alone, 48 once the
      // row transforms have doubled the sums.
      winogradOutput(components.data(), static_cast<size_t>(transforms), 0, w.ow, acc.data(),
                     rows == 1 ? kWinogradScale : kWinogradPairScale);
      dequantiseRow(acc.data(), w.ow, out[r].correction[m], out[r].scale[m], out[r].bias[m],
                    out[r].y + static_cast<size_t>(m) * out[r].yStride);
    }
}

}  // namespace zo::int8conv::ref

namespace zo::int8conv {

// G, row by row: 1/4 0 0 / -1/6 -1/6 -1/6 / -1/6 1/6 -1/6 / 1/24 1/12 1/6 /
// 1/24 -1/12 1/6 / 0 0 1, here times 24.
void winogradWeights(const int8_t* g, int16_t* v) {
  // Widened to int first, so the sums cannot overflow 8 bits. The extreme is 24 x -128 = -3072,
  // which the narrowing to int16_t keeps.
  const int g0 = g[0], g1 = g[1], g2 = g[2];
  const int t[kWinogradParts] = {6 * g0,           -4 * (g0 + g1 + g2), -4 * (g0 - g1 + g2),
                                 g0 + 2 * g1 + 4 * g2, g0 - 2 * g1 + 4 * g2, 24 * g2};
  for (int k = 0; k < kWinogradParts; ++k) v[k] = static_cast<int16_t>(t[k]);
}

// G across rows, times 2: 1 0 0 / 1/2 1/2 1/2 / 1/2 -1/2 1/2 / 0 0 1.
void winogradRowWeights(const int16_t* v, int row, int16_t* u) {
  // `row` is the distance in elements between kernel rows, so the three values need not be
  // adjacent. Each is at most 3072 in magnitude, so the largest result, a sum of three, is 9216
  // and fits 16 bits.
  const int v0 = v[0], v1 = v[row], v2 = v[2 * row];
  const int t[kWinogradRowParts] = {2 * v0, v0 + v1 + v2, v0 - v1 + v2, 2 * v2};
  for (int j = 0; j < kWinogradRowParts; ++j) u[j] = static_cast<int16_t>(t[j]);
}

}  // namespace zo::int8conv
