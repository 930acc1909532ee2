// The full-resolution stage: one item's 512 x 512 crop. The occlusion map and the warp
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
#include "render/zo_conv_stages.h"
#include "render/zo_conv_warp.h"
#include "zo/zo_simd.hpp"

namespace zo::conv {

namespace {

constexpr int kMaxBasisSide = kCrop / 2;

using Row = std::array<float, kCrop>;  // rows of up to kCrop values; a shape uses its crop's

float lerp(float a, float b, float t) { return (b - a) * t + a; }

// Row r of a source image (element (r, c) at src[(r * width + c) * step]) resampled
// horizontally to n columns through the column table.
void horizontal(const float* src, int width, int step, int r, const LinTab& cols, int n, float* out) {
  const float* line = src + static_cast<size_t>(r) * static_cast<size_t>(width) * static_cast<size_t>(step);
  for (int X = 0; X < n; ++X) {
    const size_t x = static_cast<size_t>(X);
    out[X] = lerp(line[static_cast<size_t>(cols.first[x]) * step], line[static_cast<size_t>(cols.second[x]) * step],
                  cols.weight[x]);
  }
}

// Row Y of the bilinear resampling of a source image to n x n: the two horizontal
// interpolations first (upper row, then lower), then the vertical one.
void bilinearRow(const float* src, int width, int step, int Y, const LinTab& tab, int n, float* out) {
  Row upper, lower;
  const size_t y = static_cast<size_t>(Y);
  horizontal(src, width, step, tab.first[y], tab, n, upper.data());
  horizontal(src, width, step, tab.second[y], tab, n, lower.data());
  for (int X = 0; X < n; ++X) out[X] = lerp(upper[static_cast<size_t>(X)], lower[static_cast<size_t>(X)], tab.weight[y]);
}

// Step 1, row Y: the occlusion map upsampled.
void occlusionRow(const FullResNet& net, Scratch& s, const float* occMap, int Y) {
  const int n = net.shape.crop;
  Row occ;
  bilinearRow(occMap, net.shape.low, 1, Y, *net.lowUp, n, occ.data());
  zo::simd::f32ToF16(occ.data(), s.occ512.data() + static_cast<size_t>(Y) * n, static_cast<size_t>(n));
}

// Step 2, row Y: the prior sampled through the upsampled warp grid.
void warpRow(const FullResNet& net, Scratch& s, const half* P, const float* grid, int Y) {
  const int n = net.shape.crop;
  const size_t plane = net.shape.plane();
  Row gx, gy, warped[3];
  bilinearRow(grid, net.shape.low, 2, Y, *net.lowUp, n, gx.data());
  bilinearRow(grid + 1, net.shape.low, 2, Y, *net.lowUp, n, gy.data());
  for (int X = 0; X < n; ++X) {
    const size_t x = static_cast<size_t>(X);
    const Tap tx = warpTap(gx[x], n), ty = warpTap(gy[x], n);
    for (int c = 0; c < 3; ++c) {
      const half* r0 = P + static_cast<size_t>(c) * plane + static_cast<size_t>(ty.index) * n + tx.index;
      const half* r1 = r0 + n;
      const float top = lerp(zo::half::toFloat(r0[0]), zo::half::toFloat(r0[1]), tx.weight);
      const float bottom = lerp(zo::half::toFloat(r1[0]), zo::half::toFloat(r1[1]), tx.weight);
      warped[c][x] = lerp(top, bottom, ty.weight);
    }
  }
  for (int c = 0; c < 3; ++c)
    zo::simd::f32ToF16(warped[c].data(), s.warped.data() + static_cast<size_t>(c) * plane + static_cast<size_t>(Y) * n,
                       static_cast<size_t>(n));
}

// Step 3, row Y: the basis image upsampled plus the warped prior times the
// occlusion, both as stored in half.
void refinedRow(const FullResNet& net, Scratch& s, const half* basisImg, int Y) {
  const LinTab& tab = *net.basisUp;
  const int n = net.shape.crop, side = net.shape.basisSide();
  const size_t y = static_cast<size_t>(Y), rowAt = y * static_cast<size_t>(n);
  const size_t plane = net.shape.plane(), basisPlane = static_cast<size_t>(side) * side;
  Row occ, warped, upper, lower, result;
  std::array<float, kMaxBasisSide> basisRow;
  zo::simd::f16ToF32(s.occ512.data() + rowAt, occ.data(), static_cast<size_t>(n));
  for (int c = 0; c < 3; ++c) {
    const size_t planeAt = static_cast<size_t>(c) * plane;
    zo::simd::f16ToF32(s.warped.data() + planeAt + rowAt, warped.data(), static_cast<size_t>(n));
    const half* basis = basisImg + static_cast<size_t>(c) * basisPlane;
    const auto basisLine = [&](int row, Row& line) {
      zo::simd::f16ToF32(basis + static_cast<size_t>(row) * side, basisRow.data(), static_cast<size_t>(side));
      horizontal(basisRow.data(), side, 1, 0, tab, n, line.data());
    };
    basisLine(tab.first[y], upper);
    basisLine(tab.second[y], lower);
    for (size_t x = 0; x < static_cast<size_t>(n); ++x)
      result[x] = lerp(upper[x], lower[x], tab.weight[y]) + warped[x] * occ[x];
    zo::simd::f32ToF16(result.data(), s.refined.data() + planeAt + rowAt, static_cast<size_t>(n));
  }
}

// Step 4: the correction branch's input at half the crop.
void correctionInput(const FullResNet& net, Scratch& s, const half* basisImg) {
  const Image g = net.shape.corrIn();
  const int n = net.shape.crop, side = g.W;
  const size_t plane = net.shape.plane(), basisPlane = static_cast<size_t>(side) * side;
  Row upper, lower;
  std::array<float, kMaxBasisSide> mean;
  std::array<half, kMaxBasisSide> meanHalf;
  const half* planes[4] = {s.warped.data(), s.warped.data() + plane, s.warped.data() + 2 * plane, s.occ512.data()};
  for (int y = 0; y < g.H; ++y) {
    for (int c = 0; c < 4; ++c) {
      zo::simd::f16ToF32(planes[c] + static_cast<size_t>(2 * y) * n, upper.data(), static_cast<size_t>(n));
      zo::simd::f16ToF32(planes[c] + static_cast<size_t>(2 * y + 1) * n, lower.data(), static_cast<size_t>(n));
      for (int x = 0; x < side; ++x) {
        const size_t l = static_cast<size_t>(2 * x);
        mean[static_cast<size_t>(x)] = (((upper[l] + upper[l + 1]) + lower[l]) + lower[l + 1]) * 0.25f;
      }
      zo::simd::f32ToF16(mean.data(), meanHalf.data(), static_cast<size_t>(side));
      for (int x = 0; x < side; ++x) s.corrIn[g.at(y, x) + static_cast<size_t>(c)] = meanHalf[static_cast<size_t>(x)];
    }
    for (int c = 0; c < 3; ++c) {
      const half* row = basisImg + static_cast<size_t>(c) * basisPlane + static_cast<size_t>(y) * side;
      for (int x = 0; x < side; ++x) s.corrIn[g.at(y, x) + 4 + static_cast<size_t>(c)] = row[x];
    }
  }
}

// Step 6: corrOut channel 4c + 2dy + dx of pixel (y, x) added in half to refined
// plane c at (2y + dy, 2x + dx).
void depthToSpace(const FullResNet& net, Scratch& s) {
  const Image g = net.shape.corrOut();
  const int n = net.shape.crop;
  const size_t plane = net.shape.plane();
  Row line;
  for (int c = 0; c < 3; ++c)
    for (int Y = 0; Y < n; ++Y) {
      half* row = s.refined.data() + static_cast<size_t>(c) * plane + static_cast<size_t>(Y) * n;
      zo::simd::f16ToF32(row, line.data(), static_cast<size_t>(n));
      const int y = Y / 2, dy = Y % 2;
      for (int X = 0; X < n; ++X) {
        const half add = s.corrOut[g.at(y, X / 2) + static_cast<size_t>(4 * c + 2 * dy + X % 2)];
        // The float sum of two halves, rounded to half, is the half sum.
        line[static_cast<size_t>(X)] = line[static_cast<size_t>(X)] + zo::half::toFloat(add);
      }
      zo::simd::f32ToF16(line.data(), row, static_cast<size_t>(n));
    }
}

// Step 7: refined, warped and occlusion over the tile window.
void tileInput(const FullResNet& net, Scratch& s) {
  const FullResShape& f = net.shape;
  const Image g = f.tileIn();
  const size_t plane = f.plane();
  const half* planes[7] = {s.refined.data(), s.refined.data() + plane, s.refined.data() + 2 * plane,
                           s.warped.data(),  s.warped.data() + plane,  s.warped.data() + 2 * plane,
                           s.occ512.data()};
  for (int r = 0; r < g.H; ++r) {
    const size_t rowAt = static_cast<size_t>(f.tileRow0 + r) * f.crop + f.tileCol0;
    for (int q = 0; q < g.W; ++q) {
      half* pixel = s.tileIn.data() + g.at(r, q);
      for (int c = 0; c < 7; ++c) pixel[c] = planes[c][rowAt + static_cast<size_t>(q)];
    }
  }
}

// Steps 9 and 10: the refined crop widened, plus tile3's output times the feather
// over the window; not clamped.
void output(const FullResNet& net, const Scratch& s, float* out) {
  const FullResShape& f = net.shape;
  const Image g = f.tileOut();
  const size_t plane = f.plane();
  zo::simd::f16ToF32(s.refined.data(), out, 3 * plane);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < g.H; ++r) {
      float* row = out + static_cast<size_t>(c) * plane + static_cast<size_t>(f.tileRow0 + r) * f.crop + f.tileCol0;
      const float* feather = net.feather + static_cast<size_t>(r) * g.W;
      for (int q = 0; q < g.W; ++q)
        row[q] = row[q] + zo::half::toFloat(s.tileOut[g.at(r, q) + static_cast<size_t>(c)]) * feather[q];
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

void runFullResolution(const FullResNet& net, Scratch& s, const float* occMap, const float* grid,
                       const half* basisImage, const half* P, float* out) {
  const FullResShape& f = net.shape;
  for (int Y = 0; Y < f.crop; ++Y) {
    occlusionRow(net, s, occMap, Y);
    warpRow(net, s, P, grid, Y);
    refinedRow(net, s, basisImage, Y);
  }
  correctionInput(net, s, basisImage);
  convImage(*net.corr0, s.corrIn.data(), f.corrIn(), s.corrA.data(), f.corrA());
  convImage(*net.corr1, s.corrA.data(), f.corrA(), s.corrB.data(), f.corrB());
  convImage(*net.corr2, s.corrB.data(), f.corrB(), s.corrOut.data(), f.corrOut());
  depthToSpace(net, s);
  tileInput(net, s);
  convImage(*net.tile0, s.tileIn.data(), f.tileIn(), s.tileA.data(), f.tileA());
  convImage(*net.tile1, s.tileA.data(), f.tileA(), s.tileB.data(), f.tileB());
  convImage(*net.tile2, s.tileB.data(), f.tileB(), s.tileA.data(), f.tileA());  // tile0's output is consumed
  convImage(*net.tile3, s.tileA.data(), f.tileA(), s.tileOut.data(), f.tileOut());
  output(net, s, out);
}

FullResNet Engine::fullResNet() const {
  return FullResNet{&corr0, &corr1, &corr2, &tile0, &tile1, &tile2, &tile3, &lin64to512, &lin256to512,
                    feather.data(), kFullRes};
}

void Engine::fullResolution(Scratch& s, const half* P, float* out, int item) {
  constexpr int kLow = kFullRes.low;
  const size_t i = static_cast<size_t>(item);
  const half* basisImg = basisImages.data() + i * kBasisCols;
  runFullResolution(fullResNet(), s, occMaps.data() + i * kLow * kLow, warpGrids.data() + i * 2 * kLow * kLow,
                    basisImg, P, out);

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
