// The unsharp kernel: the scalar reference held to the passes as described (one
// whole padded plane, the blur across over its flattened rows, then down), and
// every compiled target held to the reference bit for bit on exact-size buffers,
// for whole planes and for ranges of rows, NaNs of every sign and payload included.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "frame/zo_paste_tables.h"
#include "frame/zo_paste_unsharp_simd.h"
#include "support/kernel_targets.h"

namespace zo::test {
namespace {

// The passes as described, over the whole plane (values times scale), a NaN
// stored as the quiet NaN.
std::vector<float> describedUnsharp(const std::vector<float>& src, float scale, int side, const std::vector<float>& g,
                                    float amount) {
  const int ksize = static_cast<int>(g.size()), r = ksize / 2, P = side + ksize - 1;
  const auto refl = [&](int k) { return k < side ? k : 2 * (side - 1) - k; };
  std::vector<float> padded(static_cast<size_t>(P) * P), tmp(static_cast<size_t>(P) * P, 0.0f);
  for (int py = 0; py < P; ++py) {
    const int sy = refl(std::abs(py - r));
    for (int j = 0; j < P; ++j) {
      const int sx = j < r ? refl(r - j) : (j < r + side ? j - r : refl(j - r));
      padded[static_cast<size_t>(py) * P + j] = src[static_cast<size_t>(sy) * side + sx] * scale;
    }
  }
  for (size_t i = 0; i + (ksize - 1) < padded.size(); ++i) {
    for (int k = 0; k < ksize; ++k) tmp[i] = tmp[i] + g[k] * padded[i + k];
  }
  std::vector<float> out(src.size());
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < ksize; ++k) acc = g[k] * tmp[static_cast<size_t>(y + k) * P + x] + acc;
      const float v = src[static_cast<size_t>(y) * side + x] * scale * (amount + 1.0f) - acc * amount;
      out[static_cast<size_t>(y) * side + x] =
          std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : std::min(std::max(v, 0.0f), 255.0f);
    }
  }
  return out;
}

bool sameFloats(const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!sameBits(a[i], b[i])) return false;
  }
  return true;
}

struct Case {
  int side, ksize;
  float sigma, amount, scale;
};

// Crops of every size against the vector widths and the blocks of eight vectors
// (one pixel, one tap, a padding as wide as the plane allows, a block of the
// widest vectors and what is left beside it), amounts that push values past both
// clamps, and scales of the paste (255) and of a plane already scaled (1).
const Case kCases[] = {
    {1, 1, 1.0f, 0.5f, 255.0f},   {2, 3, 0.8f, 1.5f, 255.0f},   {3, 5, 1.2f, 2.0f, 1.0f},
    {4, 7, 3.0f, 0.8f, 255.0f},   {7, 13, 2.0f, 0.5f, 255.0f},  {8, 5, 1.0f, 3.0f, 255.0f},
    {9, 3, 0.6f, 0.25f, 1.0f},    {15, 13, 2.5f, 1.5f, 255.0f}, {16, 1, 0.7f, 0.9f, 255.0f},
    {17, 9, 1.7f, 0.0f, 255.0f},  {31, 15, 4.0f, 6.0f, 255.0f}, {33, 13, 2.0f, 0.7f, 255.0f},
    {40, 27, 5.0f, 1.0f, 255.0f}, {65, 13, 2.0f, 0.6f, 0.5f},   {130, 13, 2.0f, 0.5f, 255.0f},
    {200, 11, 1.5f, 1.2f, 255.0f},
};

// Values in about -0.2 .. 1.3 times the scale, and a few signed zeros, infinities
// of both signs (whose sums make NaNs), and NaNs of every sign and payload, close
// enough that a blur window often holds two different ones.
std::vector<float> randomPlane(int side, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-0.2f, 1.3f);
  std::uniform_int_distribution<int> pick(0, 299);
  std::uniform_int_distribution<size_t> which(0, kNaNCount - 1);
  std::vector<float> p(static_cast<size_t>(side) * side);
  for (float& v : p) {
    const int k = pick(rng);
    v = k == 0 ? -0.0f : k <= 3 ? nanOf(which(rng)) : k == 4 ? INFINITY : k == 5 ? -INFINITY : u(rng);
  }
  return p;
}

TEST(PasteUnsharpKernel, ReferenceFollowsTheDescribedPasses) {
  std::mt19937 rng(81);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "side " << c.side << " ksize " << c.ksize);
    const std::vector<float> g = paste::gaussTaps(c.ksize, c.sigma);
    const std::vector<float> src = randomPlane(c.side, rng);
    const std::vector<float> want = describedUnsharp(src, c.scale, c.side, g, c.amount);
    std::vector<float> got(src.size(), 7.0f);
    simd::ref::unsharpRows(src.data(), c.scale, c.side, g.data(), c.ksize, c.amount, 0, c.side, got.data());
    EXPECT_TRUE(sameFloats(got.data(), want.data(), want.size()));
  }
}

