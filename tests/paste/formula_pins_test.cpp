// The paste's arithmetic pinned to references computed here from its formulas, in
// the precision and the order they are written in, without any table or step of
// the library: the phase tables and the Gaussian taps bit for bit, and whole
// composites in every mode at fractional phases, with ties of the mask level, the
// top phase, taps beyond the crop's border and boxes clipped by the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "paste/paste_fixture.h"
#include "support/kernel_targets.h"

namespace zo::test {
namespace {

constexpr int kPhases = 32;
constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------- tables

double phaseOf(int p) { return p / 32.0; }

std::vector<float> bilinearTable() {
  std::vector<float> t;
  for (int p = 0; p < kPhases; ++p) {
    const double t0 = phaseOf(p);
    t.push_back(static_cast<float>(1 - t0));
    t.push_back(static_cast<float>(t0));
  }
  return t;
}

// w0..w2 in double, each rounded to float; w3 from the three floats in double.
std::vector<float> bicubicTable() {
  std::vector<float> t;
  for (int p = 0; p < kPhases; ++p) {
    const double x = phaseOf(p);
    const float w0 = static_cast<float>(((-0.75 * (x + 1) + 3.75) * (x + 1) - 6) * (x + 1) + 3);
    const float w1 = static_cast<float>(((1.25 * x - 2.25) * x) * x + 1);
    const float w2 = static_cast<float>(((1.25 * (1 - x) - 2.25) * (1 - x)) * (1 - x) + 1);
    const float w3 = static_cast<float>(1.0 - static_cast<double>(w0) - static_cast<double>(w1) - static_cast<double>(w2));
    t.insert(t.end(), {w0, w1, w2, w3});
  }
  return t;
}

// Everything in double, the taps summed in order and divided in double; only the
// quotients are rounded to float.
std::vector<float> lanczosTable() {
  const double pi = std::numbers::pi, s45 = std::sqrt(2.0) / 2.0;
  const double cs[8][2] = {{1, 0}, {-s45, -s45}, {0, 1}, {s45, -s45}, {-1, 0}, {s45, s45}, {0, -1}, {-s45, s45}};
  std::vector<float> t;
  for (int p = 0; p < kPhases; ++p) {
    const double x = phaseOf(p);
    if (x < 1e-7) {
      t.insert(t.end(), {0, 0, 0, 1, 0, 0, 0, 0});
      continue;
    }
    const double y0 = -(x + 3) * pi * 0.25, s0 = std::sin(y0), c0 = std::cos(y0);
    double c[8], sum = 0;
    for (int k = 0; k < 8; ++k) {
      const double y = (x + 3 - k) * pi * 0.25;
      c[k] = (cs[k][0] * s0 + cs[k][1] * c0) / (y * y);
    }
    for (int k = 0; k < 8; ++k) sum += c[k];
    for (int k = 0; k < 8; ++k) t.push_back(static_cast<float>(c[k] / sum));
  }
  return t;
}

std::vector<float> gaussTaps(int ksize, float sigma) {
  const double c = (ksize - 1) / 2;
  const double d = (static_cast<double>(sigma) + sigma) * sigma;
  std::vector<double> e;
  double sum = 0;
  for (int k = 0; k < ksize; ++k) e.push_back(std::exp(-((k - c) * (k - c)) / d));
  for (double v : e) sum += v;
  std::vector<float> taps;
  for (double v : e) taps.push_back(static_cast<float>(v / sum));
  return taps;
}

// Bit patterns, so that a sign of zero or one unit in the last place shows.
std::vector<uint32_t> bitsOf(const std::vector<float>& v) {
  std::vector<uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

// ---------------------------------------------------------------- composite

// Round half to even, spelled out.
double roundHalfEven(double v) {
  const double f = std::floor(v), d = v - f;
  if (d > 0.5) return f + 1;
  if (d < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// The branches a reference paste went through, so a test can show its inputs reach
// every one of them.
struct Reached {
  std::set<int> px, py;          // phases used
  int levelTies = 0;             // mask levels exactly halfway between two integers
  int zeroLevels = 0;            // pixels left by a level of 0
  int skipped = 0;               // pixels beyond the crop's margin
  int borderTaps = 0;            // pixels with resampling taps beyond the crop
  int clampedHigh = 0, clampedLow = 0;
};

struct Reference {
  int mode;  // 0 Lanczos, 1 bicubic, 2 bilinear
  int side;
  std::vector<uint8_t> mask;
  float amount, sigma;
  int ksize;
};

// The unsharp step, pass by pass over the whole padded plane, in single precision.
std::vector<float> unsharp(const std::vector<float>& plane, const Reference& r) {
  const std::vector<float> g = gaussTaps(r.ksize, r.sigma);
  const int side = r.side, rad = r.ksize / 2, P = side + r.ksize - 1;
  const auto refl = [&](int k) { return k < side ? k : 2 * (side - 1) - k; };
  std::vector<float> padded(static_cast<size_t>(P) * P), tmp(padded.size(), 0.0f);
  for (int py = 0; py < P; ++py) {
    const int sy = refl(std::abs(py - rad));
    for (int j = 0; j < P; ++j) {
      const int sx = j < rad ? refl(rad - j) : (j < rad + side ? j - rad : refl(j - rad));
      padded[static_cast<size_t>(py) * P + j] = plane[static_cast<size_t>(sy) * side + sx];
    }
  }
  for (size_t i = 0; i + (r.ksize - 1) < padded.size(); ++i)
    for (int k = 0; k < r.ksize; ++k) tmp[i] = tmp[i] + g[k] * padded[i + k];
  std::vector<float> out(plane.size());
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < r.ksize; ++k) acc = g[k] * tmp[static_cast<size_t>(y + k) * P + x] + acc;
      const float v = plane[static_cast<size_t>(y) * side + x] * (r.amount + 1.0f) - acc * r.amount;
      out[static_cast<size_t>(y) * side + x] = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    }
  }
  return out;
}

uint8_t blend(uint8_t dst, float s, float alpha, Reached& reached) {
  const float out = s * alpha + dst * (1 - alpha);
  if (!(out >= 0.0f)) {
    ++reached.clampedLow;
    return 0;
  }
  if (out > 255.0f) {
    ++reached.clampedHigh;
    return 255;
  }
  return static_cast<uint8_t>(out);
}

std::vector<uint8_t> referencePaste(const Reference& r, const std::vector<float>& crop, float scale, const Matrix& M,
                                    std::vector<uint8_t> frame, int W, int H, Reached& reached) {
  const int side = r.side;
  const double det = static_cast<double>(M[0]) * M[4] - static_cast<double>(M[1]) * M[3];
  if (det == 0) return frame;
  float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  const float lo = -4, hi = side + 3.0f;
  for (const float x : {lo, hi}) {
    for (const float y : {lo, hi}) {
      const float X = (y * M[1] + x * M[0]) + M[2], Y = (y * M[4] + x * M[3]) + M[5];
      minX = std::min(minX, X), maxX = std::max(maxX, X), minY = std::min(minY, Y), maxY = std::max(maxY, Y);
    }
  }
  const int x0 = static_cast<int>(std::max(std::floor(minX), 0.0f)), x1 = static_cast<int>(std::min<double>(std::ceil(maxX), W - 1));
  const int y0 = static_cast<int>(std::max(std::floor(minY), 0.0f)), y1 = static_cast<int>(std::min<double>(std::ceil(maxY), H - 1));
  if (x1 < x0 || y1 < y0) return frame;
  const double inv = 1 / det;
  const double ia = M[4] * inv, ib = (-M[1]) * inv, ic = (-M[3]) * inv, id = M[0] * inv;
  const double itx = -(M[2] * ia + M[5] * ib), ity = -(M[2] * ic + M[5] * id);

  const size_t plane = static_cast<size_t>(side) * side;
  std::vector<std::vector<float>> P(3);
  for (int c = 0; c < 3; ++c) {
    std::vector<float> p(plane);
    for (size_t i = 0; i < plane; ++i) p[i] = crop[c * plane + i] * scale;
    P[static_cast<size_t>(c)] = unsharp(p, r);
  }
  const auto at = [&](int c, int u, int v) { return P[static_cast<size_t>(c)][static_cast<size_t>(v) * side + u]; };
  const auto inside = [&](int u, int v) { return u >= 0 && u < side && v >= 0 && v < side; };
  const auto m = [&](int u, int v) { return inside(u, v) ? static_cast<float>(r.mask[static_cast<size_t>(v) * side + u]) : 0.0f; };
  const std::vector<float> bil = bilinearTable(), cub = bicubicTable(), lan = lanczosTable();

  for (int Y = y0; Y <= y1; ++Y) {
    const int32_t rowX = static_cast<int32_t>(roundHalfEven((Y * ib + itx) * 1024)) + 16;
    const int32_t rowY = static_cast<int32_t>(roundHalfEven((Y * id + ity) * 1024)) + 16;
    for (int X = x0; X <= x1; ++X) {
      const int32_t sx = rowX + static_cast<int32_t>(roundHalfEven(X * ia * 1024));
      const int32_t sy = rowY + static_cast<int32_t>(roundHalfEven(X * ic * 1024));
      const int ix = sx >> 10, iy = sy >> 10, px = (sx >> 5) & 31, py = (sy >> 5) & 31;
      if (!(ix >= -1 && ix < side && iy >= -1 && iy < side)) {
        ++reached.skipped;
        continue;
      }
      const float wx0 = bil[2 * px], wx1 = bil[2 * px + 1], wy0 = bil[2 * py], wy1 = bil[2 * py + 1];
      const float a = (wx1 * m(ix + 1, iy) + wx0 * m(ix, iy)) * wy0 + (wx1 * m(ix + 1, iy + 1) + wx0 * m(ix, iy + 1)) * wy1;
      reached.levelTies += a - std::floor(a) == 0.5f;
      const float level = static_cast<float>(roundHalfEven(a));
      if (level <= 0) {
        ++reached.zeroLevels;
        continue;
      }
      const float alpha = level / 255.0f;
      reached.px.insert(px), reached.py.insert(py);
      const int reach = r.mode == 0 ? 3 : 1, far = r.mode == 0 ? 4 : (r.mode == 1 ? 2 : 1);
      reached.borderTaps += !(inside(ix - reach, iy - reach) && inside(ix + far, iy + far));
      uint8_t* dst = frame.data() + (static_cast<size_t>(Y) * W + X) * 3;
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        if (r.mode == 0) {
          const float* wx = lan.data() + 8 * px;
          const float* wy = lan.data() + 8 * py;
          for (int j = 0; j < 8; ++j) {
            const int v = iy - 3 + j;
            if (v < 0 || v >= side) continue;
            float rowSum = 0;
            bool first = true;
            for (int k = 0; k < 8; ++k) {
              const int u = ix - 3 + k;
              if (u < 0 || u >= side) continue;
              const float t = at(c, u, v) * wx[k];
              rowSum = first ? t : rowSum + t;
              first = false;
            }
            s = s + rowSum * wy[j];
          }
        } else if (r.mode == 1) {
          const float* wx = cub.data() + 4 * px;
          const float* wy = cub.data() + 4 * py;
          for (int j = iy - 1; j <= iy + 2; ++j) {
            if (j < 0 || j >= side) continue;
            float rowSum = 0;
            bool first = true;
            for (int k = 0; k < 4; ++k) {
              const int u = ix - 1 + k;
              if (u < 0 || u >= side) continue;
              const float t = wx[k] * at(c, u, j);
              rowSum = first ? t : rowSum + t;
              first = false;
            }
            s = s + rowSum * wy[j - iy + 1];
          }
        } else {
          const auto p = [&](int u, int v) { return inside(u, v) ? at(c, u, v) : 0.0f; };
          s = (wx0 * p(ix, iy) + wx1 * p(ix + 1, iy)) * wy0 + (wx0 * p(ix, iy + 1) + wx1 * p(ix + 1, iy + 1)) * wy1;
        }
        dst[c] = blend(dst[c], s, alpha, reached);
      }
    }
  }
  return frame;
}

// A feather mask whose levels make ties wherever a half phase averages two of them.
std::vector<uint8_t> tieMask(int side, std::mt19937& rng) {
  std::vector<uint8_t> m = featherMask(side, rng);
  std::uniform_int_distribution<int> level(1, 254);
  for (size_t i = 0; i < m.size(); i += 5) m[i] = static_cast<uint8_t>(level(rng));
  return m;
}

// ---------------------------------------------------------------- tests

TEST(PasteFormulas, PhaseTablesAndGaussianTapsBitForBit) {
  PasteEnv env;
  struct Case {
    int side, ksize;
    float sigma;
  };
  for (const Case& c : {Case{8, 5, 1.0f}, Case{16, 7, 1.5f}, Case{16, 13, -2.3f}, Case{4, 1, 0.3f}, Case{24, 9, 0.35f}}) {
    SCOPED_TRACE(::testing::Message() << "ksize " << c.ksize << " sigma " << c.sigma);
    const Paste p(constantMask(c.side, 255), c.side, {0.5f, c.sigma, c.ksize});
    EXPECT_EQ(bitsOf(p.gauss()), bitsOf(gaussTaps(c.ksize, c.sigma)));
    EXPECT_EQ(bitsOf(p.lanczos()), bitsOf(lanczosTable()));
    EXPECT_EQ(bitsOf(p.bicubic()), bitsOf(bicubicTable()));
    EXPECT_EQ(bitsOf(p.bilinear()), bitsOf(bilinearTable()));
  }
  // The variable shrinks the kernel, whose taps come from the same formula.
  PasteEnv shrunk(nullptr, "3");
  const Paste p(constantMask(16, 255), 16, {0.5f, 1.5f, 7});
  EXPECT_EQ(bitsOf(p.gauss()), bitsOf(gaussTaps(3, 1.5f)));
}

struct Placement {
  const char* name;
  int W, H;
  Matrix M;
};

// Half phases (ties of the mask level), quarter phases, rotations that reach every
// phase, a mirror, and boxes clipped by each edge of the frame.
std::vector<Placement> placements() {
  return {
      {"HalfPixelAcross", 41, 37, {1, 0, 6.5f, 0, 1, 4}},
      {"HalfPixelBoth", 41, 37, {1, 0, 6.5f, 0, 1, 4.5f}},
      {"QuarterPhases", 41, 37, {1, 0, 5.25f, 0, 1, 7.75f}},
      {"TopPhase", 41, 37, {1, 0, 5.0f - 31.0f / 32.0f, 0, 1, 6.0f - 31.0f / 32.0f}},
      {"Rotated", 61, 47, similarity(1.3, 7, 14, 6)},
      {"ShrunkAndTurned", 45, 41, similarity(0.7, -33, 20, 9)},
      {"Stretched", 61, 47, {1.6f, 0.2f, 3, -0.1f, 0.9f, 5}},
      {"Mirrored", 45, 41, {-1.1f, 0.05f, 40.0f, 0.02f, 1.05f, 3.0f}},
      {"ClippedTopLeft", 33, 29, similarity(1.7, 25, -12, -15)},
      {"ClippedBottomRight", 33, 29, similarity(0.8, -30, 20, 19)},
  };
}

TEST(PasteFormulas, CompositeMatchesTheFormulasInEveryModeAtFractionalPhases) {
  const int side = 20;
  const float amount = 0.6f, sigma = 1.2f;
  const int ksize = 7;
  for (int mode : {0, 1, 2}) {
    const std::string fast = std::to_string(mode);
    PasteEnv env(fast.c_str());
    std::mt19937 rng(static_cast<unsigned>(100 + mode));
    const Reference r{mode, side, tieMask(side, rng), amount, sigma, ksize};
    Paste paste(r.mask, side, {amount, sigma, ksize});
    Reached reached;
    for (const Placement& c : placements()) {
      for (const bool blocks : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "ZO_PASTE_FAST=" << mode << " " << c.name << (blocks ? " blocks" : ""));
        const std::vector<float> crop = blocks ? blockCrop(side, 5, rng) : randomCrop(side, rng);
        const std::vector<uint8_t> frame = randomFrame(c.W, c.H, rng);
        const std::vector<uint8_t> want = referencePaste(r, crop, 255.0f, c.M, frame, c.W, c.H, reached);
        ASSERT_NE(want, frame);
        forEachTarget([&](int64_t) {
          ExactBuffer<uint8_t> got(frame.size());
          std::copy(frame.begin(), frame.end(), got.begin());
          paste.composite(crop.data(), 255.0f, c.M.data(), got.data(), c.W, c.H);
          size_t wrong = 0;
          for (size_t i = 0; i < want.size(); ++i) wrong += got[i] != want[i];
          EXPECT_EQ(wrong, 0u) << "bytes that differ from the formulas";
        });
      }
    }
    // The inputs reach every branch of the formulas.
    EXPECT_EQ(reached.px.size(), 32u);
    EXPECT_EQ(reached.py.size(), 32u);
    EXPECT_GT(reached.levelTies, 100);
    EXPECT_GT(reached.zeroLevels, 0);
    EXPECT_GT(reached.skipped, 0);
    EXPECT_GT(reached.borderTaps, 0);
    // Lanczos and cubic lobes overshoot the planes' 0..255; bilinear weights cannot.
    if (mode != 2) {
      EXPECT_GT(reached.clampedHigh, 0);
      EXPECT_GT(reached.clampedLow, 0);
    }
  }
}

