// Vector e^x with the bits of zo::math::expf32 on every target: the same double
// arithmetic lane by lane (no fused operation: the build turns contraction off),
// rounded once to float. Included by the dispatched kernels that need it.
// Per-target include: no include guard of the usual kind.
#if defined(ZO_COMPUTE_EXP_VEC_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZO_COMPUTE_EXP_VEC_INL_H_
#undef ZO_COMPUTE_EXP_VEC_INL_H_
#else
#define ZO_COMPUTE_EXP_VEC_INL_H_
#endif

#include <hwy/highway.h>

#include <limits>

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// e^x of the float lanes of x, one lane per double lane of dd.
template <class DD>
HWY_INLINE hn::Vec<hn::Rebind<float, DD>> ExpF32Vec(DD dd, hn::Vec<hn::Rebind<float, DD>> x) {
  const hn::Rebind<float, DD> df;
  const hn::RebindToUnsigned<DD> du;
  // The constants of zo_exp.cpp: the overflow and underflow bounds, ln 2 split so
  // that k x hi is exact, and 1 / i! for the degree-13 polynomial.
  constexpr float kOverflow = 89.0f, kUnderflow = -104.0f;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  constexpr double kInvFactorial[14] = {
      1.0,        1.0,         1.0 / 2,      1.0 / 6,       1.0 / 24,       1.0 / 120,       1.0 / 720,
      1.0 / 5040, 1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0};
  // 2^52 + 1023: adding an integer k in [-151, 129] leaves k + 1023 in the low bits.
  constexpr double kExponentBias = 4503599627371519.0;
  constexpr uint64_t kExponentBiasBits = 0x4330000000000000ull;

  // Lanes outside the bounds (and NaN lanes) are replaced below; clamping keeps
  // their k small meanwhile.
  const auto xd = hn::Min(hn::Max(hn::PromoteTo(dd, x), hn::Set(dd, kUnderflow)), hn::Set(dd, kOverflow));
  const auto k = hn::Round(hn::Mul(xd, hn::Set(dd, kInvLn2)));
  const auto r = hn::Sub(hn::Sub(xd, hn::Mul(k, hn::Set(dd, kLn2Hi))), hn::Mul(k, hn::Set(dd, kLn2Lo)));
  auto p = hn::Set(dd, kInvFactorial[13]);
  for (int i = 12; i >= 0; --i) p = hn::Add(hn::Mul(p, r), hn::Set(dd, kInvFactorial[i]));
  const auto biased = hn::Sub(hn::BitCast(du, hn::Add(k, hn::Set(dd, kExponentBias))), hn::Set(du, kExponentBiasBits));
  const auto scale = hn::BitCast(dd, hn::ShiftLeft<52>(biased));
  auto out = hn::DemoteTo(df, hn::Mul(p, scale));
  // e^x rounds to infinity from 2^128 - 2^103 (halfway from FLT_MAX to 2^128) on,
  // that is from x = ln(2^128 - 2^103) = 88.72283902..., and the first float there
  // is 88.72283935546875. Said here because some targets' demotion saturates.
  constexpr float kFirstInfinite = 88.72283935546875f;
  out = hn::IfThenElse(hn::Ge(x, hn::Set(df, kFirstInfinite)), hn::Set(df, std::numeric_limits<float>::infinity()), out);
  out = hn::IfThenZeroElse(hn::Lt(x, hn::Set(df, kUnderflow)), out);
  return hn::IfThenElse(hn::IsNaN(x), x, out);
}

}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
