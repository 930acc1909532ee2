// The a2x rounding to binary16 precision (zo_a2x_half.h), once per Highway target.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so the path has to
// follow the file if it moves.
#define HWY_TARGET_INCLUDE "audio/zo_a2x_half_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "audio/zo_a2x_half.h"

HWY_BEFORE_NAMESPACE();
namespace zo::a2x::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void RoundHalfFlushed(const float* src, float* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const size_t L = hn::Lanes(df);
  // Magnitudes are at most 0x7FFFFFFF, so signed lane comparisons order them.
  const auto magnitudeMask = hn::Set(di, 0x7FFFFFFF);
  const auto infinity = hn::Set(di, 0x7F800000);
  const auto smallestNormal = hn::Set(di, 0x38800000);
  const auto overflow = hn::Set(di, 0x477FFFFF);  // rounded results above this: 2^16 or more
  const auto keepMask = hn::Set(di, static_cast<int32_t>(0xFFFFE000u));
  const auto halfUnit = hn::Set(di, 0x0FFF);
  const auto one = hn::Set(di, 1);
  size_t i = 0;
  for (; i + L <= n; i += L) {
    const auto bits = hn::BitCast(di, hn::LoadU(df, src + i));
    const auto a = hn::And(bits, magnitudeMask);
    const auto sign = hn::AndNot(magnitudeMask, bits);
    const auto lsb = hn::And(hn::ShiftRight<13>(a), one);
    // Ties go to the even neighbour: 0x3F801000 has lsb 0 and falls to 0x3F800000, while
    // 0x3F803000 has lsb 1 and rises to 0x3F804000.
    auto r = hn::And(hn::Add(a, hn::Add(halfUnit, lsb)), keepMask);
    r = hn::IfThenElse(hn::Gt(r, overflow), infinity, r);
    // Tests a, not r: 0x387FFFFF rounds up to 0x38800000 but must still become zero.
    r = hn::IfThenZeroElse(hn::Lt(a, smallestNormal), r);
    // Has to test a as well, since adding to a NaN such as 0x7FFFFFFF wraps r negative and the
    // overflow test misses it.
    r = hn::IfThenElse(hn::Gt(a, infinity), infinity, r);
    hn::StoreU(hn::BitCast(df, hn::Or(r, sign)), df, dst + i);
  }
  // The tail's length depends on L, so the scalar version must match the lanes bit for bit.
  for (; i < n; ++i) dst[i] = roundHalfFlush(src[i]);
}

const char* RoundHalfFlushedTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace zo::a2x::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::a2x {

HWY_EXPORT(RoundHalfFlushed);
HWY_EXPORT(RoundHalfFlushedTarget);

void roundHalfFlushed(const float* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(RoundHalfFlushed)(src, dst, n); }

const char* roundHalfFlushedTarget() { return HWY_DYNAMIC_DISPATCH(RoundHalfFlushedTarget)(); }

}  // namespace zo::a2x
#endif
