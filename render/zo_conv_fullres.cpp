// Engine::fullResolution: one item's 512 x 512 crop. The occlusion map and the warp
// grid upsampled from 64 x 64, the warp prior sampled through the grid, the basis
// image upsampled from 256 x 256 and added to the occluded warp, a correction branch
// at quarter resolution added back by depth-to-space, and a tile branch over the
// fixed 256 x 208 window blended in through the feather mask. Interpolation is
// float with one rounding to half per stored value; whole rows are converted at
// once by the dispatched half kernels.
#include <array>

#include "compute/zo_half.h"
#include "render/zo_conv_engine.h"
#include "render/zo_conv_images.h"
#include "render/zo_conv_warp.h"
#include "zo/zo_simd.hpp"

namespace zo::conv {

namespace {

constexpr int kLow = 64;  // side of the occlusion map and the warp grid
constexpr int kBasisSide = 256;
constexpr size_t kBasisPlane = static_cast<size_t>(kBasisSide) * kBasisSide;

using Row = std::array<float, kCrop>;

float lerp(float a, float b, float t) { return (b - a) * t + a; }

// Row r of a source image (element (r, c) at src[(r * width + c) * step]) resampled
// horizontally to 512 columns through the column table.
void horizontal(const float* src, int width, int step, int r, const LinTab& cols, float* out) {
  const float* line = src + static_cast<size_t>(r) * static_cast<size_t>(width) * static_cast<size_t>(step);
  for (int X = 0; X < kCrop; ++X) {
    const size_t x = static_cast<size_t>(X);
    out[X] = lerp(line[static_cast<size_t>(cols.first[x]) * step], line[static_cast<size_t>(cols.second[x]) * step],
                  cols.weight[x]);
  }
}

// Row Y of the bilinear resampling of a source image to 512 x 512: the two
// horizontal interpolations first (upper row, then lower), then the vertical one.
void bilinearRow(const float* src, int width, int step, int Y, const LinTab& tab, float* out) {
  Row upper, lower;
  const size_t y = static_cast<size_t>(Y);
  horizontal(src, width, step, tab.first[y], tab, upper.data());
  horizontal(src, width, step, tab.second[y], tab, lower.data());
  for (int X = 0; X < kCrop; ++X)
    out[X] = lerp(upper[static_cast<size_t>(X)], lower[static_cast<size_t>(X)], tab.weight[y]);
}

// Step 1, row Y: the occlusion map upsampled.
void occlusionRow(const Engine& e, Scratch& s, const float* occMap, int Y) {
  Row occ;
  bilinearRow(occMap, kLow, 1, Y, e.lin64to512, occ.data());
  zo::simd::f32ToF16(occ.data(), s.occ512.data() + static_cast<size_t>(Y) * kCrop, kCrop);
}

// Step 2, row Y: the prior sampled through the upsampled warp grid.
void warpRow(const Engine& e, Scratch& s, const half* P, const float* grid, int Y) {
  Row gx, gy, warped[3];
  bilinearRow(grid, kLow, 2, Y, e.lin64to512, gx.data());
  bilinearRow(grid + 1, kLow, 2, Y, e.lin64to512, gy.data());
  for (int X = 0; X < kCrop; ++X) {
    const size_t x = static_cast<size_t>(X);
    const Tap tx = warpTap(gx[x]), ty = warpTap(gy[x]);
    for (int c = 0; c < 3; ++c) {
      const half* r0 = P + static_cast<size_t>(c) * kCropPlane + static_cast<size_t>(ty.index) * kCrop + tx.index;
      const half* r1 = r0 + kCrop;
      const float top = lerp(zo::half::toFloat(r0[0]), zo::half::toFloat(r0[1]), tx.weight);
      const float bottom = lerp(zo::half::toFloat(r1[0]), zo::half::toFloat(r1[1]), tx.weight);
      warped[c][x] = lerp(top, bottom, ty.weight);
    }
  }
  for (int c = 0; c < 3; ++c)
    zo::simd::f32ToF16(warped[c].data(),
                       s.warped.data() + static_cast<size_t>(c) * kCropPlane + static_cast<size_t>(Y) * kCrop, kCrop);
}

// Step 3, row Y: the basis image upsampled plus the warped prior times the
// occlusion, both as stored in half.
void refinedRow(const Engine& e, Scratch& s, const half* basisImg, int Y) {
  const LinTab& tab = e.lin256to512;
  const size_t y = static_cast<size_t>(Y), rowAt = y * kCrop;
  Row occ, warped, upper, lower, result;
  std::array<float, kBasisSide> basisRow;
  zo::simd::f16ToF32(s.occ512.data() + rowAt, occ.data(), kCrop);
  for (int c = 0; c < 3; ++c) {
    const size_t plane = static_cast<size_t>(c) * kCropPlane;
    zo::simd::f16ToF32(s.warped.data() + plane + rowAt, warped.data(), kCrop);
    const half* basis = basisImg + static_cast<size_t>(c) * kBasisPlane;
    const auto basisLine = [&](int row, Row& line) {
      zo::simd::f16ToF32(basis + static_cast<size_t>(row) * kBasisSide, basisRow.data(), kBasisSide);
      horizontal(basisRow.data(), kBasisSide, 1, 0, tab, line.data());
    };
    basisLine(tab.first[y], upper);
    basisLine(tab.second[y], lower);
    for (size_t x = 0; x < kCrop; ++x) result[x] = lerp(upper[x], lower[x], tab.weight[y]) + warped[x] * occ[x];
    zo::simd::f32ToF16(result.data(), s.refined.data() + plane + rowAt, kCrop);
  }
}

// Step 4: the correction branch's input at 256 x 256.
void correctionInput(Scratch& s, const half* basisImg) {
  constexpr int kSide = kCorrIn.W;
  Row upper, lower;
  std::array<float, kSide> mean;
  std::array<half, kSide> meanHalf;
  const half* planes[4] = {s.warped.data(), s.warped.data() + kCropPlane, s.warped.data() + 2 * kCropPlane,
                           s.occ512.data()};
  for (int y = 0; y < kSide; ++y) {
    for (int c = 0; c < 4; ++c) {
      zo::simd::f16ToF32(planes[c] + static_cast<size_t>(2 * y) * kCrop, upper.data(), kCrop);
      zo::simd::f16ToF32(planes[c] + static_cast<size_t>(2 * y + 1) * kCrop, lower.data(), kCrop);
      for (int x = 0; x < kSide; ++x) {
        const size_t l = static_cast<size_t>(2 * x);
        mean[static_cast<size_t>(x)] = (((upper[l] + upper[l + 1]) + lower[l]) + lower[l + 1]) * 0.25f;
      }
      zo::simd::f32ToF16(mean.data(), meanHalf.data(), kSide);
      for (int x = 0; x < kSide; ++x)
        s.corrIn[kCorrIn.at(y, x) + static_cast<size_t>(c)] = meanHalf[static_cast<size_t>(x)];
    }
    for (int c = 0; c < 3; ++c) {
      const half* row = basisImg + static_cast<size_t>(c) * kBasisPlane + static_cast<size_t>(y) * kBasisSide;
      for (int x = 0; x < kSide; ++x) s.corrIn[kCorrIn.at(y, x) + 4 + static_cast<size_t>(c)] = row[x];
    }
  }
}

// Step 6: corrOut channel 4c + 2dy + dx of pixel (y, x) added in half to refined
// plane c at (2y + dy, 2x + dx).
void depthToSpace(Scratch& s) {
  Row line;
  for (int c = 0; c < 3; ++c)
    for (int Y = 0; Y < kCrop; ++Y) {
      half* row = s.refined.data() + static_cast<size_t>(c) * kCropPlane + static_cast<size_t>(Y) * kCrop;
      zo::simd::f16ToF32(row, line.data(), kCrop);
      const int y = Y / 2, dy = Y % 2;
      for (int X = 0; X < kCrop; ++X) {
        const half add = s.corrOut[kCorrOut.at(y, X / 2) + static_cast<size_t>(4 * c + 2 * dy + X % 2)];
        // The float sum of two halves, rounded to half, is the half sum.
        line[static_cast<size_t>(X)] = line[static_cast<size_t>(X)] + zo::half::toFloat(add);
      }
      zo::simd::f32ToF16(line.data(), row, kCrop);
    }
}

// Step 7: refined, warped and occlusion over the tile window.
void tileInput(Scratch& s) {
  const half* planes[7] = {s.refined.data(), s.refined.data() + kCropPlane, s.refined.data() + 2 * kCropPlane,
                           s.warped.data(),  s.warped.data() + kCropPlane,  s.warped.data() + 2 * kCropPlane,
                           s.occ512.data()};
  for (int r = 0; r < kTileRows; ++r) {
    const size_t rowAt = static_cast<size_t>(kTileRow0 + r) * kCrop + kTileCol0;
    for (int q = 0; q < kTileCols; ++q) {
      half* pixel = s.tileIn.data() + kTileIn.at(r, q);
      for (int c = 0; c < 7; ++c) pixel[c] = planes[c][rowAt + static_cast<size_t>(q)];
    }
  }
}

// Steps 9 and 10: the refined crop widened, plus tile3's output times the feather
// over the window; not clamped.
void output(const Scratch& s, const float* feather, float* out) {
  zo::simd::f16ToF32(s.refined.data(), out, kCropFloats);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < kTileRows; ++r) {
      float* row = out + static_cast<size_t>(c) * kCropPlane + static_cast<size_t>(kTileRow0 + r) * kCrop + kTileCol0;
      const float* f = feather + static_cast<size_t>(r) * kTileCols;
      for (int q = 0; q < kTileCols; ++q)
        row[q] = row[q] + zo::half::toFloat(s.tileOut[kTileOut.at(r, q) + static_cast<size_t>(c)]) * f[q];
    }
}

// Planar floats of channels 0 .. C - 1 of an NHWC image's interior.
void dumpPlanar(const Engine& e, const char* name, const std::vector<half>& data, const Image& g, int C) {
  e.dumpNHWC(name, data.data() + g.at(0, 0), g.stride(), g.H, g.W, g.C, C);
}

void dumpHalves(const Engine& e, const char* name, const half* data, size_t count) {
  std::vector<float> values(count);
  zo::simd::f16ToF32(data, values.data(), count);
  e.dumpRaw(name, values.data(), count);
}

}  // namespace

