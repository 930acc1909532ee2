// The YUV 4:2:0 row kernel: the formula's fixed points, and every compiled target
// against the scalar reference with exact-size buffers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bundle/zo_yuv2rgb_simd.h"
#include "support/kernel_targets.h"

namespace zo::test {
namespace {

struct Pixel {
  int y, u, v;
  int r, g, b;
};

TEST(Yuv420Row, FormulaFixedPoints) {
  const std::vector<Pixel> table = {
      {16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255}, {255, 128, 128, 255, 255, 255},
      {0, 128, 128, 0, 0, 0},      {126, 128, 128, 128, 128, 128}, {81, 90, 240, 255, 0, 0},
      {145, 54, 34, 0, 255, 1},    {41, 240, 110, 0, 0, 255},
  };
  for (const Pixel& p : table) {
    SCOPED_TRACE(::testing::Message() << "YUV " << p.y << "," << p.u << "," << p.v);
    forEachTarget([&](int64_t) {
      // Wide enough for every vector step, all pixels alike.
      const int width = 37;
      ExactBuffer<uint8_t> y(width), u((width + 1) / 2), v((width + 1) / 2), rgb(3 * width);
      for (int x = 0; x < width; ++x) y[x] = static_cast<uint8_t>(p.y);
      for (size_t c = 0; c < u.size(); ++c) u[c] = static_cast<uint8_t>(p.u), v[c] = static_cast<uint8_t>(p.v);
      simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, rgb.data());
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(rgb[3 * x], p.r) << "x=" << x;
        ASSERT_EQ(rgb[3 * x + 1], p.g) << "x=" << x;
        ASSERT_EQ(rgb[3 * x + 2], p.b) << "x=" << x;
      }
    });
  }
}

// Random rows of each length, planar and interleaved, with chroma buffers holding
// exactly the bytes the row may read.
TEST(Yuv420Row, EveryTargetMatchesTheReferenceOnExactBuffers) {
  std::mt19937 rng(20240611u);
  std::vector<size_t> widths = sweepLengths();
  widths.insert(widths.end(), {6, 10, 12, 13, 14, 18, 20, 24, 30, 34, 40, 48, 1919, 1920});
  for (size_t w : widths) {
    const int width = static_cast<int>(w);
    const size_t pairs = w == 0 ? 0 : ((w - 1) >> 1) + 1;
    ExactBuffer<uint8_t> y(w), u(pairs), v(pairs), nv(pairs == 0 ? 0 : 2 * pairs);
    for (auto* buf : {&y, &u, &v, &nv}) {
      for (uint8_t& b : *buf) b = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> want(3 * w), wantNv(3 * w), deinterleaved(3 * w);
    simd::ref::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, want.data());
    simd::ref::yuv420RowToRgb24(y.data(), nv.data(), nv.data() + 1, width, 2, wantNv.data());
    // The interleaved row equals the planar result of its de-interleaved halves.
    std::vector<uint8_t> nu(pairs), nvv(pairs);
    for (size_t c = 0; c < pairs; ++c) nu[c] = nv[2 * c], nvv[c] = nv[2 * c + 1];
    simd::ref::yuv420RowToRgb24(y.data(), nu.data(), nvv.data(), width, 1, deinterleaved.data());
    ASSERT_EQ(wantNv, deinterleaved) << "width " << w;

    forEachTarget([&](int64_t) {
      SCOPED_TRACE(::testing::Message() << "width " << w);
      ExactBuffer<uint8_t> rgb(3 * w);
      simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, rgb.data());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), rgb.begin())) << "planar";
      ExactBuffer<uint8_t> rgbNv(3 * w);
      // The v pointer is one past u: its last readable byte is the buffer's last.
      simd::yuv420RowToRgb24(y.data(), nv.data(), nv.data() + 1, width, 2, rgbNv.data());
      EXPECT_TRUE(std::equal(wantNv.begin(), wantNv.end(), rgbNv.begin())) << "interleaved";
    });
  }
}

TEST(Yuv420Row, OddWidthReadsTheLastPixelsOwnChroma) {
  for (int width : {1, 3, 5, 7, 9, 17, 33}) {
    forEachTarget([&](int64_t) {
      SCOPED_TRACE(::testing::Message() << "width " << width);
      const size_t pairs = static_cast<size_t>((width - 1) >> 1) + 1;
      ExactBuffer<uint8_t> y(static_cast<size_t>(width)), u(pairs), v(pairs), rgb(3 * static_cast<size_t>(width));
      for (int x = 0; x < width; ++x) y[x] = 126;
      for (size_t c = 0; c < pairs; ++c) u[c] = 128, v[c] = 128;
      u[pairs - 1] = 240;  // only the last pixel sees strong blue
      simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, rgb.data());
      uint8_t last[3];
      simd::yuvPixelToRgb(126, 240, 128, last);
      EXPECT_EQ(rgb[3 * (width - 1) + 2], last[2]);
      if (width > 2) {
        EXPECT_EQ(rgb[3 * (width - 3) + 2], 128);
      }
    });
  }
}

TEST(Yuv420Row, NonPositiveWidthWritesNothing) {
  forEachTarget([&](int64_t) {
    uint8_t y[4] = {1, 2, 3, 4}, u[2] = {5, 6}, v[2] = {7, 8};
    uint8_t rgb[12];
    std::fill(std::begin(rgb), std::end(rgb), 0xA5);
    simd::yuv420RowToRgb24(y, u, v, 0, 1, rgb);
    simd::yuv420RowToRgb24(y, u, v, -5, 1, rgb);
    for (uint8_t b : rgb) EXPECT_EQ(b, 0xA5);
  });
}

}  // namespace
}  // namespace zo::test
