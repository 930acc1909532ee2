// GridSampleFast's band kernel, one build per instruction set. Taps and weights of
// a lane's pixels are computed once and applied to every channel by gathers; the
// arithmetic is the scalar form's, operation for operation, so every target gives
// the same bits. Row tails go through the scalar form.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "graph/gridsample_fast_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>

#include "graph/gridsample_ref.h"
#include "zo/zo_warp.hpp"

HWY_BEFORE_NAMESPACE();
namespace zo {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// NaN compares false and goes to the low edge. A function, not a lambda: sizeless
// (SVE) vectors cannot be captured, and have no operators either.
template <class V>
HWY_INLINE V ClampFar(V v, V lo, V hi) {
  return hn::Min(hn::IfThenElse(hn::Ge(v, lo), v, lo), hi);
}

void GridSampleBand(const float* HWY_RESTRICT x, const float* HWY_RESTRICT grid, float* HWY_RESTRICT out,
                    int C, int H, int W, int row0, int row1) {
  if (W < 1) return;
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  using VF = hn::Vec<decltype(df)>;
  using VI = hn::Vec<decltype(di)>;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);

  const VF one = hn::Set(df, 1.0f), half = hn::Set(df, 0.5f);
  const VF widthF = hn::Set(df, static_cast<float>(W)), heightF = hn::Set(df, static_cast<float>(H));
  const VF farLo = hn::Set(df, -kFarCoord), farHi = hn::Set(df, kFarCoord);
  const VI zero = hn::Zero(di), oneI = hn::Set(di, 1);
  const VI lastX = hn::Set(di, W - 1), lastY = hn::Set(di, H - 1), widthI = hn::Set(di, W);

  for (int y = std::max(row0, 0); y < std::min(row1, H); ++y) {
    const size_t rowStart = static_cast<size_t>(y) * W;
    int px = 0;
    for (; px + lanes <= W; px += lanes) {
      VF gx, gy;
      hn::LoadInterleaved2(df, grid + (rowStart + px) * 2, gx, gy);
      const VF fx = ClampFar(hn::Sub(hn::Mul(hn::Mul(hn::Add(gx, one), half), widthF), half), farLo, farHi);
      const VF fy = ClampFar(hn::Sub(hn::Mul(hn::Mul(hn::Add(gy, one), half), heightF), half), farLo, farHi);
      const VF flx = hn::Floor(fx), fly = hn::Floor(fy);
      const VI x0 = hn::ConvertTo(di, flx), y0 = hn::ConvertTo(di, fly);
      const VF ax = hn::Sub(fx, flx), ay = hn::Sub(fy, fly);
      const auto leftOf = hn::Lt(x0, zero), above = hn::Lt(y0, zero);
      const VI xa = hn::IfThenZeroElse(leftOf, hn::Min(x0, lastX));
      const VI xb = hn::IfThenZeroElse(leftOf, hn::Min(hn::Add(x0, oneI), lastX));
      const VI ya = hn::Mul(hn::IfThenZeroElse(above, hn::Min(y0, lastY)), widthI);
      const VI yb = hn::Mul(hn::IfThenZeroElse(above, hn::Min(hn::Add(y0, oneI), lastY)), widthI);
      const VF bx = hn::Sub(one, ax), by = hn::Sub(one, ay);
      const VF w00 = hn::Mul(bx, by), w01 = hn::Mul(ax, by);
      const VF w10 = hn::Mul(bx, ay), w11 = hn::Mul(ax, ay);
      const VI ia = hn::Add(ya, xa), ib = hn::Add(ya, xb);
      const VI ic = hn::Add(yb, xa), id = hn::Add(yb, xb);
      for (int c = 0; c < C; ++c) {
        const float* p = x + c * plane;
        VF acc = hn::Mul(w00, hn::GatherIndex(df, p, ia));
        acc = hn::Add(acc, hn::Mul(w01, hn::GatherIndex(df, p, ib)));
        acc = hn::Add(acc, hn::Mul(w10, hn::GatherIndex(df, p, ic)));
        acc = hn::Add(acc, hn::Mul(w11, hn::GatherIndex(df, p, id)));
        hn::StoreU(acc, df, out + c * plane + rowStart + px);
      }
    }
    ref::gridsampleFastRow(x, grid, out, C, H, W, y, px, W);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace zo
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo {

HWY_EXPORT(GridSampleBand);

void gridsample_fast_band(const float* x, const float* grid, float* out, int C, int H, int W, int row0,
                          int row1) {
  // The gathers index one plane with 32-bit offsets.
  constexpr size_t kMaxGatherPlane = size_t{1} << 31;
  if (static_cast<size_t>(std::max(H, 0)) * static_cast<size_t>(std::max(W, 0)) >= kMaxGatherPlane) {
    ref::gridsampleFastBand(x, grid, out, C, H, W, row0, row1);
    return;
  }
  HWY_DYNAMIC_DISPATCH(GridSampleBand)(x, grid, out, C, H, W, row0, row1);
}

void gridsample_fast(const float* x, const float* grid, float* out, int C, int H, int W) {
  gridsample_fast_band(x, grid, out, C, H, W, 0, H);
}

}  // namespace zo
#endif
