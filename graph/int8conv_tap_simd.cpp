// Int8ConvVNNI's tap step, one build per instruction set: across output channels,
// a widening 16 x 16 -> 32-bit multiply-add of each channel pair (the VNNI-style
// step; pmaddwd on x86, smlal on Arm).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "graph/int8conv_tap_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "graph/int8conv_tap.h"

HWY_BEFORE_NAMESPACE();
namespace zo {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Int8TapAccumulate(const uint8_t* HWY_RESTRICT q, const int16_t* HWY_RESTRICT wTap, int pairs, int M,
                       int32_t* HWY_RESTRICT acc) {
#if HWY_TARGET == HWY_SCALAR
  ref::int8TapAccumulate(q, wTap, pairs, M, acc);  // one lane cannot hold a pair
#else
  const hn::ScalableTag<int32_t> d32;
  const hn::Repartition<int16_t, decltype(d32)> d16;
  const int lanes = static_cast<int>(hn::Lanes(d32));
  int m = 0;
  for (; m + lanes <= M; m += lanes) {
    auto sum0 = hn::Zero(d32), sum1 = hn::Zero(d32);
    for (int p = 0; p < pairs; ++p) {
      // Both bytes of the pair in one 32-bit lane: lane 2k holds q[2p], lane 2k+1 q[2p+1].
      const int32_t pair = static_cast<int32_t>(q[2 * p]) | (static_cast<int32_t>(q[2 * p + 1]) << 16);
      const auto qv = hn::BitCast(d16, hn::Set(d32, pair));
      const auto wv = hn::LoadU(d16, wTap + (static_cast<size_t>(p) * M + m) * 2);
      sum0 = hn::ReorderWidenMulAccumulate(d32, qv, wv, sum0, sum1);
    }
    hn::StoreU(hn::Add(hn::LoadU(d32, acc + m), hn::RearrangeToOddPlusEven(sum0, sum1)), d32, acc + m);
  }
  if (m < M) {
    for (int p = 0; p < pairs; ++p) {
      const int32_t q0 = q[2 * p], q1 = q[2 * p + 1];
      const int16_t* w = wTap + static_cast<size_t>(p) * M * 2;
      for (int k = m; k < M; ++k) acc[k] += q0 * w[2 * k] + q1 * w[2 * k + 1];
    }
  }
#endif
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace zo
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo {

HWY_EXPORT(Int8TapAccumulate);

void int8TapAccumulate(const uint8_t* q, const int16_t* wTap, int pairs, int M, int32_t* acc) {
  HWY_DYNAMIC_DISPATCH(Int8TapAccumulate)(q, wTap, pairs, M, acc);
}

}  // namespace zo
#endif
