// The Lanczos-8 row kernel: every compiled target against the per-channel scalar
// reference on exact-size buffers, and the border, skip, alpha and clamp rules on
// pixels worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "frame/zo_paste_simd.h"
#include "frame/zo_paste_tables.h"
#include "support/kernel_targets.h"

namespace zo::test {
namespace {

const std::vector<float> kLanczos = paste::lanczosTable();
const std::vector<float> kBilinear = paste::bilinearTable();

struct Crop {
  int side;
  ExactBuffer<float> rgba4;
  ExactBuffer<uint8_t> mask;
  explicit Crop(int s) : side(s), rgba4(static_cast<size_t>(s) * s * 4), mask(static_cast<size_t>(s) * s) {}
  void fill(float v) {
    for (size_t i = 0; i < rgba4.size(); ++i) rgba4[i] = i % 4 == 3 ? 0.0f : v;
  }
  void fillMask(uint8_t level) { std::fill(mask.begin(), mask.end(), level); }
};

// One frame row of x1 + 1 pixels, every byte 77, pasted over [x0, x1] with steps
// that are all zero: each pixel reads the crop at (rowX, rowY).
std::vector<uint8_t> pasteAt(const Crop& c, int rowX, int rowY, int x0 = 0, int x1 = 0) {
  const size_t n = static_cast<size_t>(x1 - x0 + 1);
  ExactBuffer<int> colX(n), colY(n);
  ExactBuffer<uint8_t> row(3 * static_cast<size_t>(x1 + 1));
  std::fill(row.begin(), row.end(), 77);
  simd::pasteLanczos8Row(c.rgba4.data(), c.side, c.mask.data(), kLanczos.data(), kBilinear.data(), colX.data(),
                         colY.data(), rowX, rowY, x0, x1, row.data());
  return std::vector<uint8_t>(row.begin(), row.end());
}

// Position of crop pixel i plus phase p (0..31), as rowX / rowY carry it.
int at(int i, int p) { return i * 1024 + p * 32 + 16; }

TEST(PasteRowKernel, EveryTargetMatchesTheReferenceOnExactBuffers) {
  std::mt19937 rng(71);
  std::uniform_real_distribution<float> value(-40.0f, 300.0f);  // overshoot both ways
  std::uniform_real_distribution<double> slope(-1.0, 1.0);
  std::uniform_int_distribution<int> level(0, 255), pick(0, 99);
  for (int side : {1, 2, 3, 7, 8, 9, 12, 17, 24}) {
    Crop c(side);
    for (size_t i = 0; i < c.rgba4.size(); ++i) {
      c.rgba4[i] = i % 4 == 3 ? 0.0f : (pick(rng) == 0 ? std::numeric_limits<float>::quiet_NaN() : value(rng));
    }
    for (uint8_t& m : c.mask) {
      const int p = pick(rng);
      m = static_cast<uint8_t>(p < 30 ? 255 : (p < 45 ? 0 : level(rng)));
    }
    for (int trial = 0; trial < 24; ++trial) {
      // Steps of an affine map: the row starts anywhere in the crop or its margin
      // and sweeps up to the crop's width and more across the row, on both axes.
      const int x0 = trial % 5;
      const int n = static_cast<int>(sweepLengths()[static_cast<size_t>(trial)]) % 70;
      const int x1 = x0 + n - 1;
      const double reach = (side + 8.0) / std::max(n, 1);
      const double ax = slope(rng) * reach, ay = slope(rng) * reach;
      std::uniform_int_distribution<int> start(-5 * 1024, (side + 4) * 1024);
      const int rowX = start(rng), rowY = start(rng);
      ExactBuffer<int> colX(static_cast<size_t>(n)), colY(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        colX[static_cast<size_t>(i)] = static_cast<int>(std::nearbyint(i * ax * 1024));
        colY[static_cast<size_t>(i)] = static_cast<int>(std::nearbyint(i * ay * 1024));
      }
      std::vector<uint8_t> frame(3 * static_cast<size_t>(x1 + 2));
      for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> want = frame;
      simd::ref::pasteLanczos8Row(c.rgba4.data(), side, c.mask.data(), kLanczos.data(), kBilinear.data(), colX.data(),
                                  colY.data(), rowX, rowY, x0, x1, want.data());
      forEachTarget([&](int64_t) {
        SCOPED_TRACE(::testing::Message() << "side " << side << " trial " << trial << " width " << n);
        // The row ends one pixel past x1, so a write beyond it is caught.
        ExactBuffer<uint8_t> got(frame.size());
        std::copy(frame.begin(), frame.end(), got.begin());
        simd::pasteLanczos8Row(c.rgba4.data(), side, c.mask.data(), kLanczos.data(), kBilinear.data(), colX.data(),
                               colY.data(), rowX, rowY, x0, x1, got.data());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
      });
    }
  }
}

// A fused multiply-add (or any other change of rounding) moves a sample by a unit
// in the last place, which changes a byte only when the sample lies that close to a
// whole number. Over a crop of flat blocks of whole levels every sample inside a
// block is its level up to rounding, so a fifth of such pixels would change.
TEST(PasteRowKernel, ManyInteriorPixelsMatchTheReferenceToTheByte) {
  std::mt19937 rng(72);
  std::uniform_int_distribution<int> level(1, 255);
  const int side = 48, block = 16;
  Crop c(side);
  std::vector<float> levels(3 * 9);
  for (float& l : levels) l = static_cast<float>(level(rng));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        c.rgba4[(static_cast<size_t>(y) * side + x) * 4 + ch] = levels[((y / block) * 3 + x / block) * 3 + ch];
      }
    }
  }
  c.fillMask(255);
  const int n = 512, rows = 160;
  ExactBuffer<int> colX(n), colY(n);
  for (int i = 0; i < n; ++i) {  // 0.07 pixel per column: every phase, all taps inside
    colX[static_cast<size_t>(i)] = i * 73 % (36 * 1024);
    colY[static_cast<size_t>(i)] = i * 37 % (36 * 1024);
  }
  std::vector<std::vector<uint8_t>> want(rows, std::vector<uint8_t>(3 * n, 0));
  for (int r = 0; r < rows; ++r) {
    simd::ref::pasteLanczos8Row(c.rgba4.data(), side, c.mask.data(), kLanczos.data(), kBilinear.data(), colX.data(),
                                colY.data(), 4 * 1024 + r * 29, 4 * 1024 + r * 211 % 1024, 0, n - 1,
                                want[static_cast<size_t>(r)].data());
  }
  forEachTarget([&](int64_t) {
    size_t mismatches = 0;
    for (int r = 0; r < rows; ++r) {
      ExactBuffer<uint8_t> got(3 * n);
      simd::pasteLanczos8Row(c.rgba4.data(), side, c.mask.data(), kLanczos.data(), kBilinear.data(), colX.data(),
                             colY.data(), 4 * 1024 + r * 29, 4 * 1024 + r * 211 % 1024, 0, n - 1, got.data());
      mismatches += !std::equal(got.begin(), got.end(), want[static_cast<size_t>(r)].begin());
    }
    EXPECT_EQ(mismatches, 0u);
  });
}

