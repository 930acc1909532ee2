// WarpDirector's arithmetic: bilinear sampling of the 3-channel source plus a
// second-difference correction. Pass 1 derives four planes per source pixel, pass 2
// gathers them; the one-pass form derives the same planes at each tap instead.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "graph/gridsample_ref.h"
#include "zo/zo_warp.hpp"

namespace zo {

namespace {

constexpr int kWarpChannels = 3;
constexpr int kPlanesPerChannel = 4;                            // P, Dxx, Dyy, Dxxyy
constexpr int kPlaneFloats = kWarpChannels * kPlanesPerChannel;  // 12 per pixel

// P, Dxx, Dyy, Dxxyy of one channel at (y, x), neighbours clamped to the image.
inline void planesAt(const float* s, int W, int H, int y, int x, float* out) {
  const int xl = std::max(x - 1, 0), xr = std::min(x + 1, W - 1);
  const int yu = std::max(y - 1, 0), yd = std::min(y + 1, H - 1);
  const auto at = [&](int yy, int xx) { return s[static_cast<size_t>(yy) * W + xx]; };
  const float c0 = at(y, x), l = at(y, xl), r = at(y, xr), u = at(yu, x), d = at(yd, x);
  const float dyy = (u - 2.0f * c0) + d;
  const float vl = (at(yu, xl) - 2.0f * l) + at(yd, xl);
  const float vr = (at(yu, xr) - 2.0f * r) + at(yd, xr);
  out[0] = c0;
  out[1] = (l - 2.0f * c0) + r;
  out[2] = dyy;
  out[3] = (vl - 2.0f * dyy) + vr;
}

// Where one output pixel gathers and how much it corrects.
struct WarpTap {
  int x0, x1, y0, y1;
  float w00, w01, w10, w11;
  float a, b;
};

inline WarpTap warpTap(const float* grid, int W, int H, int y, int x) {
  const size_t pixel = static_cast<size_t>(y) * W + x;
  const float gx = grid[pixel * 2 + 0], gy = grid[pixel * 2 + 1];
  // Far, infinite and NaN positions are brought to +-2^24 first (no finite result
  // changes: there the fraction is 0 and the gather sits on the edge either way).
  const float sx = clampFarCoord(((gx + 1.0f) * static_cast<float>(W) - 1.0f) * 0.5f);
  const float sy = clampFarCoord(((gy + 1.0f) * static_cast<float>(H) - 1.0f) * 0.5f);
  const float cx = std::min(std::max(sx, 0.0f), static_cast<float>(W - 1));
  const float cy = std::min(std::max(sy, 0.0f), static_cast<float>(H - 1));
  WarpTap t;
  t.x0 = static_cast<int>(std::floor(cx));
  t.y0 = static_cast<int>(std::floor(cy));
  const float ax = cx - static_cast<float>(t.x0), ay = cy - static_cast<float>(t.y0);
  t.x1 = t.x0 < W - 1 ? t.x0 + 1 : W - 1;
  t.y1 = t.y0 < H - 1 ? t.y0 + 1 : H - 1;
  t.w00 = (1.0f - ax) * (1.0f - ay);
  t.w01 = ax * (1.0f - ay);
  t.w10 = (1.0f - ax) * ay;
  t.w11 = ax * ay;
  // The correction keeps the fraction of the unclamped position.
  const float fx = sx - std::floor(sx), fy = sy - std::floor(sy);
  t.a = ((1.0f - fx) * fx) * 0.5f;
  t.b = ((1.0f - fy) * fy) * 0.5f;
  return t;
}

// Bilinear blend of the 12 values at the four taps, then the correction per channel.
inline void warpFinish(const WarpTap& t, const float* q00, const float* q01, const float* q10,
                       const float* q11, float* out, size_t plane, size_t pixel) {
  for (int c = 0; c < kWarpChannels; ++c) {
    float g[kPlanesPerChannel];
    for (int k = 0; k < kPlanesPerChannel; ++k) {
      const int i = c * kPlanesPerChannel + k;
      g[k] = ((t.w00 * q00[i] + t.w01 * q01[i]) + t.w10 * q10[i]) + t.w11 * q11[i];
    }
    out[c * plane + pixel] = (t.a * t.b) * g[3] + ((g[0] - t.a * g[1]) - t.b * g[2]);
  }
}

inline void clampRows(int H, int& row0, int& row1) {
  row0 = std::max(row0, 0);
  row1 = std::min(row1, H);
}

}  // namespace

void warpDirectorPlanesBand(const float* src, float* planes, int W, int H, int row0, int row1) {
  if (W < 1) return;
  clampRows(H, row0, row1);
  const size_t plane = static_cast<size_t>(H) * W;
  for (int y = row0; y < row1; ++y)
    for (int x = 0; x < W; ++x) {
      float* p = planes + (static_cast<size_t>(y) * W + x) * kPlaneFloats;
      for (int c = 0; c < kWarpChannels; ++c) planesAt(src + c * plane, W, H, y, x, p + c * kPlanesPerChannel);
    }
}

void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int row0,
                            int row1) {
  if (W < 1) return;
  clampRows(H, row0, row1);
  const size_t plane = static_cast<size_t>(H) * W;
  const auto at = [&](int y, int x) { return planes + (static_cast<size_t>(y) * W + x) * kPlaneFloats; };
  for (int y = row0; y < row1; ++y)
    for (int x = 0; x < W; ++x) {
      const WarpTap t = warpTap(grid, W, H, y, x);
      warpFinish(t, at(t.y0, t.x0), at(t.y0, t.x1), at(t.y1, t.x0), at(t.y1, t.x1), out, plane,
                 static_cast<size_t>(y) * W + x);
    }
}

void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int row0, int row1) {
  if (W < 1) return;
  clampRows(H, row0, row1);
  const size_t plane = static_cast<size_t>(H) * W;
  const auto derive = [&](int y, int x, float* q) {
    for (int c = 0; c < kWarpChannels; ++c) planesAt(src + c * plane, W, H, y, x, q + c * kPlanesPerChannel);
  };
  for (int y = row0; y < row1; ++y)
    for (int x = 0; x < W; ++x) {
      const WarpTap t = warpTap(grid, W, H, y, x);
      float q00[kPlaneFloats], q01[kPlaneFloats], q10[kPlaneFloats], q11[kPlaneFloats];
      derive(t.y0, t.x0, q00);
      derive(t.y0, t.x1, q01);
      derive(t.y1, t.x0, q10);
      derive(t.y1, t.x1, q11);
      warpFinish(t, q00, q01, q10, q11, out, plane, static_cast<size_t>(y) * W + x);
    }
}

void warpDirector(const float* src, const float* grid, float* out, int W, int H) {
  warpDirectorBand(src, grid, out, W, H, 0, H);
}

const char* warpBody() { return "scalar"; }

}  // namespace zo
