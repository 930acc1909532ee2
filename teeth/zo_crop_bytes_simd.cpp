// The crop-to-bytes row kernel, one variant per Highway target: L float lanes per
// step clamped, scaled and rounded as unitToByte does, narrowed to bytes and stored
// interleaved; the tail takes the scalar rule.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "teeth/zo_crop_bytes_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "teeth/zo_crop_bytes_simd.h"
#include "teeth/zo_pass_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zo::tessera::pass::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void PlanarUnitToRgb8(const float* HWY_RESTRICT r, const float* HWY_RESTRICT g, const float* HWY_RESTRICT b, size_t n,
                      uint8_t* HWY_RESTRICT rgb) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<int32_t, decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const size_t L = hn::Lanes(df);
  const auto zero = hn::Zero(df);
  const auto one = hn::Set(df, 1.0f);
  const auto k255 = hn::Set(df, 255.0f);
  const auto bias = hn::Set(df, kRoundingBias);
  // 0 for v <= 0 and NaN (the comparison is false), else min(v, 1) x 255 rounded to
  // an integer, ties to even, by the bias; the result lies in [0, 255].
  const auto toBytes = [&](const float* src) {
    const auto v = hn::LoadU(df, src);
    const auto x = hn::Mul(hn::IfThenElseZero(hn::Gt(v, zero), hn::Min(v, one)), k255);
    return hn::DemoteTo(d8, hn::ConvertTo(di, hn::Sub(hn::Add(x, bias), bias)));
  };
  size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreInterleaved3(toBytes(r + i), toBytes(g + i), toBytes(b + i), d8, rgb + 3 * i);
  ref::planarUnitToRgb8(r + i, g + i, b + i, n - i, rgb + 3 * i);
}

}  // namespace zo::tessera::pass::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::tessera::pass {

HWY_EXPORT(PlanarUnitToRgb8);

void planarUnitToRgb8(const float* r, const float* g, const float* b, size_t n, uint8_t* rgb) {
  HWY_DYNAMIC_DISPATCH(PlanarUnitToRgb8)(r, g, b, n, rgb);
}

}  // namespace zo::tessera::pass
#endif