TEST(PasteRowKernel, InteriorPixelOfAConstantCropIsItsValue) {
  Crop c(16);
  c.fill(100.0f);
  c.fillMask(255);
  forEachTarget([&](int64_t) {
    // Phase 0: the single centre tap; every tap inside the crop.
    EXPECT_EQ(pasteAt(c, at(8, 0), at(8, 0)), (std::vector<uint8_t>{100, 100, 100}));
  });
}

TEST(PasteRowKernel, LeftOfTheCropOnlyColumnZeroCounts) {
  // ix = -1, phase 16: the mask taps at column -1 count 0, so a = 0.5 x 255 = 127.5,
  // which rounds to the even 128; the Lanczos taps left of column 0 drop out.
  Crop c(8);
  c.fill(100.0f);
  c.fillMask(255);
  const float* wx = kLanczos.data() + 8 * 16;
  float rowSum = 100.0f * wx[4];
  for (int k = 5; k < 8; ++k) rowSum = rowSum + 100.0f * wx[k];
  const float alpha = 128.0f / 255.0f;
  const uint8_t want = simd::blendChannel(77, rowSum, alpha);
  ASSERT_LT(want, 100);  // the sample faded toward 0
  forEachTarget([&](int64_t) {
    EXPECT_EQ(pasteAt(c, at(-1, 16), at(4, 0)), (std::vector<uint8_t>{want, want, want}));
  });
}