void Engine::fullResolution(Scratch& s, const half* P, float* out, int item) {
  const size_t i = static_cast<size_t>(item);
  const float* occMap = occMaps.data() + i * kLow * kLow;
  const float* grid = warpGrids.data() + i * 2 * kLow * kLow;
  const half* basisImg = basisImages.data() + i * kBasisCols;

  for (int Y = 0; Y < kCrop; ++Y) {
    occlusionRow(*this, s, occMap, Y);
    warpRow(*this, s, P, grid, Y);
    refinedRow(*this, s, basisImg, Y);
  }
  correctionInput(s, basisImg);
  convImage(corr0, s.corrIn.data(), kCorrIn, s.corrA.data(), kCorrA);
  convImage(corr1, s.corrA.data(), kCorrA, s.corrB.data(), kCorrB);
  convImage(corr2, s.corrB.data(), kCorrB, s.corrOut.data(), kCorrOut);
  depthToSpace(s);
  tileInput(s);
  convImage(tile0, s.tileIn.data(), kTileIn, s.tileA.data(), kTileA);
  convImage(tile1, s.tileA.data(), kTileA, s.tileB.data(), kTileB);
  convImage(tile2, s.tileB.data(), kTileB, s.tileA.data(), kTileA);  // tile0's output is consumed
  convImage(tile3, s.tileA.data(), kTileA, s.tileOut.data(), kTileOut);
  output(s, feather.data(), out);

  if (dumpDir.empty() || item != 0) return;
  dumpHalves(*this, "basisimg", basisImg, kBasisCols);
  dumpHalves(*this, "occ512", s.occ512.data(), kCropPlane);
  dumpHalves(*this, "warped", s.warped.data(), kCropFloats);
  dumpPlanar(*this, "corr0_relu", s.corrA, kCorrA, kCorrA.C);
  dumpPlanar(*this, "corr1_relu", s.corrB, kCorrB, kCorrB.C);
  dumpPlanar(*this, "corr2_conv", s.corrOut, kCorrOut, 12);
  dumpHalves(*this, "refined", s.refined.data(), kCropFloats);
  dumpPlanar(*this, "tile2_relu", s.tileA, kTileA, kTileA.C);
  dumpPlanar(*this, "tile3_conv", s.tileOut, kTileOut, 3);
  dumpRaw("rgb", out, kCropFloats);
}

}  // namespace zo::conv
