// The geometry of the native engine's activation images in its scratch records:
// NHWC, the channels of a pixel adjacent; a bordered image of H x W pixels is stored
// as H + 2 rows of W + 2 pixels with its interior pixel (y, x) at row y + 1, column
// x + 1, and its border stays zero. The stages are written over these shapes, so
// they run at the engine's sizes and, in the tests, at small ones. Internal to the
// zo_conv_* engine files.
#pragma once

#include <cstddef>

#include "render/zo_conv_layer.h"

namespace zo::conv {

struct Image {
  int H, W, C;  // pixels and channels per pixel (the pixel pitch)
  bool border;

  constexpr int stride() const { return (W + (border ? 2 : 0)) * C; }  // elements per stored row
  constexpr size_t elements() const {
    return static_cast<size_t>(H + (border ? 2 : 0)) * static_cast<size_t>(stride());
  }
  // Element of interior pixel (y, x).
  constexpr size_t at(int y, int x) const {
    const int b = border ? 1 : 0;
    return static_cast<size_t>(y + b) * static_cast<size_t>(stride()) + static_cast<size_t>(x + b) * C;
  }
};

// Phase A's input: 64 pooled feature channels, 21 heat maps, 3 zero channels.
inline constexpr int kPooledChannels = 64;
inline constexpr int kKeypoints = 21;
inline constexpr int kKpFloats = 3 * kKeypoints;  // x, y, z of each
inline constexpr int kPreInChannels = 88;

// Channels per pixel of each phase-A layer's output (its CoutPad).
struct PhaseAWidths {
  int pre, e0, e1, e2, d1, d0, ref, maskocc;
};

// Phase A's images for pooled features of side x side pixels: the encoder halves the
// side twice, the decoder doubles it back, and ref and maskocc work at twice the side.
struct PhaseAImages {
  Image preIn, preOut, e0Out, e1In, e1Out, e2In, e2Out, d1In, d1Out, d0In, d0Out, refIn, refOut, maskOccOut;
};

constexpr PhaseAImages phaseAImages(int side, const PhaseAWidths& w) {
  const int half = side / 2, quarter = side / 4, twice = 2 * side;
  return {
      {side, side, kPreInChannels, false},  // preIn
      {side, side, w.pre, true},            // preOut
      {side, side, w.e0, false},            // e0Out
      {half, half, w.e0, true},             // e1In: 2 x 2 average of e0Out
      {half, half, w.e1, false},            // e1Out
      {quarter, quarter, w.e1, true},       // e2In: 2 x 2 average of e1Out
      {quarter, quarter, w.e2, false},      // e2Out
      {half, half, w.e2 + w.e1, true},      // d1In: e2Out repeated 2 x 2, e1Out
      {half, half, w.d1, false},            // d1Out
      {side, side, w.d1 + w.e0, true},      // d0In: d1Out repeated 2 x 2, e0Out
      {side, side, w.d0, false},            // d0Out
      {twice, twice, w.d0, true},           // refIn: bilinear 2x upsampling of d0Out
      {twice, twice, w.ref, true},          // refOut
      {twice, twice, w.maskocc, false},     // maskOccOut, floats: 22 mask logits, the occlusion logit, padding
  };
}

// The full-resolution stage of a crop x crop item: the occlusion map and warp grid of
// low x low pixels, the basis image and the correction branch at half the crop, and
// the tile window of tileRows x tileCols pixels from (tileRow0, tileCol0).
struct FullResShape {
  int crop, low;
  int tileRow0, tileCol0, tileRows, tileCols;
  // Channels per pixel of the correction and tile layers' outputs.
  int corr0, corr1, corr2, tile0, tile1, tile3;

  constexpr int basisSide() const { return crop / 2; }
  constexpr size_t plane() const { return static_cast<size_t>(crop) * static_cast<size_t>(crop); }
  constexpr Image corrIn() const { return {crop / 2, crop / 2, 8, true}; }  // means of warped and occlusion, basis, 0
  constexpr Image corrA() const { return {crop / 2, crop / 2, corr0, true}; }
  constexpr Image corrB() const { return {crop / 2, crop / 2, corr1, true}; }
  constexpr Image corrOut() const { return {crop / 2, crop / 2, corr2, false}; }
  constexpr Image tileIn() const { return {tileRows, tileCols, 8, true}; }  // refined, warped, occlusion, 0
  constexpr Image tileA() const { return {tileRows, tileCols, tile0, true}; }  // tile0's output, then tile2's
  constexpr Image tileB() const { return {tileRows, tileCols, tile1, true}; }
  constexpr Image tileOut() const { return {tileRows, tileCols, tile3, false}; }
};

// The engine's shapes.
inline constexpr PhaseAImages kPhaseA = phaseAImages(32, {96, 96, 144, 192, 144, 96, 48, 24});
inline constexpr FullResShape kFullRes = {512, 64, 224, 144, 256, 208, 24, 24, 16, 32, 32, 8};

inline constexpr Image kPreIn = kPhaseA.preIn;
inline constexpr Image kPreOut = kPhaseA.preOut;
inline constexpr Image kE0Out = kPhaseA.e0Out;
inline constexpr Image kE1In = kPhaseA.e1In;
inline constexpr Image kE1Out = kPhaseA.e1Out;
inline constexpr Image kE2In = kPhaseA.e2In;
inline constexpr Image kE2Out = kPhaseA.e2Out;
inline constexpr Image kD1In = kPhaseA.d1In;
inline constexpr Image kD1Out = kPhaseA.d1Out;
inline constexpr Image kD0In = kPhaseA.d0In;
inline constexpr Image kD0Out = kPhaseA.d0Out;
inline constexpr Image kRefIn = kPhaseA.refIn;
inline constexpr Image kRefOut = kPhaseA.refOut;
inline constexpr Image kMaskOccOut = kPhaseA.maskOccOut;

inline constexpr int kCrop = kFullRes.crop;
inline constexpr size_t kCropPlane = kFullRes.plane();
inline constexpr size_t kCropFloats = 3 * kCropPlane;  // one output item
inline constexpr int kTileRow0 = kFullRes.tileRow0, kTileCol0 = kFullRes.tileCol0;
inline constexpr int kTileRows = kFullRes.tileRows, kTileCols = kFullRes.tileCols;
inline constexpr Image kCorrIn = kFullRes.corrIn();
inline constexpr Image kCorrA = kFullRes.corrA();
inline constexpr Image kCorrB = kFullRes.corrB();
inline constexpr Image kCorrOut = kFullRes.corrOut();
inline constexpr Image kTileIn = kFullRes.tileIn();
inline constexpr Image kTileA = kFullRes.tileA();
inline constexpr Image kTileB = kFullRes.tileB();
inline constexpr Image kTileOut = kFullRes.tileOut();

// A layer over two scratch images: the input read from its first element (the
// top-left border pixel, or the pixel itself for an unbordered input of a 1 x 1
// layer), the output written from its interior origin.
inline void convImage(const ConvLayer& L, const half* in, const Image& inGeom, half* out, const Image& outGeom) {
  runConv(L, in, inGeom.stride(), out + outGeom.at(0, 0), nullptr, outGeom.stride());
}

}  // namespace zo::conv
