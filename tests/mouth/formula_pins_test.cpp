// The mouth geometry's float formulas pinned to the bit: a reference written here
// from the stated formulas, in the stated order, against the library over a table
// of lip shapes, so that reordering a product, a smoothstep turned ramp, another
// rounding or a mean through a reciprocal fails.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "mouth/zo_lip_contour.h"
#include "mouth/zo_zizidav_pi.h"

namespace {

using zo::tessera::LipContour;
using zo::tessera::UnifiedPi;

constexpr int kCanvas = 64;
// Five lip rows, so the mean divides by a count whose reciprocal is inexact.
const std::vector<int> kLipRows = {16, 17, 18, 19, 20};
constexpr float kPadX = 0.1f, kPadY = 0.08f, kDown = 0.074f, kGateScale = 1.5f;

UnifiedPi pinnedPi() {
  return UnifiedPi::fromManifestJson(
      "{\"unified\":{\"pi\":{\"mode\":\"prop\",\"prop_gate_scale\":1.5,\"lip_idx\":[16,17,18,19,20],"
      "\"lip_geom_params\":[0.1,0.08,0.074]}}}",
      kCanvas);
}

// ---------------------------------------------------------------- the reference

struct Ell {
  float cx, cy, ax, ay, r256;
};

float smooth(float s) { return (3.0f - (s + s)) * (s * s); }

struct Stats {
  float cx, cy, rx, ry;
};

Stats stats(const std::vector<float>& kp) {
  float sx = 0.0f, sy = 0.0f;
  for (int k : kLipRows) {
    sx = sx + kp[3 * k];
    sy = sy + kp[3 * k + 1];
  }
  const float n = static_cast<float>(kLipRows.size());
  Stats s{sx / n, sy / n, 0.0f, 0.0f};
  for (int k : kLipRows) {
    s.rx = std::fmax(s.rx, std::fabs(kp[3 * k] - s.cx));
    s.ry = std::fmax(s.ry, std::fabs(kp[3 * k + 1] - s.cy));
  }
  return s;
}

Ell lipEll(const Stats& s) {
  Ell e{s.cx, s.cy + kDown, std::fmax(s.rx + kPadX, 0.1f), std::fmax(s.ry + kPadY, 0.1f), 0.0f};
  e.r256 = std::sqrt(e.ax * e.ay) * 256.0f;
  return e;
}

Ell gateEll(const Stats& s) {
  Ell e{s.cx, s.cy, std::fmax(s.rx, 0.004f) * kGateScale, std::fmax(s.ry, 0.004f) * kGateScale, 0.0f};
  e.r256 = std::sqrt(e.ax * e.ay) * 256.0f;
  return e;
}

float gateOf(const Stats& s) {
  const float o = (s.ry - 0.02f) / 0.01f;
  return o < 0.0f ? 0.0f : smooth(std::fmin(o, 1.0f));
}

float grid(int k) { return static_cast<float>((2.0 * k / (kCanvas - 1)) - 1.0); }

float value(const Ell& e, int row, int col) {
  const float u = (grid(col) - e.cx) / e.ax;
  const float v = (grid(row) - e.cy) / e.ay;
  const float d = std::sqrt(u * u + v * v);
  const float t = ((1.0f - d) * e.r256) / 10.0f;
  return t < 0.0f ? 0.0f : smooth(std::fmin(t, 1.0f));
}

float piOf(const Stats& s, int row, int col) {
  return std::fmax(value(lipEll(s), row, col), value(gateEll(s), row, col) * gateOf(s));
}

// round(min(v, 1) * 255), halves to the even neighbour, written out.
uint8_t quantise(float v) {
  if (!(v > 0.0f)) return 0;
  const float x = std::fmin(v, 1.0f) * 255.0f;
  const float down = std::floor(x);
  const float frac = x - down;
  const bool up = frac > 0.5f || (frac == 0.5f && std::fmod(down, 2.0f) != 0.0f);
  return static_cast<uint8_t>(down + (up ? 1.0f : 0.0f));
}

// ---------------------------------------------------------------- the table

// Rows 16..20: corners, upper and lower lip, one more upper point; mouth height
// from ry (the lower lip sits at +ry around the mean of the others).
std::vector<float> mouth(float x0, float y0, float width, float ry) {
  std::vector<float> kp(63, 0.0f);
  const float xs[5] = {x0 - width, x0 + width, x0, x0, x0 + 0.013f};
  const float ys[5] = {y0, y0, y0 - ry, y0 + ry, y0 - 0.3f * ry};
  for (int i = 0; i < 5; ++i) {
    kp[3 * kLipRows[i]] = xs[i];
    kp[3 * kLipRows[i] + 1] = ys[i];
  }
  return kp;
}

// Heights across the gate's ramp (the lips' ry, 1.06 times the argument, from 0.02
// to 0.03) and on both sides of it.
std::vector<std::vector<float>> mouths() {
  std::vector<std::vector<float>> all;
  for (float ry : {0.0f, 0.019f, 0.0203f, 0.0212f, 0.0226f, 0.0236f, 0.025f, 0.0265f, 0.028f, 0.04f})
    all.push_back(mouth(0.031f, 0.217f, 0.31f, ry));
  all.push_back(mouth(0.0719f, -0.1f, 0.19f, 0.0241f));
  return all;
}

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

TEST(PinnedFormulas, EllipsesGateAndPiFollowTheFormulasInOrder) {
  const UnifiedPi g = pinnedPi();
  const size_t n = static_cast<size_t>(kCanvas) * kCanvas;
  std::vector<float> lip(n), gate(n);
  std::vector<uint8_t> pi(n);
  bool reciprocalDiffers = false;
  int rampHeights = 0;
  for (const auto& kp : mouths()) {
    const Stats s = stats(kp);
    SCOPED_TRACE(::testing::Message() << "ry " << s.ry);
    const Ell le = lipEll(s), ge = gateEll(s);
    const UnifiedPi::EllParams got = g.lipParams(kp.data());
    EXPECT_TRUE(sameBits(got.cx, le.cx) && sameBits(got.cy, le.cy) && sameBits(got.ax, le.ax) &&
                sameBits(got.ay, le.ay) && sameBits(got.r256, le.r256));
    float gotGate = -1.0f;
    const UnifiedPi::EllParams gotGe = g.gateParams(kp.data(), &gotGate);
    EXPECT_TRUE(sameBits(gotGate, gateOf(s))) << gotGate << " vs " << gateOf(s);
    EXPECT_TRUE(sameBits(gotGe.ax, ge.ax) && sameBits(gotGe.ay, ge.ay) && sameBits(gotGe.r256, ge.r256));
    rampHeights += gateOf(s) > 0.0f && gateOf(s) < 1.0f;
    float sx = 0.0f;
    for (int k : kLipRows) sx = sx + kp[3 * k];
    reciprocalDiffers = reciprocalDiffers || !sameBits(sx / 5.0f, sx * (1.0f / 5.0f));

    g.lipMask(kp.data(), lip.data());
    g.propTeethGate(kp.data(), gate.data());
    g.piU8(kp.data(), pi.data());
    int band = 0;
    for (int r = 0; r < kCanvas; ++r) {
      for (int c = 0; c < kCanvas; ++c) {
        const size_t i = static_cast<size_t>(r) * kCanvas + c;
        const float lv = value(le, r, c);
        band += lv > 0.0f && lv < 1.0f;
        ASSERT_TRUE(sameBits(lip[i], lv)) << r << "," << c;
        ASSERT_TRUE(sameBits(gate[i], value(ge, r, c) * gateOf(s))) << r << "," << c;
        ASSERT_EQ(pi[i], quantise(piOf(s, r, c))) << r << "," << c;
      }
    }
    EXPECT_GT(band, 20);  // the ellipse's falling band is sampled, not only its inside
  }
  // The table reaches what the formulas decide: gate heights inside the ramp other
  // than its middle, and a lip sum whose division by 5 differs from a product.
  EXPECT_GE(rampHeights, 5);
  EXPECT_TRUE(reciprocalDiffers);
}

// Floats v with v x 255 exactly halfway between two integers, the lower one even.
std::vector<float> tiesToEven() {
  std::vector<float> ties;
  for (int k = 0; k < 254; k += 2) {
    const float want = static_cast<float>(k) + 0.5f;
    float v = static_cast<float>(want / 255.0);
    for (int step = 0; step < 3 && v * 255.0f != want; ++step) v = std::nextafter(v, v * 255.0f < want ? 2.0f : 0.0f);
    if (v * 255.0f == want) ties.push_back(v);
  }
  return ties;
}

TEST(PinnedFormulas, DeliveryTakesTheMinimumAndRoundsHalvesToEven) {
  const UnifiedPi g = pinnedPi();
  const size_t n = static_cast<size_t>(kCanvas) * kCanvas;
  const std::vector<float> ties = tiesToEven();
  ASSERT_GT(ties.size(), 20u);
  // A contour cycling through ties, values below and above the pi, and nothing.
  std::vector<float> cycle = ties;
  for (float v : {0.7f, 0.35f, 0.93f, 1.0f, 0.0f, -0.2f}) cycle.push_back(v);
  std::vector<float> contour(n);
  for (size_t i = 0; i < n; ++i) contour[i] = cycle[(i * 7) % cycle.size()];
  std::vector<uint8_t> out(n);
  int tiesMet = 0, productDiffers = 0;
  for (const auto& kp : mouths()) {
    const Stats s = stats(kp);
    g.piU8ShrunkBy(kp.data(), contour.data(), zo::tessera::Box{0, 0, kCanvas, kCanvas}, out.data());
    for (int r = 0; r < kCanvas; ++r) {
      for (int c = 0; c < kCanvas; ++c) {
        const size_t i = static_cast<size_t>(r) * kCanvas + c;
        const float cv = contour[i], pv = piOf(s, r, c);
        const uint8_t want = cv > 0.0f ? quantise(std::fmin(cv, pv)) : 0;
        ASSERT_EQ(out[i], want) << r << "," << c << " contour " << cv << " pi " << pv;
        tiesMet += pv == 1.0f && std::fmod(std::fmin(cv, 1.0f) * 255.0f, 1.0f) == 0.5f;
        productDiffers += cv > 0.0f && quantise(cv * pv) != want;
      }
    }
  }
  EXPECT_GT(tiesMet, 50);
  EXPECT_GT(productDiffers, 50);
}

TEST(PinnedFormulas, DeliveryNeedsBothThePlacementAndTheContour) {
  // The pi is placed (it has a centroid) while the contour, anchored on other rows,
  // lies wholly outside the pi's support box: one of the two steps fails.
  const UnifiedPi g = pinnedPi();
  const LipContour contour = LipContour::fromTemplateJson(
      "{\"format\":\"lip-template-v1\",\"canvas\":64,\"feather_px\":2,\"lip_idx\":[0,1,2,3],"
      "\"u_canon\":[[-1,0],[0,-1],[1,0],[0,1]]}",
      kCanvas);
  std::vector<float> kp = mouth(-0.4f, -0.4f, 0.1f, 0.03f);
  const float far[4][2] = {{0.85f, 0.85f}, {0.95f, 0.85f}, {0.9f, 0.8f}, {0.9f, 0.9f}};
  for (int k = 0; k < 4; ++k) {
    kp[3 * k] = far[k][0];
    kp[3 * k + 1] = far[k][1];
  }
  std::vector<uint8_t> out(static_cast<size_t>(kCanvas) * kCanvas, 7);
  const double canon[2] = {20.0, 21.0};
  int rs = 99, cs = 99;
  std::vector<uint8_t> placed(out.size());
  ASSERT_TRUE(g.piU8AndShift(kp.data(), canon, placed.data(), &rs, &cs));
  const int wantRs = rs, wantCs = cs;
  rs = cs = 99;
  EXPECT_FALSE(contour.deliveredU8AndShift(kp.data(), g, canon, out.data(), &rs, &cs));
  EXPECT_EQ(rs, wantRs);  // the placement step ran and gave its shift
  EXPECT_EQ(cs, wantCs);
  for (uint8_t v : out) ASSERT_EQ(v, 0);
}

}  // namespace
