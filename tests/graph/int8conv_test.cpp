// Int8ConvVNNI: the row sums of every build (the 16-bit one on every instruction set,
// the processor's dot-product ones) and the four-column form's rows against their
// scalar form at the extremes of both operands, the quantisation and range kernels
// against the scalar rule, the column runs, the bands of the quantised input, the
// operator on every build against onnxruntime's own
// DynamicQuantizeLinear -> ConvInteger over a table of geometries (the same
// quantisation rule, so the integer sums must agree exactly), the quantised input's
// lifetime and the cap on the buffers a kernel keeps, the claims of rows by many
// threads, and the refusals. The choice among the builds: int8conv_choice_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "graph/int8conv_geometry.h"
#include "graph/int8conv_kernels.h"
#include "graph/int8conv_quantise.h"
#include "graph/int8conv_runs.h"
#include "graph_fixture.h"
#include "int8conv_fixture.h"
#include "support/child_run.h"
#include "support/kernel_targets.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_pool.hpp"

namespace zo {
namespace {

using test::ConvCase;
using test::ConvFixture;
using test::ExactBuffer;
using test::convModel;
using test::randomInput;
using test::run;
using test::sameFloats;
using test::session;

// Runs fn(path) for every row-sum build this processor runs: the 16-bit one on each
// Highway target, then each dot-product build, with the operator pinned to it.
template <class Fn>
void forEachBuild(Fn&& fn) {
  for (const int8conv::DotPath& path : int8conv::dotPaths()) {
    if (!path.supported()) continue;
    SCOPED_TRACE(path.name);
    int8conv::useDotPathForTest(&path);
    if (path.rowSums == int8conv::rowSumsWide) {
      test::forEachTarget([&](int64_t) { fn(path); });
    } else {
      fn(path);
    }
  }
  int8conv::useDotPathForTest(nullptr);
}

// Random input elements of a layout, a third of them at the extreme that makes the
// largest products (255, or -128 for signed input).
void fillInput(const int8conv::Layout& layout, void* data, size_t n, std::mt19937& rng) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = i % 3 == 0 ? 255 : rng() % 256;
    if (layout.elementBytes == 2) {
      static_cast<uint16_t*>(data)[i] = static_cast<uint16_t>(v);
    } else {
      static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(layout.signedInput ? v ^ 0x80 : v);
    }
  }
}

// Per-channel corrections, scales and biases at the extremes: corrections that make
// the difference wrap, scales that overflow to infinity, vanish or are NaN, and
// biases that meet an infinite product.
struct OutputParameters {
  std::vector<int32_t> correction;
  std::vector<float> scale, bias;
};

OutputParameters hostileOutputParameters(int channels, std::mt19937& rng) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const int32_t corrections[] = {0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -12345};
  const float scales[] = {3.1e-4f, 3.0e38f, 1e-45f, -0.02f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  const float biases[] = {0.1f, -kInf, kInf, -0.0f, 7.5f};
  OutputParameters p;
  for (int m = 0; m < channels; ++m) {
    // Near the limits, a few steps away from them and wrapping past them.
    p.correction.push_back(static_cast<int32_t>(static_cast<uint32_t>(corrections[m % 4]) + rng() % 100));
    p.scale.push_back(scales[m % 6]);
    p.bias.push_back(biases[m % 5]);
  }
  return p;
}

TEST(Int8ConvKernels, EveryBuildGivesTheScalarRowSums) {
  std::mt19937 rng(7);
  forEachBuild([&](const int8conv::DotPath& path) {
    const int8conv::Layout& L = path.layout;
    const int overrun = path.overrun();
    for (int nTaps : {0, 1, 3, 9})
      for (int groups : {1, 2, 5})
        for (int mTiles : {1, 3})
          for (size_t ow : test::sweepLengths()) {
            if (ow == 0 || ow > 100) continue;
            // Tap runs a few positions apart in one buffer, as kernel columns share a row;
            // the buffer ends exactly where the last run's overrun does.
            const size_t runLength = ow + overrun, groupStride = (runLength + 2 * nTaps + 3) * L.group;
            const size_t elements = (groups - 1) * groupStride + (2 * std::max(nTaps - 1, 0) + runLength) * L.group;
            ExactBuffer<uint8_t> input(elements * L.elementBytes);
            fillInput(L, input.data(), elements, rng);
            std::vector<const void*> taps;
            std::vector<int32_t> tapIds;
            for (int i = 0; i < nTaps; ++i) {
              taps.push_back(input.data() + 2 * i * L.group * L.elementBytes);
              tapIds.push_back((i * 5 + 2) % 9);  // out of order, as rows outside the image drop out
            }
            const size_t weightCount = static_cast<size_t>(mTiles) * 9 * groups * L.tileChannels * L.group;
            ExactBuffer<uint8_t> weights(weightCount * L.elementBytes);
            for (size_t i = 0; i < weightCount; ++i) {
              const int v = i % 4 == 1 ? -128 : static_cast<int>(rng() % 256) - 128;
              if (L.elementBytes == 2) {
                reinterpret_cast<int16_t*>(weights.data())[i] = static_cast<int16_t>(v);
              } else {
                weights[i] = static_cast<uint8_t>(static_cast<int8_t>(v));
              }
            }
            // Rows a few entries longer than ow: nothing past ow is written.
            const size_t accStride = ow + 3, accCount = static_cast<size_t>(mTiles) * L.tileChannels * accStride;
            ExactBuffer<int32_t> want(accCount), got(accCount);
            std::fill(want.begin(), want.end(), -7);
            std::fill(got.begin(), got.end(), -7);
            int8conv::ref::rowSums(L, taps.data(), tapIds.data(), nTaps, groupStride, groups, weights.data(), 9, mTiles,
                                   static_cast<int>(ow), want.data(), accStride, nullptr);
            path.rowSums(taps.data(), tapIds.data(), nTaps, groupStride, groups, weights.data(), 9, mTiles,
                         static_cast<int>(ow), got.data(), accStride, nullptr);
            for (size_t i = 0; i < accCount; ++i)
              ASSERT_EQ(got[i], want[i]) << "taps " << nTaps << " groups " << groups << " tiles " << mTiles << " ow "
                                         << ow << " at " << i;
            // The same sums dequantised from the tiles: every real channel's row and
            // nothing else, the last tile's real channels all but one, or at most half.
            const int T = L.tileChannels;
            for (const int channels : {mTiles * T - 1, (mTiles - 1) * T + std::min(3, T - 1)}) {
              const size_t yStride = ow + 2, yCount = (channels - 1) * yStride + ow;
              const auto params = hostileOutputParameters(channels, rng);
              ExactBuffer<float> wantY(yCount), gotY(yCount);
              std::fill(wantY.begin(), wantY.end(), -3.0f);
              std::fill(gotY.begin(), gotY.end(), -3.0f);
              // Written past the caches or not: the same bits.
              int8conv::RowOutput out = {params.correction.data(), params.scale.data(), params.bias.data(), channels,
                                         wantY.data(), yStride, ow % 2 == 0};
              int8conv::ref::rowSums(L, taps.data(), tapIds.data(), nTaps, groupStride, groups, weights.data(), 9,
                                     mTiles, static_cast<int>(ow), nullptr, 0, &out);
              out.y = gotY.data();
              path.rowSums(taps.data(), tapIds.data(), nTaps, groupStride, groups, weights.data(), 9, mTiles,
                           static_cast<int>(ow), nullptr, 0, &out);
              ASSERT_EQ(std::memcmp(gotY.data(), wantY.data(), yCount * sizeof(float)), 0)
                  << "output of taps " << nTaps << " groups " << groups << " tiles " << mTiles << " channels "
                  << channels << " ow " << ow;
            }
          }
  });
  // One pair at the extreme: 2 x 255 x -128 would saturate a 16-bit sum.
  const uint16_t q[2] = {255, 255};
  int16_t w[2 * int8conv::kWideLayout.tileChannels] = {-128, -128};
  const void* tap = q;
  const int32_t id = 0;
  int32_t acc[int8conv::kWideLayout.tileChannels] = {};
  int8conv::ref::rowSums(int8conv::kWideLayout, &tap, &id, 1, 0, 1, w, 1, 1, 1, acc, 1, nullptr);
  EXPECT_EQ(acc[0], 2 * 255 * -128);
}

