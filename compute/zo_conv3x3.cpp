// 3x3 convolution (stride 1, zero padding 1, bias) over a range of output planes,
// once per Highway target. The image is copied once per call (and per further
// image) into a padded per-thread buffer so that whole vectors can be read from any
// row; four output channels share each input load where four remain. Every output
// sums its taps in the order kernel row, kernel column, input channel, products
// and sums rounded to binary32 apart (no fused multiply-add), so tiling, target
// and the split of the range change no bit. Taps outside the image are skipped:
// the lanes of the two border pixels are masked, not multiplied by zero. A NaN is
// stored as the quiet NaN.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/zo_conv3x3.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "compute/zo_simd_internal.h"
#include "zo/zo_simd.hpp"

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using DF = hn::ScalableTag<float>;
using V = hn::Vec<DF>;
using M = hn::Mask<DF>;

// The padded image: C planes of H rows of wp floats, image column x at pad column
// x + 1, zeros around it.
struct Padded {
  const float* data;
  size_t wp;
  size_t plane;  // H * wp
  int C, H, W;
};

// Single-channel tiles are 4 vectors wide, four-channel tiles 2 vectors per channel.
constexpr size_t kSingleVectors = 4;
constexpr size_t kGroupVectors = 2;

HWY_INLINE V MulAcc(V acc, V in, V w) { return hn::Add(acc, hn::Mul(in, w)); }
HWY_INLINE V MulAccKeep(M keep, V acc, V in, V w) { return hn::IfThenElse(keep, MulAcc(acc, in, w), acc); }

// Where a tile needs masking at one kernel column: the lane of pixel 0 at kx = 0
// in the first tile, the lane of pixel W - 1 at kx = 2 in the last tile.
struct TileBorder {
  bool first;        // the tile starts at pixel 0
  bool last;         // the tile holds pixel W - 1
  size_t lastVec;    // vector of the tile that holds pixel W - 1
  size_t lastLane;   // its lane

  TileBorder(size_t x0, size_t tile, size_t W, size_t L)
      : first(x0 == 0), last(x0 + tile >= W), lastVec((W - 1 - x0) / L), lastLane((W - 1 - x0) % L) {}

  bool masks(int kx) const { return (first && kx == 0) || (last && kx == 2); }

  // Lanes of vector j that take the taps of column kx.
  M keep(DF d, size_t j, int kx) const {
    const hn::RebindToSigned<DF> di;
    const auto lane = hn::Iota(di, 0);
    auto keepBits = hn::Eq(lane, lane);  // all lanes
    if (first && kx == 0 && j == 0) keepBits = hn::And(keepBits, hn::Ne(lane, hn::Zero(di)));
    if (last && kx == 2 && j == lastVec) {
      keepBits = hn::And(keepBits, hn::Ne(lane, hn::Set(di, static_cast<int32_t>(lastLane))));
    }
    return hn::RebindMask(d, keepBits);
  }
};

// Stores the first count pixels of v (bias added) at dst.
HWY_INLINE void StorePixels(DF d, V v, float* dst, size_t count) {
  if (count >= hn::Lanes(d)) {
    hn::StoreU(v, d, dst);
    return;
  }
  HWY_ALIGN float lanes[hn::MaxLanes(DF())];
  hn::Store(v, d, lanes);
  std::memcpy(dst, lanes, count * sizeof(float));
}

// A NaN is stored as the quiet NaN: which of two NaNs a sum keeps depends on the
// operand order the compiler picked for the target.
HWY_INLINE void StoreTileVector(DF d, V acc, float bias, float* row, size_t x, size_t W) {
  if (x >= W) return;
  const V v = hn::Add(acc, hn::Set(d, bias));
  StorePixels(d, hn::IfThenElse(hn::IsNaN(v), hn::Set(d, std::numeric_limits<float>::quiet_NaN()), v), row + x,
              W - x);
}