// A pixel whose mask level is 0 keeps the frame's bytes, whatever the crop holds:
// even a crop of NaN, which any blend at all would turn into 0.
TEST(PasteFormulas, ANaNCropUnderAZeroMaskLeavesTheFrame) {
  const int side = 16, W = 30, H = 26;
  std::vector<uint8_t> mask = constantMask(side, 0);
  for (int y = 0; y < side; ++y)
    for (int x = side / 2 + 2; x < side; ++x) mask[static_cast<size_t>(y) * side + x] = 255;
  const std::vector<float> crop(3 * side * side, kQuietNaN);
  const Matrix M = {1, 0, 5.5f, 0, 1, 4.25f};
  for (const char* fast : {"0", "1", "2"}) {
    SCOPED_TRACE(::testing::Message() << "ZO_PASTE_FAST=" << fast);
    PasteEnv env(fast);
    Paste paste(mask, side, {0.5f, 1.0f, 3});
    std::mt19937 rng(9);
    forEachTarget([&](int64_t) {
      const std::vector<uint8_t> before = randomFrame(W, H, rng);
      std::vector<uint8_t> frame = before;
      paste.composite(crop.data(), 255.0f, M.data(), frame.data(), W, H);
      size_t kept = 0, zeroed = 0, other = 0;
      for (int Y = 0; Y < H; ++Y) {
        for (int X = 0; X < W; ++X) {
          const size_t at = (static_cast<size_t>(Y) * W + X) * 3;
          const bool same = std::equal(&frame[at], &frame[at] + 3, &before[at]);
          const bool zero = frame[at] == 0 && frame[at + 1] == 0 && frame[at + 2] == 0;
          // Crop x = X - 5.5: the mask's zero half ends at x = side / 2 + 1.
          if (X < 5 + side / 2 + 1) {
            kept += same;
            other += !same;
          } else {
            zeroed += zero || same;
          }
        }
      }
      EXPECT_EQ(other, 0u) << "pixels under the zero half of the mask changed";
      EXPECT_GT(kept, 0u);
      EXPECT_GT(zeroed, 0u);
      EXPECT_NE(frame, before) << "the full half of the mask blends the NaN crop as 0";
    });
  }
}

// Each fixed-point term the box needs is checked before anything is converted:
// here only the column step of y (X x ic, with ic = -1e5) leaves the 32-bit range.
TEST(PasteFormulas, AColumnStepOutOfRangeIsRefusedBeforeTheFrameIsTouched) {
  const int side = 16, W = 40, H = 30;
  std::mt19937 rng(12);
  const std::vector<float> crop = randomCrop(side, rng);
  const std::string tooFar =
      "paste: the paste matrix is nearly singular or maps frame pixels too far from the crop (over 2^19 crop pixels)";
  for (const char* fast : {"0", "1", "2"}) {
    SCOPED_TRACE(::testing::Message() << "ZO_PASTE_FAST=" << fast);
    PasteEnv env(fast);
    Paste paste(constantMask(side, 255), side, {0.5f, 1.0f, 5});
    const Matrix M = {1, 0, 0, 1e5f, 1, 0};
    const std::vector<uint8_t> before = randomFrame(W, H, rng);
    std::vector<uint8_t> frame = before;
    EXPECT_EQ(errorOf([&] { paste.composite(crop.data(), 255.0f, M.data(), frame.data(), W, H); }), tooFar);
    EXPECT_EQ(frame, before);
  }
}

}  // namespace
}  // namespace zo::test