// The four-column form's output rows from quantised input rows three columns wide
// per kernel row: each input row transformed (B^T, and in the two-row form across
// four rows), the weights transformed and packed as the operator packs them, and
// the rows written straight from the component sums.
struct FourColumnCase {
  int rows;        // 1, or 2: the two-row form
  int kernelRows;  // of a row in the four-column form; 3 in the two-row form
  int groups, channels;
  bool extreme;     // every input 255, every weight -128
  bool secondEmpty;  // the pair's second row past the output: no channels
};

struct FourColumnInput {
  int ow, J, inputRows;
  std::vector<std::vector<uint16_t>> rows;  // [input row][pair's positions, 4 (J + 1) x 2 per group]
  std::vector<int8_t> w;                    // [m][channel][kernel row][kx]
  size_t run, componentStride;
  // Transformed input: per input row (four-column) or per row component (two-row).
  std::vector<test::ExactBuffer<int16_t>> taps;
  test::ExactBuffer<int16_t> packed{0};

  FourColumnInput(const FourColumnCase& c, int width, int overrun, std::mt19937& rng)
      : ow(width), J((width + 3) / 4), inputRows(c.rows == 1 ? c.kernelRows : 4) {
    using int8conv::kWinogradParts;
    const int G = c.groups, M = c.channels, mTiles = (M + 7) / 8, kH = c.kernelRows;
    const size_t positions = 4 * static_cast<size_t>(J + 1) * 2;
    for (int r = 0; r < inputRows; ++r) {
      rows.emplace_back(positions * G);
      for (auto& v : rows.back()) v = static_cast<uint16_t>(c.extreme || rng() % 3 == 0 ? 255 : rng() % 256);
    }
    w.resize(static_cast<size_t>(M) * 2 * G * kH * 3);
    for (auto& v : w) v = static_cast<int8_t>(c.extreme || rng() % 4 == 0 ? -128 : static_cast<int>(rng() % 256) - 128);
    // Each input row's components: [component][group][transform, overrun zeros][pair].
    run = static_cast<size_t>(J + overrun) * 2;
    componentStride = G * run;
    std::vector<test::ExactBuffer<int16_t>> transformed;
    for (int r = 0; r < inputRows; ++r) {
      transformed.emplace_back(kWinogradParts * componentStride);
      for (int g = 0; g < G; ++g)
        int8conv::winogradInput(rows[r].data() + g * positions, J, transformed.back().data() + g * run,
                                componentStride);
    }
    if (c.rows == 1) {
      taps = std::move(transformed);
    } else {
      const int16_t* across[4] = {transformed[0].data(), transformed[1].data(), transformed[2].data(),
                                  transformed[3].data()};
      const size_t count = kWinogradParts * componentStride;
      test::ExactBuffer<int16_t> components(4 * count);
      int8conv::winogradRowInput(across, count, components.data());
      for (int j = 0; j < 4; ++j) {
        taps.emplace_back(count);
        std::copy(components.data() + j * count, components.data() + (j + 1) * count, taps.back().data());
      }
    }
    // Weights [tile][tap][group][channel in tile][channel in pair]: component k of
    // kernel row ky at k x kH + ky; in the two-row form component k of row component
    // j at k x 4 + j.
    const int packedTaps = c.rows == 1 ? kWinogradParts * kH : kWinogradParts * 4;
    packed = test::ExactBuffer<int16_t>(static_cast<size_t>(mTiles) * packedTaps * G * 16);
    for (int m = 0; m < M; ++m)
      for (int ch = 0; ch < 2 * G; ++ch) {
        int16_t v[3][kWinogradParts];
        for (int ky = 0; ky < kH; ++ky)
          int8conv::winogradWeights(w.data() + ((static_cast<size_t>(m) * 2 * G + ch) * kH + ky) * 3, v[ky]);
        const auto put = [&](int tap, int16_t value) {
          packed[(((static_cast<size_t>(m / 8) * packedTaps + tap) * G + ch / 2) * 8 + m % 8) * 2 + ch % 2] = value;
        };
        for (int k = 0; k < kWinogradParts; ++k) {
          if (c.rows == 1) {
            for (int ky = 0; ky < kH; ++ky) put(k * kH + ky, v[ky][k]);
            continue;
          }
          int16_t u[4];
          int8conv::winogradRowWeights(&v[0][k], kWinogradParts, u);
          for (int j = 0; j < 4; ++j) put(k * 4 + j, u[j]);
        }
      }
  }

  // The direct sum of output row r, channel m, column ox by the formula.
  int32_t direct(const FourColumnCase& c, int r, int m, int ox) const {
    const size_t positions = 4 * static_cast<size_t>(J + 1) * 2;
    int64_t sum = 0;
    for (int ch = 0; ch < 2 * c.groups; ++ch)
      for (int ky = 0; ky < c.kernelRows; ++ky)
        for (int kx = 0; kx < 3; ++kx)
          sum += int64_t{rows[r + ky][(ch / 2) * positions + (static_cast<size_t>(ox) + kx) * 2 + ch % 2]} *
                 w[((static_cast<size_t>(m) * 2 * c.groups + ch) * c.kernelRows + ky) * 3 + kx];
    return static_cast<int32_t>(sum);
  }
};