TEST(PasteRowKernel, OnePixelBeyondTheCropIsSkippedWhateverTheMask) {
  Crop c(8);
  c.fill(200.0f);
  c.fillMask(255);
  const std::vector<uint8_t> untouched = {77, 77, 77};
  forEachTarget([&](int64_t) {
    EXPECT_EQ(pasteAt(c, at(8, 0), at(4, 0)), untouched);    // ix = side
    EXPECT_EQ(pasteAt(c, at(4, 0), at(8, 0)), untouched);    // iy = side
    EXPECT_EQ(pasteAt(c, at(-2, 31), at(4, 0)), untouched);  // ix = -2
    EXPECT_NE(pasteAt(c, at(7, 0), at(7, 0)), untouched);    // the last pixel inside
  });
}

TEST(PasteRowKernel, MaskRoundingToZeroLeavesThePixel) {
  Crop c(8);
  c.fill(200.0f);
  c.fillMask(0);
  c.mask[4 * 8 + 4] = 1;  // at phase 16 on both axes: a = 0.25, which rounds to 0
  forEachTarget([&](int64_t) {
    EXPECT_EQ(pasteAt(c, at(4, 16), at(4, 16)), (std::vector<uint8_t>{77, 77, 77}));
    c.mask[4 * 8 + 4] = 2;  // a = 0.5 rounds to the even 0 as well
    EXPECT_EQ(pasteAt(c, at(4, 16), at(4, 16)), (std::vector<uint8_t>{77, 77, 77}));
    c.mask[4 * 8 + 4] = 255;  // a = 63.75 rounds to 64
    EXPECT_NE(pasteAt(c, at(4, 16), at(4, 16)), (std::vector<uint8_t>{77, 77, 77}));
    c.mask[4 * 8 + 4] = 1;
  });
}

TEST(PasteRowKernel, FullMaskTakesTheTruncatedClampedSample) {
  struct Case {
    float value;
    uint8_t want;
  };
  for (const Case& k : {Case{99.75f, 99}, Case{300.0f, 255}, Case{-5.0f, 0}, Case{254.999f, 254},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
    SCOPED_TRACE(::testing::Message() << "value " << k.value);
    for (int side : {16, 4}) {  // every pixel interior, then every pixel at the border
      Crop c(side);
      c.fill(k.value);
      c.fillMask(255);
      forEachTarget([&](int64_t) {
        EXPECT_EQ(pasteAt(c, at(side / 2, 0), at(side / 2, 0)), (std::vector<uint8_t>{k.want, k.want, k.want}));
      });
    }
  }
}

TEST(PasteRowKernel, ChannelsStayApartAndTheFourthLaneIsIgnored) {
  Crop c(16);
  for (size_t i = 0; i < c.rgba4.size(); i += 4) {
    c.rgba4[i] = 10.0f, c.rgba4[i + 1] = 120.0f, c.rgba4[i + 2] = 250.0f, c.rgba4[i + 3] = 1e30f;
  }
  c.fillMask(255);
  forEachTarget([&](int64_t) { EXPECT_EQ(pasteAt(c, at(8, 0), at(8, 0)), (std::vector<uint8_t>{10, 120, 250})); });
}

TEST(PasteRowKernel, AnEmptyRangeWritesNothing) {
  Crop c(8);
  c.fill(200.0f);
  c.fillMask(255);
  forEachTarget([&](int64_t) {
    ExactBuffer<uint8_t> row(12);
    std::fill(row.begin(), row.end(), 5);
    int steps[1] = {0};
    simd::pasteLanczos8Row(c.rgba4.data(), 8, c.mask.data(), kLanczos.data(), kBilinear.data(), steps, steps, at(4, 0),
                           at(4, 0), 3, 2, row.data());
    for (uint8_t b : row) EXPECT_EQ(b, 5);
  });
}

}  // namespace
}  // namespace zo::test