// Clamps and signed zeros as std::min and std::max give them, and every NaN stored
// as the quiet NaN, by hand: one pixel and one tap, so the blur is the value itself.
TEST(PasteUnsharpKernel, ClampsAsMinAndMaxRead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float g[1] = {1.0f};
  struct Point {
    float value, amount, want;
  };
  // value x (a + 1) - value x a: 300 -> 255, -4 -> 0, -0 stays -0 (max keeps its
  // first argument unless it is below), 255 and 0 stay, inf - inf and every NaN
  // give the quiet NaN.
  std::vector<Point> points = {{300.0f, 0.5f, 255.0f}, {-4.0f, 0.5f, 0.0f}, {-0.0f, 0.0f, -0.0f},
                               {255.0f, 0.0f, 255.0f}, {0.0f, 2.0f, 0.0f},  {INFINITY, 1.0f, nan}};
  for (size_t i = 0; i < kNaNCount; ++i) points.push_back({nanOf(i), 1.0f, nan});
  for (const Point& p : points) {
    SCOPED_TRACE(::testing::Message() << "value " << p.value << " (bits " << std::hex
                                      << std::bit_cast<uint32_t>(p.value) << ")");
    std::vector<float> want(1, 0.0f);
    simd::ref::unsharpRows(&p.value, 1.0f, 1, g, 1, p.amount, 0, 1, want.data());
    EXPECT_TRUE(sameBits(want[0], p.want)) << want[0];
    forEachTarget([&](int64_t) {
      ExactBuffer<float> src(1), dst(1), scratch(simd::unsharpScratchFloats(1, 1));
      src[0] = p.value;
      simd::unsharpRows(src.data(), 1.0f, 1, g, 1, p.amount, 0, 1, scratch.data(), dst.data());
      EXPECT_TRUE(sameBits(dst[0], p.want)) << dst[0];
    });
  }
}

TEST(PasteUnsharpKernel, EveryTargetMatchesTheReferenceOnExactBuffers) {
  std::mt19937 rng(82);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "side " << c.side << " ksize " << c.ksize);
    const std::vector<float> g = paste::gaussTaps(c.ksize, c.sigma);
    const std::vector<float> plane = randomPlane(c.side, rng);
    const size_t n = plane.size();
    std::vector<float> want(n);
    simd::ref::unsharpRows(plane.data(), c.scale, c.side, g.data(), c.ksize, c.amount, 0, c.side, want.data());
    forEachTarget([&](int64_t) {
      ExactBuffer<float> src(n), taps(g.size()), dst(n), scratch(simd::unsharpScratchFloats(c.side, c.ksize));
      std::copy(plane.begin(), plane.end(), src.begin());
      std::copy(g.begin(), g.end(), taps.begin());
      simd::unsharpRows(src.data(), c.scale, c.side, taps.data(), c.ksize, c.amount, 0, c.side, scratch.data(),
                        dst.data());
      EXPECT_TRUE(sameFloats(dst.data(), want.data(), n));
    });
  }
}

// A range writes its rows and no other, and ranges that cover the plane give the
// bits of one call over it (each range reads the source rows around it itself).
TEST(PasteUnsharpKernel, RangesOfRowsJoinUpToTheWholePlane) {
  std::mt19937 rng(83);
  for (const Case& c : kCases) {
    if (c.side < 3) continue;
    SCOPED_TRACE(::testing::Message() << "side " << c.side << " ksize " << c.ksize);
    const std::vector<float> g = paste::gaussTaps(c.ksize, c.sigma);
    const std::vector<float> plane = randomPlane(c.side, rng);
    const size_t n = plane.size(), row = static_cast<size_t>(c.side);
    std::vector<float> want(n);
    simd::ref::unsharpRows(plane.data(), c.scale, c.side, g.data(), c.ksize, c.amount, 0, c.side, want.data());
    std::uniform_int_distribution<int> cut(1, c.side - 1);
    int a = cut(rng), b = cut(rng);
    if (a > b) std::swap(a, b);
    const int bounds[4] = {0, a, b, c.side};
    forEachTarget([&](int64_t) {
      ExactBuffer<float> src(n), dst(n), scratch(simd::unsharpScratchFloats(c.side, c.ksize));
      std::copy(plane.begin(), plane.end(), src.begin());
      for (int part = 0; part < 3; ++part) {
        const int y0 = bounds[part], y1 = bounds[part + 1];
        SCOPED_TRACE(::testing::Message() << "rows " << y0 << " .. " << y1);
        std::fill(dst.begin(), dst.end(), 7.0f);
        simd::unsharpRows(src.data(), c.scale, c.side, g.data(), c.ksize, c.amount, y0, y1, scratch.data(), dst.data());
        const size_t first = static_cast<size_t>(y0) * row, last = static_cast<size_t>(y1) * row;
        EXPECT_TRUE(sameFloats(dst.data() + first, want.data() + first, last - first));
        EXPECT_TRUE(std::all_of(dst.begin(), dst.begin() + first, [](float v) { return v == 7.0f; }));
        EXPECT_TRUE(std::all_of(dst.begin() + last, dst.end(), [](float v) { return v == 7.0f; }));
      }
      std::fill(dst.begin(), dst.end(), 7.0f);
      simd::unsharpRows(src.data(), c.scale, c.side, g.data(), c.ksize, c.amount, a, a, scratch.data(), dst.data());
      EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == 7.0f; })) << "an empty range";
    });
  }
}

}  // namespace
}  // namespace zo::test