// On every target, the four-column form's rows (one row of 1 to 3 kernel rows, and
// the two-row form's pair) have the bits of the scalar form and of the formula's
// direct sums under the output rule, at the extremes of the values and with as
// many channels as the forms admit; channels past the last whole tile, and a pair's
// second row past the output, are written nowhere.
TEST(Int8ConvKernels, FourColumnRowsGiveTheDirectSums) {
  const int maxRowGroups = static_cast<int>(int8conv::kWinogradMaxRowChannels / 2);
  const int maxPairGroups = static_cast<int>(int8conv::kWinogradMaxPairChannels / 2);
  const FourColumnCase cases[] = {
      {1, 1, 1, 8, false, false},   {1, 3, 3, 13, false, false},          {1, 2, 2, 20, true, false},
      {2, 3, 1, 8, false, false},   {2, 3, 3, 12, false, false},          {2, 3, 2, 5, true, false},
      {2, 3, 2, 9, false, true},    {1, 1, maxRowGroups, 4, true, false}, {2, 3, maxPairGroups, 4, true, false},
  };
  std::mt19937 rng(11);
  test::forEachTarget([&](int64_t) {
    const int overrun = int8conv::rowSumsWideOverrun();
    for (const FourColumnCase& c : cases) {
      const bool large = c.groups > 8;
      for (size_t owLength : test::sweepLengths()) {
        const int ow = static_cast<int>(owLength);
        if (ow == 0 || ow > 100 || (large && ow != 9)) continue;
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " kernel rows " << c.kernelRows << " groups "
                                        << c.groups << " channels " << c.channels << " ow " << ow);
        const FourColumnInput in(c, ow, overrun, rng);
        std::vector<const void*> taps;
        std::vector<int32_t> tapIds;
        for (size_t i = 0; i < in.taps.size(); ++i) {
          taps.push_back(in.taps[i].data());
          tapIds.push_back(static_cast<int32_t>(i));
        }
        const int mTiles = (c.channels + 7) / 8, componentTaps = c.rows == 1 ? c.kernelRows : 4;
        const int8conv::WinogradRows w = {taps.data(),   tapIds.data(), static_cast<int>(taps.size()),
                                          in.componentStride, in.run,   c.groups,
                                          componentTaps, in.packed.data(), 6 * componentTaps,
                                          mTiles,        in.J,          ow};
        // Rows of y longer than ow, the buffers ending at the last channel's last value.
        const size_t yStride = static_cast<size_t>(ow) + 2, yCount = (c.channels - 1) * yStride + ow;
        std::vector<OutputParameters> params;
        std::vector<ExactBuffer<float>> got, want;
        int8conv::RowOutput gotOut[2], wantOut[2];
        for (int r = 0; r < c.rows; ++r) {
          const int channels = r == 1 && c.secondEmpty ? 0 : c.channels;
          params.push_back(hostileOutputParameters(c.channels, rng));
          got.emplace_back(channels ? yCount : 0);
          want.emplace_back(channels ? yCount : 0);
          std::fill(got.back().begin(), got.back().end(), -3.0f);
          std::fill(want.back().begin(), want.back().end(), -3.0f);
          gotOut[r] = {params[r].correction.data(), params[r].scale.data(), params[r].bias.data(), channels,
                       got.back().data(), yStride, ow % 2 == 0};
          wantOut[r] = gotOut[r];
          wantOut[r].y = want.back().data();
        }
        int8conv::winogradRows(w, c.rows, gotOut);
        int8conv::ref::winogradRows(w, c.rows, wantOut);
        for (int r = 0; r < c.rows; ++r) {
          ASSERT_EQ(std::memcmp(got[r].data(), want[r].data(), got[r].size() * sizeof(float)), 0) << "row " << r;
          for (int m = 0; m < gotOut[r].channels; ++m)
            for (int ox = 0; ox < ow; ++ox) {
              const int32_t sum = in.direct(c, r, m, ox);
              float expect;
              int8conv::ref::dequantiseRow(&sum, 1, params[r].correction[m], params[r].scale[m], params[r].bias[m],
                                           &expect);
              ASSERT_TRUE(test::sameBits(got[r][m * yStride + ox], expect))
                  << "row " << r << " m " << m << " ox " << ox << ": " << got[r][m * yStride + ox] << " vs " << expect;
            }
        }
      }
    }
  });
}

// The two-row form's transform across rows, on every target against its scalar
// form: values at the extremes the four-column components reach (+-2040), nothing
// written past the blocks.
TEST(Int8ConvKernels, TwoRowInputFollowsTheScalarForm) {
  std::mt19937 rng(13);
  test::forEachTarget([&](int64_t) {
    for (size_t count : test::sweepLengths()) {
      std::vector<ExactBuffer<int16_t>> rows;
      const int16_t* rowPointers[4];
      for (int r = 0; r < 4; ++r) {
        rows.emplace_back(count);
        for (auto& v : rows.back()) {
          const int extreme = rng() % 2 ? 2040 : -2040;
          v = static_cast<int16_t>(rng() % 3 == 0 ? extreme : static_cast<int>(rng() % 4081) - 2040);
        }
        rowPointers[r] = rows.back().data();
      }
      ExactBuffer<int16_t> got(4 * count), want(4 * count);
      int8conv::winogradRowInput(rowPointers, count, got.data());
      int8conv::ref::winogradRowInput(rowPointers, 0, count, want.data());
      for (size_t i = 0; i < 4 * count; ++i) ASSERT_EQ(got[i], want[i]) << "count " << count << " at " << i;
    }
  });
}

