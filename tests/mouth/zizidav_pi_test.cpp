/*
 * Exercises UnifiedPi, which reads its mask geometry from a bundle manifest and draws a byte mask
 * from the lip keypoints. The mask joins a padded lip ellipse with a second ellipse that is gated
 * by mouth height. The tests go from parsing to the ellipses and their boxes, then to the mask,
 * its centroid and the pixel shift taken from it. Later ones identify which built-in corpus
 * geometry a bank centroid belongs to, and combine the mask with a LipContour for delivery.
 * Failing calls are also checked for what they leave untouched.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mouth/json_object.h"
#include "mouth/zo_lip_contour.h"
#include "mouth/zo_zizidav_pi.h"

namespace {

using zo::tessera::Box;
using zo::tessera::LipContour;
using zo::tessera::UnifiedPi;

// A manifest whose pi block has one key replaced or added (value "" removes it).
std::string manifest(const std::string& key = "", const std::string& value = "", const std::string& crop = "") {
  // A complete pi block, so a test that changes one key has just that key to be refused for.
  const std::string pi = zo::test::jsonObjectWith({{"mode", "\"prop\""},
                                                   {"prop_gate_scale", "1.5"},
                                                   {"lip_idx", "[17,18,19,20]"},
                                                   {"lip_geom_params", "[0.1,0.08,0.074]"}},
                                                  key, value);
  // `crop` is pasted behind the pi block but inside `unified`, so a non-empty value must start
  // with a comma.
  return "{\"format\":\"zo-bundle-v0\",\"unified\":{\"pi\":" + pi + crop + "}}";
}

std::string piRefusal(const std::string& text, int canvas = 64) {
  try {
    UnifiedPi::fromManifestJson(text, canvas);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(UnifiedPi, ManifestRefusals) {
  // A missing key is reported with the prefix `teeth:`, while values that are present but wrong
  // are reported as `teeth-pi:`.
  const std::string lacks = "teeth: member JSON lacks key '";
  // Some rows pin how numbers are read. In [-0.5, -1] the first element truncates to row 0 and
  // passes, so the message names -1. A row of 1e99 saturates at 2147483647, while an infinite one
  // is printed as -inf. A gate scale of 1e39 or 1e-50 fails because it overflows or vanishes as a
  // float32.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"unified\":", "teeth: JSON truncated"},
      {"{\"format\":\"zo-bundle-v0\"}",
       "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the pi "
       "geometry it was baked with; refusing to guess one"},
      {"[]", "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state "
             "the pi geometry it was baked with; refusing to guess one"},
      {"{\"unified\":{}}", lacks + "pi'"},
      {"{\"unified\":7}", lacks + "pi'"},
      {"{\"unified\":{\"pi\":[]}}", lacks + "mode'"},
      {manifest("mode", ""), lacks + "mode'"},
      {manifest("mode", "1"), "teeth-pi: unified.pi.mode is not a string"},
      {manifest("mode", "\"ellipse\\t\""),
       "teeth-pi: unified.pi.mode 'ellipse\\t' is a compose-mask geometry this port cannot name — fail loud, never "
       "adapt (the stamped-geometry rule)"},
      {manifest("corner_recovery", "\"always\""),
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never be "
       "guessed"},
      {manifest("corner_recovery", "1"),
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never be "
       "guessed"},
      {manifest("prop_gate_scale", ""), lacks + "prop_gate_scale'"},
      {manifest("prop_gate_scale", "\"1.5\""), "teeth-pi: unified.pi.prop_gate_scale is not a finite number above 0"},
      {manifest("prop_gate_scale", "0"), "teeth-pi: unified.pi.prop_gate_scale is not a finite number above 0"},
      {manifest("prop_gate_scale", "-2"), "teeth-pi: unified.pi.prop_gate_scale is not a finite number above 0"},
      {manifest("prop_gate_scale", "NaN"), "teeth-pi: unified.pi.prop_gate_scale is not a finite number above 0"},
      {manifest("prop_gate_scale", "1e39"), "teeth-pi: unified.pi.prop_gate_scale is not a finite number above 0"},
      {manifest("prop_gate_scale", "1e-50"), "teeth-pi: unified.pi.prop_gate_scale is not a finite number above 0"},
      {manifest("lip_idx", ""), lacks + "lip_idx'"},
      {manifest("lip_idx", "[]"), "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {manifest("lip_idx", "17"), "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {manifest("lip_idx", "[17,\"18\"]"), "teeth-pi: unified.pi.lip_idx element 1 is not a number"},
      {manifest("lip_idx", "[21]"), "teeth-pi: unified.pi.lip_idx names keypoint row 21, and a keypoint row is 0..20"},
      {manifest("lip_idx", "[-0.5, -1]"), "teeth-pi: unified.pi.lip_idx names keypoint row -1, and a keypoint row is 0..20"},
      {manifest("lip_idx", "[1e99]"), "teeth-pi: unified.pi.lip_idx names keypoint row 2147483647, and a keypoint row is 0..20"},
      {manifest("lip_idx", "[-Infinity]"), "teeth-pi: unified.pi.lip_idx names keypoint row -inf, and a keypoint row is 0..20"},
      {manifest("lip_geom_params", ""), lacks + "lip_geom_params'"},
      {manifest("lip_geom_params", "[0.1,0.08]"), "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]"},
      {manifest("lip_geom_params", "{}"), "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]"},
      {manifest("lip_geom_params", "[0.1,null,0]"), "teeth-pi: unified.pi.lip_geom_params element 1 is not a finite number"},
      {manifest("lip_geom_params", "[0.1,0,Infinity]"), "teeth-pi: unified.pi.lip_geom_params element 2 is not a finite number"},
      {manifest("", "", ",\"crop\":{\"canvas\":512}"), "teeth-pi: engine renders at canvas 64 but unified.crop.canvas is 512"},
      {manifest("", "", ",\"crop\":{\"canvas\":NaN}"), "teeth-pi: engine renders at canvas 64 but unified.crop.canvas is nan"},
      {manifest("", "", ",\"crop\":{\"canvas\":\"64\"}"), "teeth-pi: unified.crop.canvas is not a number"},
  };
  for (const Case& c : cases) EXPECT_EQ(piRefusal(c.text), c.error) << c.text;
  // The canvas comes from the caller, not from the manifest, and is refused even though the
  // manifest itself is valid.
  EXPECT_EQ(piRefusal(manifest(), 0), "teeth-pi: engine canvas 0 is not a positive size");
}

TEST(UnifiedPi, ManifestAcceptedForms) {
  // A canvas of 3 keeps the grid short enough to write out: pixel centres run evenly from -1 to 1
  // with both ends included.
  UnifiedPi g = UnifiedPi::fromManifestJson(manifest(), 3);
  EXPECT_EQ(g.canvas, 3);
  EXPECT_EQ(g.mode, "prop");
  EXPECT_FALSE(g.cornerRecovery);
  EXPECT_EQ(g.propGateScale, 1.5f);
  EXPECT_EQ(g.lipIdx, (std::vector<int32_t>{17, 18, 19, 20}));
  EXPECT_EQ(g.padX, 0.1f);
  EXPECT_EQ(g.padY, 0.08f);
  EXPECT_EQ(g.down, 0.074f);
  EXPECT_EQ(g.gridX, (std::vector<float>{-1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(g.gridY, g.gridX);
  // With one pixel there is no spacing, as canvas - 1 is 0, and the grid holds just its start
  // value.
  EXPECT_EQ(UnifiedPi::fromManifestJson(manifest(), 1).gridX, std::vector<float>{-1.0f});
  EXPECT_TRUE(UnifiedPi::fromManifestJson(manifest("corner_recovery", "true"), 8).cornerRecovery);
  // Corner recovery can be switched on by the boolean or by this one name. The refusal table shows
  // that other strings, and numbers, are turned down.
  EXPECT_TRUE(UnifiedPi::fromManifestJson(manifest("corner_recovery", "\"lip_landmark_half\""), 8).cornerRecovery);
  EXPECT_FALSE(UnifiedPi::fromManifestJson(manifest("corner_recovery", "false"), 8).cornerRecovery);
  EXPECT_EQ(UnifiedPi::fromManifestJson(manifest("lip_idx", "[3.9]"), 8).lipIdx, std::vector<int32_t>{3});
  // The stated canvas truncates before the comparison, so 64.7 equals 64. The next two cases have
  // no canvas to compare and pass for that reason.
  EXPECT_EQ(piRefusal(manifest("", "", ",\"crop\":{\"canvas\":64.7}")), "(accepted)");
  EXPECT_EQ(piRefusal(manifest("", "", ",\"crop\":{}")), "(accepted)");
  EXPECT_EQ(piRefusal(manifest("", "", ",\"crop\":[]")), "(accepted)");
}

// Keypoints with rows 17..20 at (x, y) in normalized units.
std::vector<float> lips(const std::vector<std::pair<float, float>>& pts) {
  // 21 rows of three floats; rows 17 to 20 take x and y, and everything else stays 0. More than
  // four points would write past the end.
  std::vector<float> kp(63, 0.0f);
  for (size_t i = 0; i < pts.size(); ++i) {
    kp[3 * (17 + i)] = pts[i].first;
    kp[3 * (17 + i) + 1] = pts[i].second;
  }
  return kp;
}

TEST(UnifiedPi, CollapsedLipsGiveTheLipEllipseAlone) {
  // Each parameter is larger than or different from its default here, so that pad_x, pad_y and
  // down can be told apart in the results.
  const UnifiedPi g = UnifiedPi::fromManifestJson(manifest("lip_geom_params", "[0.05,0.3,0.1]"), 64);
  const auto kp = lips({{0.25f, -0.5f}, {0.25f, -0.5f}, {0.25f, -0.5f}, {0.25f, -0.5f}});
  const UnifiedPi::EllParams lip = g.lipParams(kp.data());
  EXPECT_EQ(lip.cx, 0.25f);
  // `down` moves the lip ellipse towards larger y, which is downwards in the image. The gate
  // ellipse further on keeps the plain centre of -0.5.
  EXPECT_EQ(lip.cy, -0.5f + 0.1f);
  EXPECT_EQ(lip.ax, 0.1f);  // max(0 + 0.05, 0.1)
  EXPECT_EQ(lip.ay, 0.3f);
  // The geometric mean of the two half-axes, scaled by 256: sqrt(0.1 * 0.3) is about 0.173, which
  // gives about 44.3.
  EXPECT_EQ(lip.r256, std::sqrt(0.1f * 0.3f) * 256.0f);
  float gate = -1.0f;
  const UnifiedPi::EllParams ge = g.gateParams(kp.data(), &gate);
  EXPECT_EQ(gate, 0.0f);
  // With no lip width the half-extent falls back to 0.004 and is then multiplied by
  // prop_gate_scale 1.5, giving 0.006. The ellipse keeps a size even though the gate is shut.
  EXPECT_EQ(ge.ax, 0.004f * 1.5f);
  EXPECT_EQ(ge.cy, -0.5f);
  std::vector<float> lipMask(64 * 64), gateMask(64 * 64);
  g.lipMask(kp.data(), lipMask.data());
  g.propTeethGate(kp.data(), gateMask.data());
  std::vector<uint8_t> pi(64 * 64);
  g.piU8(kp.data(), pi.data());
  for (size_t i = 0; i < pi.size(); ++i) {
    EXPECT_EQ(gateMask[i], 0.0f);
    const float v = lipMask[i];
    // With the gate at 0 its mask adds nothing, so each pi byte must be the lip mask alone, scaled
    // by 255 and rounded half to even.
    EXPECT_EQ(pi[i], v > 0 ? static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f)) : 0) << i;
  }
}

TEST(UnifiedPi, GateOpensWithTheMouthHeight) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(manifest(), 64);
  // Half the mouth height. The gate is shut up to 0.02, passes one half at 0.025 and is fully open
  // from 0.03. The ranges for 0.025 and 0.03 leave room for float rounding.
  struct Case {
    float ry;
    float gateMin, gateMax;
  } cases[] = {{0.0f, 0, 0}, {0.019f, 0, 0}, {0.02f, 0, 0}, {0.025f, 0.49f, 0.51f}, {0.03f, 0.9999f, 1.0f},
               {0.031f, 1, 1}, {0.2f, 1, 1}};
  for (const Case& c : cases) {
    // The upper and lower points sit at -ry and +ry, so the half-height is ry itself while the
    // width stays the same.
    const auto kp = lips({{-0.1f, 0.0f}, {0.1f, 0.0f}, {0.0f, -c.ry}, {0.0f, c.ry}});
    float gate = -1.0f;
    g.gateParams(kp.data(), &gate);
    EXPECT_GE(gate, c.gateMin) << c.ry;
    EXPECT_LE(gate, c.gateMax) << c.ry;
  }
}

std::string withCornerRecovery(std::string text) {
  const std::string mode = "\"mode\":\"prop\"";
  // The pads already use the one key manifest() can change, so corner_recovery is added by text.
  // This needs `"mode":"prop"` to appear exactly so; if it did not, find() would return npos and
  // replace() would throw.
  return text.replace(text.find(mode), mode.size(), mode + ",\"corner_recovery\":true");
}

TEST(UnifiedPi, CornerRecoveryCoversEveryLandmark) {
  // Canvas 513 puts a pixel centre on every multiple of 1/256; the landmarks sit
  // on pixel centres far outside the padded ellipse.
  const std::string pads = "[0.0, 0.0, 0.05]";
  // Zero padding leaves the ellipse no margin around the landmarks, and the downward offset moves
  // it further off the upper ones.
  const UnifiedPi plain = UnifiedPi::fromManifestJson(manifest("lip_geom_params", pads), 513);
  const UnifiedPi grown =
      UnifiedPi::fromManifestJson(withCornerRecovery(manifest("lip_geom_params", pads)), 513);
  ASSERT_TRUE(grown.cornerRecovery);
  const auto kp = lips({{-0.5f, 0.0f}, {0.5f, 0.125f}, {0.0f, -0.25f}, {0.25f, 0.25f}});
  std::vector<float> a(513 * 513), b(513 * 513);
  plain.lipMask(kp.data(), a.data());
  grown.lipMask(kp.data(), b.data());
  float worstPlain = 1.0f;
  for (int i = 0; i < 4; ++i) {
    // Maps a normalized value to its pixel, (v + 1) * 256: -0.5 gives column 128 and 0.125 gives
    // row 288. These are whole numbers, so the mask is read at the landmark itself.
    const int col = static_cast<int>(std::lround((kp[3 * (17 + i)] + 1.0f) * 256.0f));
    const int row = static_cast<int>(std::lround((kp[3 * (17 + i) + 1] + 1.0f) * 256.0f));
    EXPECT_GE(b[row * 513 + col], 0.5f) << "landmark " << i;
    // Keeps the lowest plain value over the four landmarks. If it were 0.5 or more, the recovery
    // check above would pass without recovery doing anything.
    worstPlain = std::min(worstPlain, a[row * 513 + col]);
  }
  EXPECT_LT(worstPlain, 0.5f);  // without recovery a corner falls outside
}

TEST(UnifiedPi, BoxesAndCentroids) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(manifest(), 33);  // h = 16
  // On a canvas of 33 the pixel is (v + 1) * 16, so x from -0.25 to 0.25 covers 12 to 20. The box
  // then adds a margin and an exclusive upper side.
  const Box b = g.ellBox({0.0f, 0.0f, 0.25f, 0.125f, 1.0f});
  EXPECT_EQ(b.x0, 11);  // floor(0.75 * 16) - 1
  EXPECT_EQ(b.x1, 22);  // ceil(1.25 * 16) + 2
  EXPECT_EQ(b.y0, 13);  // floor(0.875 * 16) - 1
  EXPECT_EQ(b.y1, 20);  // ceil(1.125 * 16) + 2
  // The centre sits in the lower left corner, so half the ellipse is off the canvas and those
  // sides are clipped to 0 and 33.
  const Box edge = g.ellBox({-1.0f, 1.0f, 0.5f, 0.5f, 1.0f});
  EXPECT_EQ(edge.x0, 0);
  EXPECT_EQ(edge.y1, 33);
  EXPECT_TRUE(g.ellBox({NAN, 0.0f, 0.5f, 0.5f, 1.0f}).empty());
  const UnifiedPi tiny = UnifiedPi::fromManifestJson(manifest(), 1);
  // With one pixel the scale is 0, so even an ellipse centred at 5 maps to pixel 0 and the clipped
  // box ends at 1.
  const Box t = tiny.ellBox({5.0f, 5.0f, 0.1f, 0.1f, 1.0f});
  EXPECT_EQ(t.x1, 1);
  EXPECT_EQ(t.y1, 1);

  std::vector<uint8_t> mask(33 * 33, 0);
  mask[3 * 33 + 2] = 128;
  mask[5 * 33 + 4] = 255;
  mask[9 * 33 + 30] = 127;  // below the threshold
  double cx = -1, cy = -1;
  // Pixels at or above 128 count equally: columns 2 and 4 average 3, rows 3 and 5 average 4.
  // Weighting by value would pull x to about 3.33.
  ASSERT_TRUE(g.piU8Centroid(mask.data(), &cx, &cy));
  EXPECT_EQ(cx, 3.0);
  EXPECT_EQ(cy, 4.0);
  // The box reaches past the canvas and is clipped. Starting at column 3, it drops the first pixel
  // and leaves only (4, 5).
  ASSERT_TRUE(g.piU8Centroid(mask.data(), Box{3, -10, 100, 100}, &cx, &cy));
  EXPECT_EQ(cx, 4.0);
  EXPECT_EQ(cy, 5.0);
  // The failing call must leave the outputs alone, which the -7 makes visible.
  cx = cy = -7;
  EXPECT_FALSE(g.piU8Centroid(mask.data(), Box{10, 10, 20, 20}, &cx, &cy));
  EXPECT_EQ(cx, -7);
}

std::vector<float> randomFrames(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-0.6f, 0.6f), spread(0.0f, 0.2f);
  std::vector<float> xs(static_cast<size_t>(n) * 63);
  for (int f = 0; f < n; ++f) {
    // Each frame gets its own centre, and its four anchors are scattered by up to 0.1 around it.
    // Some of these lips reach close to the canvas edge. A fixed seed repeats the same frames on
    // each run.
    const float mx = centre(rng), my = centre(rng);
    for (int r = 17; r <= 20; ++r) {
      xs[f * 63 + 3 * r] = mx + spread(rng) - 0.1f;
      xs[f * 63 + 3 * r + 1] = my + spread(rng) - 0.1f;
    }
  }
  return xs;
}

TEST(UnifiedPi, BoxedMaskEqualsTheWholeCanvasMask) {
  for (const char* cr : {"false", "true"}) {
    const UnifiedPi g = UnifiedPi::fromManifestJson(manifest("corner_recovery", cr), 96);
    const auto xs = randomFrames(40, 3);
    // `boxed` starts at 77 and is reused for all frames, so piU8Boxed has to clear what lies
    // outside its box, including the previous frame's mask.
    std::vector<uint8_t> whole(96 * 96), boxed(96 * 96, 77);
    for (int f = 0; f < 40; ++f) {
      const float* kp = xs.data() + f * 63;
      g.piU8(kp, whole.data());
      g.piU8Boxed(kp, boxed.data());
      ASSERT_EQ(whole, boxed) << "frame " << f;
      // supportBox may extend past the canvas, so it is clipped before the comparison. Every
      // non-zero pixel must fall inside it, but the box may be larger than the mask.
      const Box s = zo::tessera::clipToCanvas(g.supportBox(kp), 96);
      for (int i = 0; i < 96; ++i) {
        for (int j = 0; j < 96; ++j) {
          if (whole[i * 96 + j]) {
            ASSERT_TRUE(j >= s.x0 && j < s.x1 && i >= s.y0 && i < s.y1);
          }
        }
      }
    }
  }
}

TEST(UnifiedPi, ShiftRoundsHalfToEven) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(manifest(), 64);
  const auto kp = lips({{-0.2f, 0.1f}, {0.2f, 0.1f}, {0.0f, 0.0f}, {0.0f, 0.2f}});
  std::vector<uint8_t> mask(64 * 64);
  g.piU8(kp.data(), mask.data());
  double cx = 0, cy = 0;
  // The mask's own centroid is measured first, so that each case can place the bank centroid at an
  // exact offset from it.
  ASSERT_TRUE(g.piU8Centroid(mask.data(), &cx, &cy));
  // The shift is the mask centroid minus the bank centroid, rounded half to even: 2.5 gives 2 and
  // 3.5 gives 4, while -0.51 goes to -1.
  struct Case {
    double off;
    int shift;
  } cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.49, 0}, {-0.51, -1}};
  for (const Case& c : cases) {
    const double canon[2] = {cx - c.off, cy - c.off};
    int rs = 99, cs = 99;
    std::vector<uint8_t> out(64 * 64);
    ASSERT_TRUE(g.piU8AndShift(kp.data(), canon, out.data(), &rs, &cs));
    EXPECT_EQ(rs, c.shift) << c.off;
    EXPECT_EQ(cs, c.shift) << c.off;
    // The shift is only reported. The mask comes back unmoved, equal to what piU8 draws.
    EXPECT_EQ(out, mask);
  }
  // No centroid, or a bank centroid that is no position: false, shifts untouched.
  int rs = 99, cs = 99;
  std::vector<uint8_t> out(64 * 64);
  const auto off = lips({{5.0f, 5.0f}, {5.1f, 5.0f}, {5.0f, 5.1f}, {5.1f, 5.1f}});
  const double canon[2] = {0, 0};
  // Lips at 5.0 lie far off the canvas, where normalized positions end at 1, so the mask is empty
  // and has no centroid.
  EXPECT_FALSE(g.piU8AndShift(off.data(), canon, out.data(), &rs, &cs));
  const double nan2[2] = {NAN, 1.0};
  EXPECT_FALSE(g.piU8AndShift(kp.data(), nan2, out.data(), &rs, &cs));
  EXPECT_EQ(rs, 99);
  EXPECT_EQ(cs, 99);
}

TEST(UnifiedPi, NonFiniteKeypointsGiveEmptyMasks) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(manifest(), 32);
  // 3e38 is finite but near the float limit, so it gets past a NaN or infinity check on the input
  // and must still end in an empty mask.
  for (float bad : {NAN, INFINITY, 3e38f}) {
    std::vector<float> kp(63, bad);
    // The buffers start at 1, so both functions have to write zeros rather than return early
    // without touching them.
    std::vector<uint8_t> a(32 * 32, 1), b(32 * 32, 1);
    g.piU8(kp.data(), a.data());
    g.piU8Boxed(kp.data(), b.data());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i], 0);
      EXPECT_EQ(b[i], 0);
    }
  }
}

std::string pickRefusal(const std::vector<double>& d, double c0 = 10.0, double c1 = 20.0) {
  std::vector<UnifiedPi::Cand> cands;
  // Each candidate carries its distance in pixels and its row in kCorpusGeom, which the chosen
  // index is later used to look up. The last two fields stay 0 because these cases turn on
  // distance alone.
  for (size_t i = 0; i < d.size(); ++i) cands.push_back({d[i], static_cast<int32_t>(i), 0.0, 0.0});
  const double canon[2] = {c0, c1};
  try {
    return UnifiedPi::kCorpusGeom[UnifiedPi::pickCorpus(cands, canon)].name;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(UnifiedPi, CorpusDecisionThresholds) {
  // The best distance, 7.99, is under the 8 px limit, and the runner-up is 3.01 px further away,
  // so v2 is accepted on both rules.
  EXPECT_EQ(pickRefusal({11.0, 7.99, 20.0}), "v2");
  EXPECT_EQ(pickRefusal({8.0, 11.0, 20.0}), "v1");  // exactly the match threshold
  EXPECT_EQ(pickRefusal({2.0, 40.0, 5.0}), "v1");   // a margin of exactly 3 is not ambiguous
  // Just over the limit. The message lists all candidates from nearest to farthest, not in table
  // order, as the ambiguous cases below also show.
  EXPECT_EQ(pickRefusal({8.01, 11.0, 20.0}),
            "teeth-pi: no corpus pi geometry matches this bank's c_canon (10.00,20.00) within 8.00px — v1=8.01px "
            "v2=11.00px v3=20.00px — the bank's pi frame is unknown and donors will NOT be placed against a frame "
            "nobody can name");
  // The nearest distance of 2.00 would match, but v2 is only 2.99 px behind it, just under the 3
  // px margin.
  EXPECT_EQ(pickRefusal({30.0, 4.99, 2.0}),
            "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) — v3=2.00px v2=4.99px v1=30.00px — "
            "refusing to guess the bank frame");
  {
    // Pixel figures read the same in a host whose locale writes a decimal comma.
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!set) set = std::setlocale(LC_ALL, "fr_FR.UTF-8");
    EXPECT_NE(pickRefusal({8.5, 11.0, 20.0}).find("(10.00,20.00) within 8.00px — v1=8.50px"), std::string::npos);
    // The locale belongs to the whole process, so it is put back for the tests that follow. EXPECT
    // above lets control reach this line even after a mismatch.
    std::setlocale(LC_ALL, "C");
  }
  // Equal distances leave a margin of 0, and the tied rows are listed in table order, v2 before
  // v3.
  EXPECT_EQ(pickRefusal({20.0, 5.5, 5.5}),
            "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) — v2=5.50px v3=5.50px v1=20.00px — "
            "refusing to guess the bank frame");
}

TEST(UnifiedPi, CorpusIdentificationPicksEachRow) {
  // Near the left edge the canvas clips the three geometries differently, so
  // their canonical centroids lie more than the ambiguity margin apart.
  const std::string text = manifest();
  const UnifiedPi base = UnifiedPi::fromManifestJson(text, 512);
  std::vector<float> xs = lips({{-1.0f, 0.3f}, {-0.8f, 0.3f}, {-0.9f, 0.29f}, {-0.9f, 0.31f}});
  // A second frame far off the canvas has no pi and does not count.
  const auto away = lips({{9.0f, 9.0f}, {9.1f, 9.0f}, {9.0f, 9.1f}, {9.1f, 9.1f}});
  xs.insert(xs.end(), away.begin(), away.end());
  for (int r = 0; r < 3; ++r) {
    // A copy of the stamped geometry receives one corpus row's pads and offset. Its centroid then
    // plays the part of the bank's.
    UnifiedPi g = base;
    g.padX = UnifiedPi::kCorpusGeom[r].padX;
    g.padY = UnifiedPi::kCorpusGeom[r].padY;
    g.down = UnifiedPi::kCorpusGeom[r].down;
    double canon[2];
    g.canonicalCentroid(xs.data(), 2, &canon[0], &canon[1]);
    // 0.3 px is far below the 8 px match limit and cannot close the gap to another row, so the
    // right row must still win.
    canon[1] += 0.3;  // the bank's own estimate is never exact
    std::string name;
    const UnifiedPi found = UnifiedPi::corpusFromManifestJson(text, 512, xs.data(), 2, canon, &name);
    EXPECT_EQ(name, UnifiedPi::kCorpusGeom[r].name);
    EXPECT_EQ(found.padX, UnifiedPi::kCorpusGeom[r].padX);
    EXPECT_EQ(found.down, UnifiedPi::kCorpusGeom[r].down);
    // Only the pads and the offset come from the corpus row; the gate scale stays as the manifest
    // states it.
    EXPECT_EQ(found.propGateScale, base.propGateScale);
  }
}

TEST(UnifiedPi, CorpusRefusals) {
  const std::string text = manifest();
  const auto kp = lips({{-1.0f, 0.3f}, {-0.8f, 0.3f}, {-0.9f, 0.29f}, {-0.9f, 0.31f}});
  const double canon[2] = {30.0, 340.0};
  // An empty `t` stands for the valid manifest, so most calls vary only the frames or the bank
  // centroid.
  auto refusalOf = [&](const float* xs, int n, const double* c, const std::string& t = "") {
    try {
      UnifiedPi::corpusFromManifestJson(t.empty() ? text : t, 512, xs, n, c, nullptr);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  const std::string missing =
      "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing to "
      "fall back to the stamped geometry, which is the GRAPH's compose field";
  // A null pointer and a frame count of 0 are treated alike: without frames there is nothing to
  // identify the geometry from.
  EXPECT_EQ(refusalOf(nullptr, 1, canon), missing);
  EXPECT_EQ(refusalOf(kp.data(), 0, canon), missing);
  EXPECT_EQ(refusalOf(kp.data(), 1, canon, "{}").substr(0, 36), "teeth-pi: manifest has no `unified` ");
  const double nan2[2] = {NAN, 340.0};
  EXPECT_EQ(refusalOf(kp.data(), 1, nan2),
            "teeth-pi: the bank's c_canon (nan,340) is not a finite pixel position — refusing to identify a corpus "
            "frame against it");
  const auto away = lips({{9.0f, 9.0f}, {9.1f, 9.0f}, {9.0f, 9.1f}, {9.1f, 9.1f}});
  // Frames without a mask do not count towards the centroid. Here the only frame has none, so no
  // centroid is left to compare.
  EXPECT_EQ(refusalOf(away.data(), 1, canon),
            "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame is "
            "identified by");
  const double far[2] = {400.0, 100.0};
  // Only the start of the text is compared, because the rest lists distances that depend on the
  // three geometries.
  EXPECT_EQ(refusalOf(kp.data(), 1, far).substr(0, 74),
            "teeth-pi: no corpus pi geometry matches this bank's c_canon (400.00,100.00");
}

TEST(UnifiedPi, DeliveryMasksStayInsideTheLips) {
  const int canvas = 64;
  const UnifiedPi g = UnifiedPi::fromManifestJson(manifest(), canvas);
  // An octagon follows the lips more closely than the four-vertex template. Its canvas must equal
  // the one given to UnifiedPi, since both masks are combined pixel by pixel.
  const std::string tmpl =
      "{\"format\":\"lip-template-v1\",\"canvas\":64,\"feather_px\":2,"
      "\"u_canon\":[[-1,0],[-0.7,-0.7],[0,-1],[0.7,-0.7],[1,0],[0.7,0.7],[0,1],[-0.7,0.7]]}";
  const LipContour contour = LipContour::fromTemplateJson(tmpl, canvas);
  const auto kp = lips({{-0.3f, 0.1f}, {0.3f, 0.1f}, {0.0f, 0.02f}, {0.0f, 0.18f}});
  const size_t n = static_cast<size_t>(canvas) * canvas;

  std::vector<float> c(n);
  contour.contourF32Canvas(kp.data(), c.data());
  // The 9 in `delivered` shows whether deliveredU8 writes the pixels outside the contour as well.
  std::vector<uint8_t> pi(n), delivered(n, 9);
  g.piU8(kp.data(), pi.data());
  contour.deliveredU8(kp.data(), g, delivered.data());
  int inside = 0;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_LE(delivered[i], pi[i] + 1) << i;  // one rounding of the float minimum
    // Outside the feather nothing may be delivered. Inside, where the contour is exactly 1, the pi
    // byte must come through unchanged. Between the two the smaller value limits it.
    if (c[i] <= 0.0f) {
      EXPECT_EQ(delivered[i], 0) << i;
    }
    if (c[i] == 1.0f) {
      EXPECT_EQ(delivered[i], pi[i]) << i;
      inside += pi[i] > 0;
    }
  }
  // Shows that the two masks do overlap. If they did not, the checks above could pass on zeros
  // alone.
  EXPECT_GT(inside, 20);

  // The shifted variant: shift from the unshrunk pi, mask limited by the bytes.
  double cx = 0, cy = 0;
  ASSERT_TRUE(g.piU8Centroid(pi.data(), &cx, &cy));
  // The bank centroid is given as x, then y. Three pixels to the left gives a column shift of 3,
  // and one pixel further down gives a row shift of -1.
  const double canon[2] = {cx - 3.0, cy + 1.0};
  int rs = 0, cs = 0;
  std::vector<uint8_t> shifted(n);
  EXPECT_TRUE(contour.deliveredU8AndShift(kp.data(), g, canon, shifted.data(), &rs, &cs));
  EXPECT_EQ(rs, -1);
  EXPECT_EQ(cs, 3);
  for (size_t i = 0; i < n; ++i) {
    const float v = c[i];
    const uint8_t q = v > 0 ? static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f)) : 0;
    // Here both masks are rounded to bytes first and the smaller byte is taken, so the match is
    // exact. deliveredU8 rounds the smaller float instead, which is why its check allows a
    // difference of 1.
    EXPECT_EQ(shifted[i], std::min(pi[i], q)) << i;
  }

  // Lips off the canvas: nothing is delivered.
  const auto away = lips({{5.0f, 5.0f}, {5.1f, 5.0f}, {5.0f, 5.1f}, {5.1f, 5.1f}});
  contour.deliveredU8(away.data(), g, delivered.data());
  for (uint8_t v : delivered) EXPECT_EQ(v, 0);
  // With the lips off the canvas there is no centroid to shift by, so the call reports false.
  EXPECT_FALSE(contour.deliveredU8AndShift(away.data(), g, canon, shifted.data(), &rs, &cs));

  // A UnifiedPi built for canvas 32 has a different pixel grid from the 64 px contour, and the
  // mismatch is refused with an exception.
  const UnifiedPi other = UnifiedPi::fromManifestJson(manifest(), 32);
  EXPECT_THROW(contour.deliveredU8(kp.data(), other, delivered.data()), std::runtime_error);
}

}  // namespace
