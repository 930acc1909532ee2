// Teeth passes over the synthetic bundle's bank, head and configuration, and the
// canvases and masks the tests push through them.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/bundle_teeth.h"
#include "support/teeth_bank.h"
#include "zo/zo_zizidav_head.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::test {

// The inputs of a pass; tests change them before building one.
struct PassInputs {
  TeethPlan plan;
  tessera::BankData bank;
  tessera::HeadWeights head;
  tessera::ServeConfig cfg;
};

// The plan's bank, the head of the bundle's head file and its configuration
// (kshort 8, cut 6, K 3, hysteresis 2, look-ahead 2, aperture tolerance 0.35).
inline PassInputs passInputs(const TeethPlan& plan) {
  PassInputs in;
  in.plan = plan;
  in.bank = teethBankData(in.plan);
  const std::string pt = teethHeadPt(in.plan);
  in.head = tessera::loadHeadPt(std::vector<uint8_t>(pt.begin(), pt.end()));
  in.cfg = tessera::ServeConfig::fromHeadMemberJson(teethHeadConfigJson());
  return in;
}

// The same on the fixture's 32 x 32 canvas with a 16 x 12 window at (8, 16), pad 2.
inline PassInputs passInputs(int donors = 12) {
  TeethPlan plan;
  plan.donors = donors;
  return passInputs(plan);
}

inline tessera::TeethPass makePass(const PassInputs& in) { return tessera::TeethPass(in.bank, in.head, in.cfg); }

// A canvas of seeded noise.
inline std::vector<uint8_t> noiseCanvas(const tessera::GeometryStamp& s, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> c(static_cast<size_t>(s.canvas_w) * s.canvas_h * 3);
  for (uint8_t& v : c) v = static_cast<uint8_t>(rng() & 0xFF);
  return c;
}

// Noise with donor d's canonical window where a mouth at shift (row, col) puts the
// query window: that donor then matches the frame exactly.
inline std::vector<uint8_t> canvasWithDonor(const tessera::TeethPass& pass, int donor, int row, int col,
                                            uint32_t seed) {
  const tessera::GeometryStamp& s = pass.stamp;
  std::vector<uint8_t> c = noiseCanvas(s, seed);
  const std::vector<uint8_t> w = pass.gatherWindowsU8({donor}, 0, 0);
  for (int i = 0; i < s.window_h; ++i)
    for (int j = 0; j < s.window_w; ++j)
      for (int ch = 0; ch < 3; ++ch)
        c[((static_cast<size_t>(s.window_y0 + row + i) * s.canvas_w) + s.window_x0 + col + j) * 3 + ch] =
            w[(static_cast<size_t>(i) * s.window_w + j) * 3 + ch];
  return c;
}

// A mouth mask: `inside` within the ellipse of radii (rx, ry) around the canonical
// centre moved by (row, col), 0 elsewhere; symmetric, so its centroid is that centre.
inline std::vector<uint8_t> mouthMask(const tessera::TeethPass& pass, int row, int col, double rx = 5.0,
                                      double ry = 3.0, uint8_t inside = 255) {
  const tessera::GeometryStamp& s = pass.stamp;
  std::vector<uint8_t> m(static_cast<size_t>(s.canvas_w) * s.canvas_h, 0);
  const double cx = pass.c_canon[0] + col, cy = pass.c_canon[1] + row;
  for (int y = 0; y < s.canvas_h; ++y)
    for (int x = 0; x < s.canvas_w; ++x) {
      const double u = (x - cx) / rx, v = (y - cy) / ry;
      if (u * u + v * v <= 1.0) m[static_cast<size_t>(y) * s.canvas_w + x] = inside;
    }
  return m;
}

}  // namespace zo::test