TEST(Int8ConvKernels, QuantisationAndRangeFollowTheScalarRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  test::forEachTarget([&](int64_t) {
    for (size_t n : test::sweepLengths()) {
      auto values = test::randomValues(n, -3.f, 5.f, static_cast<uint32_t>(n) + 1);
      const float specials[] = {nan, inf, -inf, -0.0f, 1e30f, -1e30f, 2.5f, -2.5f, 0.5f};
      for (size_t i = 0; i < n; i += 5) values[i] = specials[(i / 5) % std::size(specials)];
      ExactBuffer<float> x(n);
      std::copy(values.begin(), values.end(), x.begin());
      float lo = 0.f, hi = 0.f, wantLo = 0.f, wantHi = 0.f;
      int8conv::rangeScan(x.data(), n, &lo, &hi);
      int8conv::ref::rangeScan(x.data(), n, &wantLo, &wantHi);
      EXPECT_TRUE(test::sameBits(lo, wantLo)) << n;
      EXPECT_TRUE(test::sameBits(hi, wantHi)) << n;

      // Two channel planes of a row of width n (of which a group reads one or both),
      // runs starting left of the image and ending right of it, at strides 1 to 5.
      ExactBuffer<float> planes(2 * n);
      std::copy(values.begin(), values.end(), planes.begin());
      std::copy(values.rbegin(), values.rend(), planes.begin() + n);
      for (const int8conv::Layout& layout : {int8conv::Layout{2, 2, false, 4}, int8conv::Layout{4, 1, false, 4},
                                             int8conv::Layout{4, 1, true, 4}, int8conv::Layout{8, 1, true, 4}})
        for (int channels : {1, 2})
          for (int step : {1, 2, 3, 5})
            for (int64_t first : {int64_t{-7}, int64_t{-3}, int64_t{0}, int64_t{2}}) {
              const int count = static_cast<int>(n) / step + 5;
              const size_t bytes = static_cast<size_t>(count) * layout.group * layout.elementBytes;
              ExactBuffer<uint8_t> got(bytes), want(bytes);
              int8conv::quantiseRun(planes.data(), n, channels, static_cast<int>(n), first, step, count, 0.037f, 77,
                                    layout, got.data());
              int8conv::ref::quantiseRun(planes.data(), n, channels, static_cast<int>(n), first, step, 0, count, 0.037f,
                                         77, layout, want.data());
              for (size_t i = 0; i < bytes; ++i)
                ASSERT_EQ(got[i], want[i]) << "n " << n << " group " << layout.group << " channels " << channels
                                           << " step " << step << " first " << first << " at " << i;
            }
    }
  });
  // Values next to every half-integer quotient the zero point leaves unclamped, a few
  // floats either side: x / scale rounds there as the division does, where the
  // product with the reciprocal rounds some of them to the other integer.
  constexpr float kScale = 0.037f;
  constexpr int32_t kZp = 77;
  std::vector<float> halves;
  for (int k = -kZp - 1; k <= 255 - kZp; ++k) {
    float x = (static_cast<float>(k) + 0.5f) * kScale;
    for (int i = 0; i < 4; ++i) x = std::nextafter(x, -1e30f);
    for (int i = 0; i < 9; ++i, x = std::nextafter(x, 1e30f)) halves.push_back(x);
  }
  int productDiffers = 0;
  for (float x : halves) productDiffers += std::rint(x / kScale) != std::rint(x * (1.0f / kScale));
  ASSERT_GT(productDiffers, 0) << "no value where the reciprocal would round otherwise";
  const int width = static_cast<int>(halves.size());
  ExactBuffer<float> row(halves.size());
  std::copy(halves.begin(), halves.end(), row.begin());
  test::forEachTarget([&](int64_t) {
    ExactBuffer<uint8_t> got(halves.size() * 4), want(halves.size() * 4);
    const int8conv::Layout layout = {4, 1, false, 4};  // one channel in each group of four
    int8conv::quantiseRun(row.data(), 0, 1, width, 0, 1, width, kScale, kZp, layout, got.data());
    int8conv::ref::quantiseRun(row.data(), 0, 1, width, 0, 1, 0, width, kScale, kZp, layout, want.data());
    for (size_t i = 0; i < halves.size(); ++i) ASSERT_EQ(got[4 * i], want[4 * i]) << halves[i];
  });
  // The rule itself: ties to even, NaN to 0, both clamps.
  EXPECT_EQ(int8conv::ref::quantise(2.5f, 1.f, 0), 2);
  EXPECT_EQ(int8conv::ref::quantise(3.5f, 1.f, 0), 4);
  EXPECT_EQ(int8conv::ref::quantise(nan, 1.f, 10), 0);
  EXPECT_EQ(int8conv::ref::quantise(-inf, 1.f, 10), 0);
  EXPECT_EQ(int8conv::ref::quantise(1e30f, 1.f, 10), 255);
}

