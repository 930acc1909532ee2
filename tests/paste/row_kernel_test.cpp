// The Lanczos-8 row kernel: every compiled target against the per-channel scalar
// reference on exact-size buffers, and the border, skip, alpha and clamp rules on
// pixels worked out by hand.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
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
      c.rgba4[i] = i % 4 == 3 ? 0.0f : (pick(rng) == 0 ? nanOf(i) : value(rng));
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

// A crop as the kernel reads it.
struct CropView {
  int side;
  const float* rgba4;
  const uint8_t* mask;
};

// Frame pixel x0 + i of a row reads the crop at sx[i], sy[i] (1/1024 crop pixel,
// with the half phase): the steps need not be affine, so any sequence of positions
// can be laid along one row. Every target must write the reference's bytes, in a
// row one pixel longer than x1 so that a write past it shows.
void expectRowMatchesReference(const CropView& c, const std::vector<int>& sx, const std::vector<int>& sy, int x0,
                               std::mt19937& rng) {
  const int n = static_cast<int>(sx.size());
  const int rowX = 5 * 1024 + 16, rowY = -3 * 1024 + 16;
  ExactBuffer<int> colX(static_cast<size_t>(n)), colY(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    colX[static_cast<size_t>(i)] = sx[static_cast<size_t>(i)] - rowX;
    colY[static_cast<size_t>(i)] = sy[static_cast<size_t>(i)] - rowY;
  }
  const int x1 = x0 + n - 1;
  std::vector<uint8_t> frame(3 * static_cast<size_t>(x1 + 2));
  for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> want = frame;
  simd::ref::pasteLanczos8Row(c.rgba4, c.side, c.mask, kLanczos.data(), kBilinear.data(), colX.data(), colY.data(),
                              rowX, rowY, x0, x1, want.data());
  ASSERT_NE(want, frame) << "the row must paste something";
  forEachTarget([&](int64_t) {
    ExactBuffer<uint8_t> got(frame.size());
    std::copy(frame.begin(), frame.end(), got.begin());
    simd::pasteLanczos8Row(c.rgba4, c.side, c.mask, kLanczos.data(), kBilinear.data(), colX.data(), colY.data(), rowX,
                           rowY, x0, x1, got.data());
    for (size_t b = 0; b < frame.size(); ++b) {
      ASSERT_EQ(got[b], want[b]) << "pixel " << b / 3 - static_cast<size_t>(x0) << " channel " << b % 3;
    }
  });
}

// Flat blocks of whole levels (a change in the order of operations moves bytes, see
// above) with a few NaNs of every sign and payload, over a mask of levels 1..255 that differ from their
// neighbours, so that a mask byte read from the wrong place changes the alpha.
Crop blockCrop(int side, std::mt19937& rng) {
  Crop c(side);
  std::uniform_int_distribution<int> level(0, 255), pick(0, 199), maskLevel(1, 255);
  const int block = 5;
  std::vector<float> levels(3 * static_cast<size_t>((side / block + 1) * (side / block + 1)));
  for (float& l : levels) l = static_cast<float>(level(rng));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        const size_t b = (static_cast<size_t>(y / block) * (side / block + 1) + x / block) * 3 + ch;
        c.rgba4[(static_cast<size_t>(y) * side + x) * 4 + ch] =
            pick(rng) == 0 ? nanOf(b) : levels[b];
      }
    }
  }
  for (uint8_t& m : c.mask) m = static_cast<uint8_t>(maskLevel(rng));
  return c;
}

