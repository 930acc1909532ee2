// The native engine's two per-item stages written over their shapes: phase A (the
// low-resolution trunk: warp grid, occlusion map, basis weights) and the
// full-resolution stage (the crop). The engine runs them at its own sizes; the
// tests run them at small ones against references of their formulas. Internal to
// the zo_conv_* engine files.
#pragma once

#include "render/zo_conv_engine.h"
#include "render/zo_conv_images.h"

namespace zo::conv {

// What phase A reads, for pooled features of side x side pixels.
struct PhaseANet {
  const ConvLayer *pre, *e0, *e1, *e2, *d1, *d0, *ref, *maskocc;
  const float* grid32;  // side x side (x, y) pairs
  const float* grid64;  // 2 side x 2 side (x, y) pairs
  const float *wmlp0W, *wmlp0B;  // hidden x (e2 channels + 63), hidden
  const float *wmlp2W, *wmlp2B;  // 64 x hidden, 64
  int hidden;
  const LinTab* up;  // 2 side entries over side samples
  int side;
  PhaseAImages images;  // phaseAImages(side, the layers' CoutPad)
};

// The most channels of e2 and hidden units the weight network is written for: the
// m4b graph's 192 and 128.
inline constexpr int kMaxBottleneck = 192;
inline constexpr int kMaxHidden = 128;

// Phase A of one item on record s (sized for net.images): pooled holds 64 planes of
// side x side halves, kpSource and kpDriving 63 floats each; writes (2 side)^2 (x, y)
// pairs to grid, (2 side)^2 floats to occlusion and 64 floats to weights.
void runPhaseA(const PhaseANet& net, Scratch& s, const half* pooled, const float* kpSource, const float* kpDriving,
               float* grid, float* occlusion, float* weights);

// What the full-resolution stage reads.
struct FullResNet {
  const ConvLayer *corr0, *corr1, *corr2, *tile0, *tile1, *tile2, *tile3;
  const LinTab* lowUp;    // crop entries over low samples
  const LinTab* basisUp;  // crop entries over crop / 2 samples
  const float* feather;   // tileRows x tileCols
  FullResShape shape;     // crop at most kCrop; widths the layers' CoutPad
};

// The full-resolution stage of one item on record s (sized for net.shape): the
// item's occlusion map (low x low floats), warp grid (low x low (x, y) pairs), basis
// image (3 planes of (crop / 2)^2 halves) and warp prior P (3 planes of crop x crop
// halves) into out (3 planes of crop x crop floats).
void runFullResolution(const FullResNet& net, Scratch& s, const float* occMap, const float* grid,
                       const half* basisImage, const half* P, float* out);

}  // namespace zo::conv