// Rows are joined only where every output pixel reads its own input pixel alone,
// by the largest divisor of the height that keeps the row short and the rows many.
TEST(Int8ConvKernels, OnlyOneTapUnpaddedAtStrideOneJoinsRows) {
  struct Case {
    const char* name;
    int64_t N, H, W, k, strideDown, strideAcross, pad, leastRows;
    int64_t joinedH, joinedW;
  };
  const Case cases[] = {
      {"by the largest divisor within the pixels", 1, 64, 64, 1, 1, 1, 0, 1, 16, 256},
      {"kept many rows", 1, 64, 64, 1, 1, 1, 0, 32, 32, 128},
      {"images count towards the rows", 4, 64, 64, 1, 1, 1, 0, 128, 32, 128},
      {"a height of many divisors", 1, 120, 9, 1, 1, 1, 0, 1, 5, 216},
      {"a prime height", 1, 67, 9, 1, 1, 1, 0, 1, 67, 9},
      {"a row already long", 1, 8, 256, 1, 1, 1, 0, 1, 8, 256},
      {"too few rows to join", 1, 6, 5, 1, 1, 1, 0, 8, 6, 5},
      {"padded", 1, 64, 8, 1, 1, 1, 1, 1, 66, 10},
      {"stride 2 down the rows", 1, 64, 8, 1, 2, 1, 0, 1, 32, 8},
      {"stride 2 across", 1, 64, 8, 1, 1, 2, 0, 1, 64, 4},
      {"three by three", 1, 64, 8, 3, 1, 1, 0, 1, 62, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Int8ConvAttributes a = {{c.strideDown, c.strideAcross}, {c.pad, c.pad, c.pad, c.pad}, {1, 1}};
    const Int8ConvGeometry g = int8ConvGeometry({c.N, 3, c.H, c.W}, {4, 3, c.k, c.k}, a);
    const Int8ConvGeometry j = joinedRows(g, a, c.leastRows);
    EXPECT_EQ(j.OH, c.joinedH);
    EXPECT_EQ(j.OW, c.joinedW);
    // The same pixels in and out.
    EXPECT_EQ(j.H * j.W, g.H * g.W);
    EXPECT_EQ(j.OH * j.OW, g.OH * g.OW);
    EXPECT_EQ(std::tie(j.N, j.C, j.M, j.Cg, j.kH, j.kW), std::tie(g.N, g.C, g.M, g.Cg, g.kH, g.kW));
  }
}

TEST(Int8ColumnRuns, EveryTapPositionHoldsItsColumn) {
  struct Case {
    int64_t ow, padLeft, stride, dilation, kernelWidth;
    size_t runs;  // how many runs the kernel columns need
  };
  const Case cases[] = {
      {9, 1, 1, 1, 3, 1},  // one padded row
      {5, 0, 2, 1, 3, 2},  // two phases of stride 2
      {7, 2, 1, 2, 3, 1},  // dilation 2 at stride 1 still overlaps
      {4, 3, 3, 2, 3, 3},  // every kernel column its own phase
      {1, 5, 1, 100, 3, 3},  // far apart: no run spans the gaps
  };
  const int64_t slack = 4;
  for (const Case& c : cases) {
    const Int8ColumnRuns r = int8ColumnRuns(c.ow, c.padLeft, c.stride, c.dilation, c.kernelWidth, slack);
    EXPECT_EQ(r.runs.size(), c.runs) << c.ow << " " << c.stride << " " << c.dilation;
    ASSERT_EQ(r.tapStart.size(), static_cast<size_t>(c.kernelWidth));
    size_t total = 0;
    for (const auto& run : r.runs) total += static_cast<size_t>(run.count);
    EXPECT_EQ(r.rowPixels, total);
    for (int64_t kx = 0; kx < c.kernelWidth; ++kx)
      for (int64_t ox = 0; ox < c.ow + slack; ++ox) {
        const size_t position = r.tapStart[kx] + static_cast<size_t>(ox);
        const auto run = std::find_if(r.runs.begin(), r.runs.end(), [&](const auto& u) {
          return position >= u.offset && position < u.offset + static_cast<size_t>(u.count);
        });
        ASSERT_NE(run, r.runs.end()) << kx << " " << ox;
        EXPECT_EQ(run->first + static_cast<int64_t>(position - run->offset) * c.stride,
                  kx * c.dilation - c.padLeft + ox * c.stride);
      }
  }
}

// The quantised input's bands: every input row in exactly one, in order, none
// crossing an image; each band a page of every plane, or fewer rows where the image
// would have fewer than 8 bands; and on every target a band walked plane by plane holds the bytes of the
// scalar form, and of its rows quantised one by one. Both forms of the 16-bit build
// and a dot-product layout, strides 1 and 2, input and output buffers of exact size.
TEST(Int8ConvKernels, QuantisedBandsCoverEveryRowOnceWithItsBytes) {
  struct Case {
    int64_t N, C, H, W, k, stride;
  };
  const Case cases[] = {{1, 3, 40, 9, 3, 1},       {2, 5, 13, 300, 3, 2}, {3, 4, 7, 1100, 1, 1},
                        {1, 2, 1, 2048, 5, 1},     {1, 3, 200, 64, 3, 1}};
  std::vector<const int8conv::DotPath*> paths = {&int8conv::dotPaths()[0]};
  static const int8conv::DotPath bytes = {"bytes", [] { return true; }, {4, 1, false, 4}, [] { return 0; }, nullptr,
                                          nullptr};
  paths.push_back(&bytes);
  test::forEachTarget([&](int64_t) {
    for (const Case& c : cases) {
      for (const int8conv::DotPath* path : paths) {
        SCOPED_TRACE(testing::Message() << path->name << " H " << c.H << " W " << c.W << " k " << c.k);
        const int64_t pad = c.k / 2;
        const Int8ConvAttributes a = {{c.stride, c.stride}, {pad, pad, pad, pad}, {1, 1}};
        const Int8ConvGeometry g = int8ConvGeometry({c.N, c.C, c.H, c.W}, {4, c.C, c.k, c.k}, a);
        const int8conv::QuantisedLayout q = int8conv::quantisedLayout(*path, g, a);
        EXPECT_TRUE(q.bandRows * c.W * 4 >= 4096 || q.bandsPerImage >= std::min<int64_t>(8, c.H)) << q.bandRows;
        EXPECT_TRUE(q.bandRows == 1 || (q.bandRows - 1) * c.W * 4 < 4096) << q.bandRows;
        const std::vector<float> values = randomInput(static_cast<size_t>(c.N * c.C * c.H * c.W), 3);
        ExactBuffer<float> x(values.size());
        std::copy(values.begin(), values.end(), x.begin());
        const size_t rows = static_cast<size_t>(c.N * c.H), rowBytes = q.rowBytes();
        ExactBuffer<uint8_t> banded(rows * rowBytes), want(rows * rowBytes), oneByOne(rows * rowBytes);
        const int8conv::Quantisation qz = {0.02f, 75};
        size_t next = 0;
        for (size_t band = 0; band < static_cast<size_t>(c.N * q.bandsPerImage); ++band) {
          const int8conv::Band b = int8conv::bandOf(q, g, band);
          ASSERT_EQ(b.firstRow, next);
          ASSERT_GE(b.rows, 1);
          ASSERT_EQ(b.firstRow / c.H, (b.firstRow + b.rows - 1) / c.H) << "band " << band << " crosses an image";
          const bool lastOfImage = (b.firstRow + b.rows) % c.H == 0;
          EXPECT_TRUE(lastOfImage || b.rows == q.bandRows) << "band " << band;
          int8conv::quantiseRows(q, g, x.data(), qz, b.firstRow, b.rows, banded.data() + b.firstRow * rowBytes);
          int8conv::ref::quantiseBand(
              int8conv::bandRows(q, g, x.data(), qz, b.firstRow, b.rows, want.data() + b.firstRow * rowBytes));
          next += static_cast<size_t>(b.rows);
        }
        EXPECT_EQ(next, rows);
        for (size_t r = 0; r < rows; ++r)
          int8conv::quantiseRows(q, g, x.data(), qz, r, 1, oneByOne.data() + r * rowBytes);
        EXPECT_EQ(std::memcmp(banded.data(), want.data(), banded.size()), 0);
        EXPECT_EQ(std::memcmp(banded.data(), oneByOne.data(), banded.size()), 0);
      }
    }
  });
}

const ConvCase kCases[] = {
    {"3x3 pad 1", 3, 8, 3, 3, "1,1", "1,1,1,1", "1,1", 1, 9, 11},
    {"3x3 stride 2 no pad", 4, 16, 3, 3, "2,2", "0,0,0,0", "1,1", 2, 12, 13},
    {"3x3 dilation 2 pad 2", 5, 7, 3, 3, "1,1", "2,2,2,2", "2,2", 1, 10, 9},
    {"1x1", 8, 12, 1, 1, "-", "-", "-", 1, 6, 5},
    {"3x2 asymmetric", 6, 9, 3, 2, "2,1", "1,0,0,2", "1,2", 1, 11, 8},
    {"5x5 pad 2", 1, 3, 5, 5, "1,1", "2,2,2,2", "1,1", 1, 7, 16},
    {"kernel the size of the input", 2, 4, 4, 4, "1,1", "0,0,0,0", "1,1", 1, 4, 4},
    {"wide rows stride 3 dilation 2", 9, 10, 3, 3, "3,1", "2,3,1,4", "2,2", 1, 9, 70},
    {"pads beyond the kernel", 3, 5, 3, 3, "1,1", "4,4,4,4", "1,1", 2, 5, 6},
    {"stride 2 across 50 columns", 17, 6, 3, 3, "2,2", "1,1,1,1", "1,1", 1, 8, 50},
    // Three columns wide at stride and dilation 1: the four-column form on the 16-bit
    // build, with rows of 1 to 4 transforms, the last one partly past the row; three
    // rows high as well: its two-row form, with odd and even output heights.
    {"3x3 pad 1, 45 columns, odd channels", 7, 9, 3, 3, "1,1", "1,1,1,1", "1,1", 2, 6, 45},
    {"1x3 asymmetric pads, 3 columns", 5, 6, 1, 3, "1,1", "0,2,0,1", "1,1", 1, 4, 2},
    {"5x3 rows dilated and strided", 4, 5, 5, 3, "2,1", "2,0,1,3", "2,1", 1, 11, 14},
    {"3x3 no pad, one transform", 2, 4, 3, 3, "1,1", "0,0,0,0", "1,1", 1, 3, 3},
    // Inputs of several range-scan chunks, scanned by the parts that claim them.
    {"two images of 72 000 values each", 3, 4, 3, 3, "1,1", "1,1,1,1", "1,1", 2, 120, 200},
    // An output larger than the caches: the builds that can write it past them do.
    {"2.4 MiB of output", 5, 24, 3, 3, "1,1", "1,1,1,1", "1,1", 1, 160, 160},
    // One tap at stride 1 without pads: rows joined into longer ones, each joint
    // inside a vector of pixels, at any thread count up to 30.
    {"1x1 on rows joined", 5, 9, 1, 1, "1,1", "0,0,0,0", "1,1", 2, 240, 9},
};

// Every geometry of the cases against ConvInteger's integers, scaled as the operator
// does. Inputs of mixed signs, only positive (zero point 0) and only negative (zero
// point 255); with extreme weights (all -128) one constant positive input, which
// quantises to 255 everywhere: the largest sums.
void expectConvIntegerSums(std::span<const ConvCase> cases = kCases, bool extremeWeights = false) {
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ConvFixture custom = convModel("custom", c, 1, false, extremeWeights),
                      reference = convModel("ref", c, 1, false, extremeWeights);
    ASSERT_FALSE(custom.model.empty());
    ASSERT_FALSE(reference.model.empty());
    const std::vector<int64_t> shape = {c.N, c.C, c.H, c.W};
    for (int variant = 0; variant < (extremeWeights ? 1 : 3); ++variant) {
      const float lo = variant == 1 ? 0.1f : -1.5f, hi = variant == 2 ? -0.1f : 2.5f;
      auto x = extremeWeights ? std::vector<float>(static_cast<size_t>(c.N) * c.C * c.H * c.W, 2.0f)
                              : randomInput(static_cast<size_t>(c.N) * c.C * c.H * c.W, 17 + variant, lo, hi);
      auto mine = session(custom.model, true);
      auto theirs = session(reference.model, false);
      auto got = run(mine, x, shape, {"y"});
      auto want = run(theirs, x, shape, {"yi", "xs"});
      const auto gotShape = got[0].GetTensorTypeAndShapeInfo().GetShape();
      ASSERT_EQ(gotShape, want[0].GetTensorTypeAndShapeInfo().GetShape());
      const float xs = *want[1].GetTensorData<float>();
      const int32_t* yi = want[0].GetTensorData<int32_t>();
      const float* y = got[0].GetTensorData<float>();
      const size_t per = static_cast<size_t>(gotShape[2] * gotShape[3]);
      const size_t total = static_cast<size_t>(gotShape[0] * gotShape[1]) * per;
      for (size_t i = 0; i < total; ++i) {
        const size_t m = (i / per) % c.M;
        const float expect = static_cast<float>(yi[i]) * (xs * custom.wScale[m]) + custom.bias[m];
        ASSERT_TRUE(test::sameBits(y[i], expect)) << "variant " << variant << " at " << i << ": " << y[i] << " vs " << expect;
      }
    }
  }
}

