// Vector binary32 <-> binary16 conversions with the scalar rounding of zo_half.h on
// every target. Where the processor converts in hardware with that rounding (F16C
// on AVX2 and later, AArch64 NEON and SVE) its instructions are used; Highway's
// emulation for the other targets truncates and loses infinities and NaNs, so
// those use integer lane arithmetic instead.
// Per-target include: no include guard of the usual kind.
#if defined(ZO_COMPUTE_F16_VEC_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZO_COMPUTE_F16_VEC_INL_H_
#undef ZO_COMPUTE_F16_VEC_INL_H_
#else
#define ZO_COMPUTE_F16_VEC_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#undef ZO_F16_HARDWARE
#if (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2) || \
    (HWY_ARCH_ARM_A64 && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR)
#define ZO_F16_HARDWARE 1
#else
#define ZO_F16_HARDWARE 0
#endif

// Lanes of binary32 to binary16 bit patterns (one u16 lane per f32 lane).
template <class D>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, D>> F32ToF16Bits(HWY_MAYBE_UNUSED D df, hn::Vec<D> v) {
  const hn::Rebind<uint16_t, D> du16;
#if ZO_F16_HARDWARE
  const hn::Rebind<hwy::float16_t, D> df16;
  return hn::BitCast(du16, hn::DemoteTo(df16, v));
#else
  const hn::RebindToSigned<D> di;
  const auto bits = hn::BitCast(di, v);
  const auto sign = hn::And(hn::ShiftRight<16>(bits), hn::Set(di, 0x8000));
  const auto a = hn::And(bits, hn::Set(di, 0x7FFFFFFF));
  // Normal halves: rebias the exponent (112 << 23) and round the 13 dropped bits
  // to nearest even.
  const auto lsb = hn::And(hn::ShiftRight<13>(a), hn::Set(di, 1));
  const auto normal = hn::ShiftRight<13>(hn::Add(hn::Sub(a, hn::Set(di, 0x38000000)), hn::Add(hn::Set(di, 0x0FFF), lsb)));
  // Below 2^-14: adding 0.5f leaves the value in units of 2^-24 (the subnormal
  // half step) in the low mantissa bits, rounded to nearest even by the add.
  const auto small = hn::Sub(hn::BitCast(di, hn::Add(hn::BitCast(df, a), hn::Set(df, 0.5f))), hn::Set(di, 0x3F000000));
  const auto nan = hn::Or(hn::Set(di, 0x7E00), hn::And(hn::ShiftRight<13>(a), hn::Set(di, 0x3FF)));
  auto h = hn::IfThenElse(hn::Lt(a, hn::Set(di, 0x38800000)), small, normal);
  h = hn::IfThenElse(hn::Gt(a, hn::Set(di, 0x477FEFFF)), hn::Set(di, 0x7C00), h);  // >= 65520: infinity
  h = hn::IfThenElse(hn::Gt(a, hn::Set(di, 0x7F800000)), nan, h);
  return hn::DemoteTo(du16, hn::Or(h, sign));
#endif
}

// Lanes of binary16 bit patterns widened exactly to binary32.
template <class D>
HWY_INLINE hn::Vec<D> F16BitsToF32(D df, hn::Vec<hn::Rebind<uint16_t, D>> h16) {
#if ZO_F16_HARDWARE
  const hn::Rebind<hwy::float16_t, D> df16;
  return hn::PromoteTo(df, hn::BitCast(df16, h16));
#else
  const hn::RebindToSigned<D> di;
  const hn::RebindToUnsigned<D> du;
  const auto h = hn::BitCast(di, hn::PromoteTo(du, h16));
  const auto sign = hn::ShiftLeft<16>(hn::And(h, hn::Set(di, 0x8000)));
  const auto magnitude = hn::And(h, hn::Set(di, 0x7FFF));
  const auto exponent = hn::And(h, hn::Set(di, 0x7C00));
  const auto shifted = hn::ShiftLeft<13>(magnitude);
  const auto normal = hn::Add(shifted, hn::Set(di, 0x38000000));
  // Infinity; a NaN keeps its payload and is quiet, as the hardware conversions give.
  const auto quiet = hn::And(hn::VecFromMask(di, hn::Gt(magnitude, hn::Set(di, 0x7C00))), hn::Set(di, 0x00400000));
  const auto special = hn::Or(hn::Or(shifted, hn::Set(di, 0x7F800000)), quiet);
  // Subnormal: (0.5 + m * 2^-24) - 0.5 is exact.
  const auto subnormal =
      hn::BitCast(di, hn::Sub(hn::BitCast(df, hn::Or(magnitude, hn::Set(di, 0x3F000000))), hn::Set(df, 0.5f)));
  auto r = hn::IfThenElse(hn::Eq(exponent, hn::Zero(di)), subnormal, normal);
  r = hn::IfThenElse(hn::Eq(exponent, hn::Set(di, 0x7C00)), special, r);
  return hn::BitCast(df, hn::Or(r, sign));
#endif
}

// h(x): rounded to binary16 and widened back.
template <class D>
HWY_INLINE hn::Vec<D> RoundToF16(D df, hn::Vec<D> v) {
  return F16BitsToF32(df, F32ToF16Bits(df, v));
}

}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
