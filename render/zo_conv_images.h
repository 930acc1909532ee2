// The geometry of the native engine's activation images in its scratch records:
// NHWC, the channels of a pixel adjacent; a bordered image of H x W pixels is stored
// as H + 2 rows of W + 2 pixels with its interior pixel (y, x) at row y + 1, column
// x + 1, and its border stays zero. Internal to the zo_conv_* engine files.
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

// Phase A.
inline constexpr Image kPreIn{32, 32, 88, false};  // pooled features, heat maps, 3 zero channels
inline constexpr Image kPreOut{32, 32, 96, true};
inline constexpr Image kE0Out{32, 32, 96, false};
inline constexpr Image kE1In{16, 16, 96, true};
inline constexpr Image kE1Out{16, 16, 144, false};
inline constexpr Image kE2In{8, 8, 144, true};
inline constexpr Image kE2Out{8, 8, 192, false};
inline constexpr Image kD1In{16, 16, 336, true};
inline constexpr Image kD1Out{16, 16, 144, false};
inline constexpr Image kD0In{32, 32, 240, true};
inline constexpr Image kD0Out{32, 32, 96, false};
inline constexpr Image kRefIn{64, 64, 96, true};
inline constexpr Image kRefOut{64, 64, 48, true};
inline constexpr Image kMaskOccOut{64, 64, 24, false};  // floats: 22 mask logits, the occlusion logit, padding

// The full-resolution stage: the crop, its quarter-resolution correction branch and
// the 256 x 208 tile window at rows 224.., columns 144...
inline constexpr int kCrop = 512;
inline constexpr size_t kCropPlane = static_cast<size_t>(kCrop) * kCrop;
inline constexpr size_t kCropFloats = 3 * kCropPlane;  // one output item
inline constexpr int kTileRow0 = 224, kTileCol0 = 144, kTileRows = 256, kTileCols = 208;
inline constexpr Image kCorrIn{256, 256, 8, true};  // 2 x 2 means of warped and occlusion, basis image, 0
inline constexpr Image kCorrA{256, 256, 24, true};
inline constexpr Image kCorrB{256, 256, 24, true};
inline constexpr Image kCorrOut{256, 256, 16, false};
inline constexpr Image kTileIn{kTileRows, kTileCols, 8, true};  // refined, warped, occlusion, 0
inline constexpr Image kTileA{kTileRows, kTileCols, 32, true};
inline constexpr Image kTileB{kTileRows, kTileCols, 32, true};
inline constexpr Image kTileOut{kTileRows, kTileCols, 8, false};

// A layer over two scratch images: the input read from its first element (the
// top-left border pixel, or the pixel itself for an unbordered input of a 1 x 1
// layer), the output written from its interior origin.
inline void convImage(const ConvLayer& L, const half* in, const Image& inGeom, half* out, const Image& outGeom) {
  runConv(L, in, inGeom.stride(), out + outGeom.at(0, 0), nullptr, outGeom.stride());
}

}  // namespace zo::conv