TEST(Int8ConvOp, IntegerSumsEqualConvIntegerOnEveryBuild) {
  for (const int8conv::DotPath& path : int8conv::dotPaths()) {
    if (!path.supported()) continue;
    SCOPED_TRACE(path.name);
    int8conv::useDotPathForTest(&path);  // every call from here on runs it
    expectConvIntegerSums();
  }
  int8conv::useDotPathForTest(nullptr);
}

// The operator's output by its formula, written out here: the range by the scan rule
// (from 0, NaN never a bound), scale (hi - lo) / 255 (1 when that is not positive),
// zero point clamp(rint(-lo / scale)), each value quantised by the scalar rule, the
// sums of (q - zp) x w over the taps inside the image, and float(sum) x (scale x
// w_scale[m]) + bias[m].
std::vector<float> formulaOutput(const ConvCase& c, const ConvFixture& f, const std::vector<float>& x) {
  const auto list = [](const std::string& s, std::vector<int> fallback) {
    if (s == "-") return fallback;
    std::vector<int> v;
    for (size_t at = 0; at < s.size();) {
      const size_t comma = s.find(',', at);
      v.push_back(std::stoi(s.substr(at, comma - at)));
      at = comma == std::string::npos ? s.size() : comma + 1;
    }
    return v;
  };
  const auto st = list(c.strides, {1, 1}), pd = list(c.pads, {0, 0, 0, 0}), dl = list(c.dilations, {1, 1});
  float lo = 0.0f, hi = 0.0f;
  int8conv::ref::rangeScan(x.data(), x.size(), &lo, &hi);
  float scale = (hi - lo) / 255.0f;
  int32_t zp = 0;
  if (scale > 0.0f) {
    const float z = std::rint(-lo / scale);
    zp = !(z >= 0.0f) ? 0 : static_cast<int32_t>(z <= 255.0f ? z : 255.0f);
  } else {
    scale = 1.0f;
  }
  const int OH = (c.H + pd[0] + pd[2] - dl[0] * (c.kH - 1) - 1) / st[0] + 1;
  const int OW = (c.W + pd[1] + pd[3] - dl[1] * (c.kW - 1) - 1) / st[1] + 1;
  std::vector<float> y(static_cast<size_t>(c.N) * c.M * OH * OW);
  for (int n = 0; n < c.N; ++n)
    for (int m = 0; m < c.M; ++m)
      for (int oh = 0; oh < OH; ++oh)
        for (int ow = 0; ow < OW; ++ow) {
          int32_t sum = 0;
          for (int ch = 0; ch < c.C; ++ch)
            for (int ky = 0; ky < c.kH; ++ky)
              for (int kx = 0; kx < c.kW; ++kx) {
                const int iy = oh * st[0] - pd[0] + ky * dl[0], ix = ow * st[1] - pd[1] + kx * dl[1];
                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                const float v = x[((static_cast<size_t>(n) * c.C + ch) * c.H + iy) * c.W + ix];
                const int32_t q = int8conv::ref::quantise(v, scale, zp);
                sum += (q - zp) * f.weights[((static_cast<size_t>(m) * c.C + ch) * c.kH + ky) * c.kW + kx];
              }
          y[((static_cast<size_t>(n) * c.M + m) * OH + oh) * OW + ow] =
              static_cast<float>(sum) * (scale * f.wScale[m]) + f.bias[m];
        }
  return y;
}

