// e^x over an array, once per Highway target: ExpF32Vec on every whole vector of
// double lanes, the scalar expf32 on the rest, so every target gives its bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/zo_exp_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "compute/zo_exp.h"
#include "compute/zo_exp_vec-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void ExpF32(const float* x, float* out, size_t n) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const size_t L = hn::Lanes(dd);
  size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(ExpF32Vec(dd, hn::LoadU(df, x + i)), df, out + i);
  for (; i < n; ++i) out[i] = zo::math::expf32(x[i]);
}

}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

HWY_EXPORT(ExpF32);

void expF32(const float* x, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(ExpF32)(x, out, n); }

}  // namespace zo::simd
#endif  // HWY_ONCE