// One output channel: w points at its C x 3 x 3 weights.
void ConvOne(DF d, const Padded& p, const float* w, float bias, float* out) {
  const size_t L = hn::Lanes(d);
  const size_t tile = kSingleVectors * L;
  const size_t W = static_cast<size_t>(p.W);
  for (int y = 0; y < p.H; ++y) {
    float* row = out + static_cast<size_t>(y) * W;
    for (size_t x0 = 0; x0 < W; x0 += tile) {
      const TileBorder border(x0, tile, W, L);
      V a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
      for (int ky = 0; ky < 3; ++ky) {
        const int r = y + ky - 1;
        if (r < 0 || r >= p.H) continue;
        for (int kx = 0; kx < 3; ++kx) {
          const float* src = p.data + static_cast<size_t>(r) * p.wp + x0 + static_cast<size_t>(kx);
          const float* wk = w + ky * 3 + kx;
          if (!border.masks(kx)) {
            for (int ci = 0; ci < p.C; ++ci, src += p.plane) {
              const V k = hn::Set(d, wk[ci * 9]);
              a0 = MulAcc(a0, hn::LoadU(d, src), k);
              a1 = MulAcc(a1, hn::LoadU(d, src + L), k);
              a2 = MulAcc(a2, hn::LoadU(d, src + 2 * L), k);
              a3 = MulAcc(a3, hn::LoadU(d, src + 3 * L), k);
            }
          } else {
            const M k0 = border.keep(d, 0, kx), k1 = border.keep(d, 1, kx);
            const M k2 = border.keep(d, 2, kx), k3 = border.keep(d, 3, kx);
            for (int ci = 0; ci < p.C; ++ci, src += p.plane) {
              const V k = hn::Set(d, wk[ci * 9]);
              a0 = MulAccKeep(k0, a0, hn::LoadU(d, src), k);
              a1 = MulAccKeep(k1, a1, hn::LoadU(d, src + L), k);
              a2 = MulAccKeep(k2, a2, hn::LoadU(d, src + 2 * L), k);
              a3 = MulAccKeep(k3, a3, hn::LoadU(d, src + 3 * L), k);
            }
          }
        }
      }
      StoreTileVector(d, a0, bias, row, x0, W);
      StoreTileVector(d, a1, bias, row, x0 + L, W);
      StoreTileVector(d, a2, bias, row, x0 + 2 * L, W);
      StoreTileVector(d, a3, bias, row, x0 + 3 * L, W);
    }
  }
}

// Four output channels: w points at the first one's weights, the others follow
// C x 9 floats apart; out at the first one's plane, the others follow a plane apart.
void ConvFour(DF d, const Padded& p, const float* w, const float* bias, float* out) {
  const size_t L = hn::Lanes(d);
  const size_t tile = kGroupVectors * L;
  const size_t W = static_cast<size_t>(p.W);
  const size_t planeOut = static_cast<size_t>(p.H) * W;
  const size_t ws = static_cast<size_t>(p.C) * 9;
  for (int y = 0; y < p.H; ++y) {
    const size_t rowOffset = static_cast<size_t>(y) * W;
    for (size_t x0 = 0; x0 < W; x0 += tile) {
      const TileBorder border(x0, tile, W, L);
      V a00 = hn::Zero(d), a01 = hn::Zero(d), a10 = hn::Zero(d), a11 = hn::Zero(d);
      V a20 = hn::Zero(d), a21 = hn::Zero(d), a30 = hn::Zero(d), a31 = hn::Zero(d);
      for (int ky = 0; ky < 3; ++ky) {
        const int r = y + ky - 1;
        if (r < 0 || r >= p.H) continue;
        for (int kx = 0; kx < 3; ++kx) {
          const float* src = p.data + static_cast<size_t>(r) * p.wp + x0 + static_cast<size_t>(kx);
          const float* wk = w + ky * 3 + kx;
          if (!border.masks(kx)) {
            for (int ci = 0; ci < p.C; ++ci, src += p.plane, wk += 9) {
              const V in0 = hn::LoadU(d, src), in1 = hn::LoadU(d, src + L);
              const V k0 = hn::Set(d, wk[0]), k1 = hn::Set(d, wk[ws]);
              const V k2 = hn::Set(d, wk[2 * ws]), k3 = hn::Set(d, wk[3 * ws]);
              a00 = MulAcc(a00, in0, k0);
              a01 = MulAcc(a01, in1, k0);
              a10 = MulAcc(a10, in0, k1);
              a11 = MulAcc(a11, in1, k1);
              a20 = MulAcc(a20, in0, k2);
              a21 = MulAcc(a21, in1, k2);
              a30 = MulAcc(a30, in0, k3);
              a31 = MulAcc(a31, in1, k3);
            }
          } else {
            const M m0 = border.keep(d, 0, kx), m1 = border.keep(d, 1, kx);
            for (int ci = 0; ci < p.C; ++ci, src += p.plane, wk += 9) {
              const V in0 = hn::LoadU(d, src), in1 = hn::LoadU(d, src + L);
              const V k0 = hn::Set(d, wk[0]), k1 = hn::Set(d, wk[ws]);
              const V k2 = hn::Set(d, wk[2 * ws]), k3 = hn::Set(d, wk[3 * ws]);
              a00 = MulAccKeep(m0, a00, in0, k0);
              a01 = MulAccKeep(m1, a01, in1, k0);
              a10 = MulAccKeep(m0, a10, in0, k1);
              a11 = MulAccKeep(m1, a11, in1, k1);
              a20 = MulAccKeep(m0, a20, in0, k2);
              a21 = MulAccKeep(m1, a21, in1, k2);
              a30 = MulAccKeep(m0, a30, in0, k3);
              a31 = MulAccKeep(m1, a31, in1, k3);
            }
          }
        }
      }
      float* row0 = out + rowOffset;
      StoreTileVector(d, a00, bias[0], row0, x0, W);
      StoreTileVector(d, a01, bias[0], row0, x0 + L, W);
      StoreTileVector(d, a10, bias[1], row0 + planeOut, x0, W);
      StoreTileVector(d, a11, bias[1], row0 + planeOut, x0 + L, W);
      StoreTileVector(d, a20, bias[2], row0 + 2 * planeOut, x0, W);
      StoreTileVector(d, a21, bias[2], row0 + 2 * planeOut, x0 + L, W);
      StoreTileVector(d, a30, bias[3], row0 + 3 * planeOut, x0, W);
      StoreTileVector(d, a31, bias[3], row0 + 3 * planeOut, x0 + L, W);
    }
  }
}