// Inputs no quantiser meets in a trained network: NaNs among the values, infinities,
// one constant value, values near the float limits (their range overflows) and
// below the normal ones, all negative; every build gives the formula's bits on a
// direct, a strided and dilated, and a three-by-three geometry (the transformed forms).
TEST(Int8ConvKernels, HostileInputsGiveTheFormulasBitsOnEveryBuild) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const ConvCase cases[] = {
      {"3x3 pad 1, 21 columns", 6, 9, 3, 3, "1,1", "1,1,1,1", "1,1", 1, 6, 21},
      {"3x3 stride 2 dilation 2", 5, 7, 3, 3, "2,2", "2,1,0,2", "2,2", 1, 11, 13},
      {"1x2 stride 3", 4, 5, 1, 2, "3,3", "0,1,0,1", "1,1", 2, 4, 17},
      {"1x1 on rows joined", 3, 9, 1, 1, "1,1", "0,0,0,0", "1,1", 1, 120, 9},
  };
  using Fill = std::function<float(size_t, std::mt19937&)>;
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const std::pair<const char*, Fill> inputs[] = {
      {"NaNs", [&](size_t i, std::mt19937& r) { return i % 7 == 3 ? nan : unit(r); }},
      {"infinity", [&](size_t i, std::mt19937& r) { return i == 5 ? inf : unit(r); }},
      {"minus infinity", [&](size_t i, std::mt19937& r) { return i == 2 ? -inf : unit(r); }},
      {"constant", [](size_t, std::mt19937&) { return 0.75f; }},
      {"near the float limits", [&](size_t, std::mt19937& r) { return 3.0e38f * unit(r); }},
      {"below the normal values", [&](size_t, std::mt19937& r) { return 1e-39f * unit(r); }},
      {"all negative", [&](size_t, std::mt19937& r) { return -2.0f - unit(r); }},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ConvFixture f = convModel("custom", c);
    ASSERT_FALSE(f.model.empty());
    const std::vector<int64_t> shape = {c.N, c.C, c.H, c.W};
    for (const auto& [what, fill] : inputs) {
      SCOPED_TRACE(what);
      std::mt19937 rng(11);
      std::vector<float> x(static_cast<size_t>(c.N) * c.C * c.H * c.W);
      for (size_t i = 0; i < x.size(); ++i) x[i] = fill(i, rng);
      const std::vector<float> want = formulaOutput(c, f, x);
      forEachBuild([&](const int8conv::DotPath&) {
        auto mine = session(f.model, true);
        auto got = run(mine, x, shape, {"y"});
        const float* y = got[0].GetTensorData<float>();
        ASSERT_EQ(got[0].GetTensorTypeAndShapeInfo().GetElementCount(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_TRUE(test::sameBits(y[i], want[i])) << "at " << i << ": " << y[i] << " vs " << want[i];
      });
    }
  }
}

// 48 times the largest sum of 152 channels x 3 x 3 taps fits 32 bits, of 153 not: the
// first takes the two-row form, the second the four-column one alone; 24 times that
// of 304 channels fits, of 305 not: the first takes the four-column form, the
// second must take the direct one. Two output rows: one pair.
TEST(Int8ConvOp, LargestSumsStayExactAtTheFourColumnChannelBounds) {
  static_assert(int8conv::kWinogradMaxPairChannels == 152);
  static_assert(int8conv::kWinogradMaxRowChannels / 3 == 304);
  const ConvCase cases[] = {{"152 channels", 152, 4, 3, 3, "1,1", "0,0,0,0", "1,1", 1, 4, 9},
                            {"153 channels", 153, 4, 3, 3, "1,1", "0,0,0,0", "1,1", 1, 4, 9},
                            {"304 channels", 304, 4, 3, 3, "1,1", "0,0,0,0", "1,1", 1, 4, 9},
                            {"305 channels", 305, 4, 3, 3, "1,1", "0,0,0,0", "1,1", 1, 4, 9}};
  int8conv::useDotPathForTest(&int8conv::dotPaths()[0]);
  expectConvIntegerSums(cases, true);
  int8conv::useDotPathForTest(nullptr);
}

TEST(Int8ConvOp, ZeroInputGivesTheBiasAndShortAttributesTakeDefaults) {
  const ConvCase c{"zero", 3, 5, 3, 3, "2", "1,1", "-", 1, 6, 7};  // strides [2] -> [1, 1]; pads of 2 -> zeros
  const ConvFixture custom = convModel("custom", c);
  ASSERT_FALSE(custom.model.empty());
  auto s = session(custom.model, true);
  std::vector<float> x(3 * 6 * 7, 0.f);
  auto out = run(s, x, {1, 3, 6, 7}, {"y"});
  EXPECT_EQ(out[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, 5, 4, 5}));
  const float* y = out[0].GetTensorData<float>();
  for (size_t i = 0; i < 5 * 4 * 5; ++i) EXPECT_EQ(y[i], custom.bias[i / 20]) << i;
}

TEST(Int8ConvOp, FirstCallsWeightsStayAndOtherShapesAreRefused) {
  const ConvCase c{"input weights", 2, 3, 3, 3, "1,1", "1,1,1,1", "1,1", 1, 5, 5};
  const ConvFixture custom = convModel("custom", c, 1, true);
  ASSERT_FALSE(custom.model.empty());
  auto s = session(custom.model, true);
  auto x = randomInput(2 * 5 * 5, 3);
  std::vector<int8_t> w = custom.weights;
  const std::vector<int64_t> wShape = {3, 2, 3, 3};
  auto first = run(s, x, {1, 2, 5, 5}, {"y"}, &w, wShape);
  std::vector<float> firstY(first[0].GetTensorData<float>(), first[0].GetTensorData<float>() + 75);
  for (auto& v : w) v = static_cast<int8_t>(-v / 2);
  auto second = run(s, x, {1, 2, 5, 5}, {"y"}, &w, wShape);
  for (size_t i = 0; i < 75; ++i) EXPECT_EQ(second[0].GetTensorData<float>()[i], firstY[i]);
  // A differently shaped weight tensor would index past the prepared sums.
  std::vector<int8_t> other(3 * 1 * 3 * 3, 1);
  try {
    run(s, x, {1, 2, 5, 5}, {"y"}, &other, {3, 1, 3, 3});
    ADD_FAILURE() << "a new weight shape was accepted";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("com.zentrova.int8::Int8ConvVNNI: weights [3, 1, 3, 3] differ in shape"),
              std::string::npos)
        << e.what();
  }
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The quantised input belongs to the kernel: once its session is gone, the thread
// that ran it keeps none of it (64 channels of 340 x 512 quantise to tens of MiB).
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in its quarantine; what is kept on purpose is
// what stays resident once they are handed back.
extern "C" void __sanitizer_purge_allocator();
void handBackFreedMemory() { __sanitizer_purge_allocator(); }
#else
void handBackFreedMemory() {}
#endif

TEST(Int8ConvOp, TheQuantisedInputGoesWithItsSession) {
  const ConvCase c{"large", 64, 4, 3, 3, "1,1", "1,1,1,1", "1,1", 1, 340, 512};
  const ConvFixture custom = convModel("custom", c);
  ASSERT_FALSE(custom.model.empty());
  const auto runOnce = [&](int H, int W) {
    auto x = randomInput(static_cast<size_t>(c.C) * H * W, 5);
    auto s = session(custom.model, true);
    run(s, x, {1, c.C, H, W}, {"y"});
  };
  const auto child = test::inChild([&] {
    int8conv::useDotPathForTest(&int8conv::dotPaths()[0]);
    runOnce(8, 8);  // onnxruntime's own first-use memory
    const long before = residentKiB();
    runOnce(c.H, c.W);
    handBackFreedMemory();
    return std::to_string(residentKiB() - before);
  });
  ASSERT_GE(child.peakGrowthKiB, 0);
  EXPECT_LT(std::stol(child.text), 8 << 10) << "KiB kept after the session";
}