// n bytes that end where a page that may not be read begins: a vector read (a
// gather, which the address sanitizer does not see) past the end faults.
class BeforeGuardPage {
 public:
  explicit BeforeGuardPage(size_t n) : n_(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (n + page - 1) / page * page + page;
    void* p = mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_ + pages_ - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~BeforeGuardPage() { munmap(base_, pages_); }
  BeforeGuardPage(const BeforeGuardPage&) = delete;
  BeforeGuardPage& operator=(const BeforeGuardPage&) = delete;
  uint8_t* data() { return base_ + pages_ - sysconf(_SC_PAGESIZE) - n_; }

 private:
  size_t n_, pages_;
  uint8_t* base_;
};

// Every integer position from two pixels outside the crop to one beyond it on both
// axes, at random phases, in random order: the skip rule, every mask tap at every
// edge and corner of the mask (the last bytes of the mask included), border and
// interior pixels side by side. The mask and the crop end at a guard page.
TEST(PasteRowKernel, EveryPositionAroundAndInsideTheCrop) {
  std::mt19937 rng(73);
  std::uniform_int_distribution<int> phase(0, 31);
  for (int side : {1, 2, 3, 5, 8, 9, 13, 20}) {
    SCOPED_TRACE(::testing::Message() << "side " << side);
    const Crop filled = blockCrop(side, rng);
    const size_t plane = static_cast<size_t>(side) * side;
    BeforeGuardPage rgba4(plane * 4 * sizeof(float)), mask(plane);
    std::memcpy(rgba4.data(), filled.rgba4.data(), plane * 4 * sizeof(float));
    std::memcpy(mask.data(), filled.mask.data(), plane);
    const CropView c{side, reinterpret_cast<const float*>(rgba4.data()), mask.data()};
    std::vector<int> sx, sy;
    for (int iy = -2; iy <= side; ++iy) {
      for (int ix = -2; ix <= side; ++ix) {
        for (int k = 0; k < 3; ++k) {
          sx.push_back(ix * 1024 + phase(rng) * 32 + 16);
          sy.push_back(iy * 1024 + phase(rng) * 32 + 16);
        }
      }
    }
    std::vector<size_t> order(sx.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int> px, py;
    for (size_t i : order) px.push_back(sx[i]), py.push_back(sy[i]);
    expectRowMatchesReference(c, px, py, 3, rng);
  }
}

// Interior pixels in turn at the same position as the one before, one column to its
// right, one column to its left, one row down, far away; runs of them between
// border and skipped pixels, odd and even counts, rows long enough to cross the
// kernel's blocks of pixels.
TEST(PasteRowKernel, InteriorPixelsFollowingEachOtherInEveryWay) {
  std::mt19937 rng(74);
  const int side = 40;
  const Crop crop = blockCrop(side, rng);
  const CropView c{side, crop.rgba4.data(), crop.mask.data()};
  std::uniform_int_distribution<int> phase(0, 31), move(0, 7), inside(3, side - 5), length(1, 9);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    std::vector<int> sx, sy;
    int ix = inside(rng), iy = inside(rng);
    const int n = 60 + 37 * trial;  // 60 .. 467 pixels
    while (static_cast<int>(sx.size()) < n) {
      switch (move(rng)) {
        case 0:
          break;  // the same taps
        case 1:
        case 2:
          ix += 1;
          break;  // one column right
        case 3:
          ix -= 1;
          break;  // one column left
        case 4:
          iy += 1;
          break;  // one row down
        case 5:
          ix = inside(rng), iy = inside(rng);
          break;   // anywhere
        case 6: {  // a border pixel
          sx.push_back(1 * 1024 + phase(rng) * 32 + 16);
          sy.push_back(inside(rng) * 1024 + phase(rng) * 32 + 16);
          continue;
        }
        default: {  // a few pixels left as they are
          for (int k = length(rng); k > 0; --k) sx.push_back(-9 * 1024), sy.push_back(0);
          continue;
        }
      }
      ix = std::clamp(ix, 3, side - 5), iy = std::clamp(iy, 3, side - 5);
      sx.push_back(ix * 1024 + phase(rng) * 32 + 16);
      sy.push_back(iy * 1024 + phase(rng) * 32 + 16);
    }
    expectRowMatchesReference(c, sx, sy, trial % 4, rng);
  }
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
                        Case{nanOf(0), 0}, Case{nanOf(1), 0}, Case{nanOf(4), 0}, Case{nanOf(7), 0}}) {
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