// Copies image n into the padded buffer (zeros around it).
void FillPad(std::vector<float>& pad, const float* image, int C, int H, int W, size_t wp) {
  const size_t rows = static_cast<size_t>(C) * static_cast<size_t>(H);
  pad.resize(rows * wp);
  std::fill(pad.begin(), pad.end(), 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    std::memcpy(pad.data() + r * wp + 1, image + r * static_cast<size_t>(W), static_cast<size_t>(W) * sizeof(float));
  }
}

}  // namespace

void Conv3x3Range(const float* in, int N, int C, int H, int W, const float* weight, const float* bias, int Cout,
                  float* out, int begin, int end) {
  (void)N;  // the caller's bound on end; not needed here
  if (begin >= end || Cout < 1 || C < 0) return;  // no planes, or no image to read
  const DF d;
  const size_t L = hn::Lanes(d);
  const size_t tile = kSingleVectors * L;
  const size_t width = W > 0 ? static_cast<size_t>(W) : 0;
  const size_t wp = (width + tile - 1) / tile * tile + 2;
  const size_t imagePlane = static_cast<size_t>(std::max(H, 0)) * width;
  const size_t imageSize = static_cast<size_t>(std::max(C, 0)) * imagePlane;
  std::vector<float>& pad = detail::conv3x3Pad();
  int padded = -1;  // image held in pad; none at the start of every call
  for (int idx = begin; idx < end;) {
    const int n = idx / Cout;
    const int co = idx % Cout;
    if (H < 1 || W < 1) {  // empty plane
      ++idx;
      continue;
    }
    if (n != padded) {
      FillPad(pad, in + static_cast<size_t>(n) * imageSize, C, H, W, wp);
      padded = n;
    }
    const Padded p{pad.data(), wp, static_cast<size_t>(H) * wp, C, H, W};
    const float* w = weight + static_cast<size_t>(co) * static_cast<size_t>(C) * 9;
    float* plane = out + static_cast<size_t>(idx) * imagePlane;
    if (Cout - co >= 4 && end - idx >= 4) {
      ConvFour(d, p, w, bias + co, plane);
      idx += 4;
    } else {
      ConvOne(d, p, w, bias[co], plane);
      idx += 1;
    }
  }
}

const char* Conv3x3FamilyTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

HWY_EXPORT(Conv3x3Range);
HWY_EXPORT(Conv3x3FamilyTarget);

void conv3x3Range(const float* in, int N, int C, int H, int W, const float* weight, const float* bias, int Cout,
                  float* out, int begin, int end) {
  HWY_DYNAMIC_DISPATCH(Conv3x3Range)(in, N, C, H, W, weight, bias, Cout, out, begin, end);
}

namespace detail {

const char* conv3x3FamilyTarget() { return HWY_DYNAMIC_DISPATCH(Conv3x3FamilyTarget)(); }

std::vector<float>& conv3x3Pad() {
  thread_local std::vector<float> pad;
  return pad;
}

}  // namespace detail
}  // namespace zo::simd
#endif  // HWY_ONCE