// A kernel keeps the buffers of its calls for the next ones, each up to a cap: a call
// whose quantised input is larger frees it when it ends, though its session lives
// on. Pads of 400 000 columns make a row of 800 001 positions of 64 channels from 64
// input values: 102 MB of 16-bit input.
TEST(Int8ConvOp, ABufferAboveTheCapIsNotKept) {
  const ConvCase c{"padded", 64, 1, 1, 1, "1,1", "0,400000,0,400000", "1,1", 1, 1, 1};
  const ConvFixture custom = convModel("custom", c);
  ASSERT_FALSE(custom.model.empty());
  const auto child = test::inChild([&] {
    int8conv::useDotPathForTest(&int8conv::dotPaths()[0]);
    auto x = randomInput(static_cast<size_t>(c.C), 5);
    {
      const ConvFixture small = convModel("custom", ConvCase{"small", 64, 1, 1, 1, "1,1", "0,0,0,0", "1,1", 1, 1, 1});
      auto s = session(small.model, true);
      run(s, x, {1, c.C, 1, 1}, {"y"});  // onnxruntime's own first-use memory
    }
    auto s = session(custom.model, true);
    const long before = residentKiB();
    {
      auto out = run(s, x, {1, c.C, 1, 1}, {"y"});
      if (out[0].GetTensorTypeAndShapeInfo().GetShape() != std::vector<int64_t>{1, 1, 1, 800001}) return std::string("?");
    }
    handBackFreedMemory();
    return std::to_string(residentKiB() - before);
  });
  ASSERT_GE(child.peakGrowthKiB, int64_t{100} << 10) << "the call's buffer was smaller than the test means";
  EXPECT_LT(std::stol(child.text), 32 << 10) << "KiB kept after the call, its session still open";
}

// An environment variable set for this scope (for the children it starts).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Output rows are handed out one at a time to the parts of a call: with 8 threads
// claiming rows that take little work, a claim that two parts could both win would
// have them write the same output row at once (ThreadSanitizer's report). Run with
// ZO_CORE_THREADS=8 in a child of its own; every call
// gives the bits of the same call on one thread.
TEST(Int8ConvOp, ManyThreadsClaimEachRowOnce) {
  const ConvCase c{"rows", 2, 4, 1, 1, "1,1", "0,0,0,0", "1,1", 1, 6000, 2};
  const ConvFixture custom = convModel("custom", c);
  ASSERT_FALSE(custom.model.empty());
  const auto outputs = [&](int calls) {
    auto s = session(custom.model, true);
    std::vector<float> all;
    for (int call = 0; call < calls; ++call) {
      auto x = randomInput(static_cast<size_t>(c.C) * c.H * c.W, static_cast<uint32_t>(call));
      auto out = run(s, x, {1, c.C, c.H, c.W}, {"y"});
      const float* y = out[0].GetTensorData<float>();
      all.insert(all.end(), y, y + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
    }
    return all;
  };
  constexpr int kCalls = 12;
  std::vector<float> alone;
  pool::parallelRange(2, 1, [&](size_t begin, size_t) {
    if (begin == 0) alone = outputs(kCalls);  // inline: one thread
  });
  const ScopedEnv eight("ZO_CORE_THREADS", "8");
#if defined(__SANITIZE_THREAD__)
  // A report must end the child before it writes its record.
  const char* options = std::getenv("TSAN_OPTIONS");
  const ScopedEnv halt("TSAN_OPTIONS", std::string(options ? options : "") + ":halt_on_error=1");
#endif
  const auto child = test::inChild([&] {  // on 8 threads, or as many as the machine has
    return std::string(sameFloats(outputs(kCalls), alone) ? "same" : "different");
  });
  EXPECT_EQ(child.text, "same");
}

// Crafted models: each must fail with a named error instead of reading past a buffer.
const char* kCraftedModel = R"PY(
import sys, onnx, numpy as np
from onnx import helper, TensorProto, numpy_helper
path, case = sys.argv[1], sys.argv[2]
M, C = 4, 3
w = np.ones((M, C, 3, 3), np.int8)
ws, bias = np.ones(M, np.float32), np.zeros(M, np.float32)
attrs = {"pads": [1, 1, 1, 1]}
wr = numpy_helper.from_array(w, "W")
if case == "short_bias": bias = np.zeros(M - 1, np.float32)
if case == "short_scale": ws = np.ones(2, np.float32)
if case == "rank3_weights": wr = numpy_helper.from_array(np.ones((M, C, 9), np.int8), "W")
if case == "group2": attrs["group"] = 2
if case == "stride0": attrs["strides"] = [0, 1]
if case == "huge_dilation": attrs = {"dilations": [50, 1]}
if case == "wide_weights": wr = numpy_helper.from_array(np.ones((M, 5, 3, 3), np.int8), "W")
# Strides and pads near 2^31: the output has few positions, each far outside 32 bits.
if case == "huge_stride_pads": attrs = {"pads": [0, 2**31 - 1, 0, 2**31 - 1], "strides": [1, 2**31 - 1]}
if case == "huge_pads": attrs = {"pads": [2**31 - 1, 0, 2**31 - 1, 0], "strides": [2**30, 1]}
if case == "huge_dilated_span": attrs = {"pads": [2**31 - 1, 0, 2**31 - 1, 0], "dilations": [2**30, 1]}
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", "c", "h", "w"])
n = helper.make_node("Int8ConvVNNI", ["x", "W", "ws", "bias"], ["y"], domain="com.zentrova.int8", **attrs)
g = helper.make_graph([n], "c", [x], [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                      initializer=[wr, numpy_helper.from_array(ws, "ws"), numpy_helper.from_array(bias, "bias")])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.zentrova.int8", 1)])
m.ir_version = 8
onnx.save(m, path)
)PY";

TEST(Int8ConvOp, CraftedModelsFailWithANamedError) {
  struct Case {
    const char* name;
    const char* fragment;
  };
  const Case cases[] = {
      {"short_bias", "bias has 3 values for 4 output channels"},
      {"short_scale", "w_scale has 2 values for 4 output channels"},
      {"rank3_weights", "weights has rank 3"},
      {"group2", "group=2 is not supported"},
      {"stride0", "strides must be at least 1"},
      {"huge_dilation", "does not fit the padded input"},
      {"wide_weights", "fewer channels than the weights"},
      {"huge_stride_pads", "the horizontal strides, pads and dilations over X [1, 3, 6, 6] reach input positions "
                           "beyond the 32-bit range"},
      {"huge_pads", "the vertical strides, pads and dilations over X [1, 3, 6, 6] reach input positions beyond the "
                    "32-bit range"},
      {"huge_dilated_span", "the vertical strides, pads and dilations over X [1, 3, 6, 6] reach input positions "
                            "beyond the 32-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = test::modelFromPython(kCraftedModel, {c.name});
    ASSERT_FALSE(model.empty());
    std::string err;
    try {
      auto s = session(model, true);
      std::vector<float> x(3 * 6 * 6, 0.5f);
      run(s, x, {1, 3, 6, 6}, {"y"});
    } catch (const Ort::Exception& e) {
      err = e.what();
    }
    EXPECT_NE(err.find("com.zentrova.int8::Int8ConvVNNI"), std::string::npos) << err;
    EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zo
