// Int8ConvVNNI's tap step, one build per instruction set: across output channels, a
// widening 16 x 16 -> 32-bit multiply-add of each channel pair (pmaddwd on x86,
// smlal on Arm), four pixels per weight load.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further enabled target, so it has to name
// this very file; each pass compiles the code below into a different HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "graph/int8conv_tap_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "graph/int8conv_tap.h"

// A pixel's channel pair read as one 32-bit lane puts channel 2p in the low half.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "channel pairs assume little-endian lanes");

// Turns on the current target's instruction set for the functions up to HWY_AFTER_NAMESPACE, so
// the includes stay above it.
HWY_BEFORE_NAMESPACE();
namespace zo {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

template <class D32>
HWY_INLINE hn::Vec<hn::Repartition<int16_t, D32>> PairOf(D32 d32, const uint16_t* q) {
  // memcpy because q is only aligned for uint16_t. Values 3 and 5 become the lane 0x00050003,
  // repeated in every lane so that each output channel meets the same pair. The lanes are then
  // read as signed 16-bit, so a value above 32767 would turn negative; 8-bit input stays far
  // below.
  int32_t pair;
  std::memcpy(&pair, q, sizeof pair);
  return hn::BitCast(hn::Repartition<int16_t, D32>(), hn::Set(d32, pair));
}

// Sums of output channels [m, M) the vectors do not cover.
HWY_INLINE void TailChannels(const uint16_t* q, int pairs, int m, int M, const int16_t* wTap, int32_t* acc) {
  for (int p = 0; p < pairs; ++p) {
    const int32_t q0 = q[2 * p], q1 = q[2 * p + 1];
    const int16_t* w = wTap + static_cast<size_t>(p) * M * 2;
    for (int k = m; k < M; ++k) acc[k] += q0 * w[2 * k] + q1 * w[2 * k + 1];
  }
}

// Holds a block of channels in registers over all pairs and touches acc once per block, at the
// price of stepping through the weights M pairs at a time.
void TapOne(const uint16_t* HWY_RESTRICT q, const int16_t* HWY_RESTRICT wTap, int pairs, int M,
            int32_t* HWY_RESTRICT acc) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Repartition<int16_t, decltype(d32)> d16;
  const int lanes = static_cast<int>(hn::Lanes(d32));
  int m = 0;
  // With M = 20 and 8 lanes, blocks start at 0 and 8, and m = 16 leaves four channels to
  // TailChannels.
  for (; m + lanes <= M; m += lanes) {
    auto s0 = hn::Zero(d32), s1 = hn::Zero(d32);
    for (int p = 0; p < pairs; ++p) {
      // For M = 20, p = 1, m = 8 this is element 56. M need not be a multiple of the lanes, hence
      // the unaligned load.
      const auto wv = hn::LoadU(d16, wTap + (static_cast<size_t>(p) * M + m) * 2);
      // How the products are split between s0 and s1 depends on the target, so neither is a usable
      // sum until both are combined after the loop.
      s0 = hn::ReorderWidenMulAccumulate(d32, PairOf(d32, q + 2 * p), wv, s0, s1);
    }
    // Restores lane order: lane i gets both products of channel m + i, then joins what acc already
    // holds.
    hn::StoreU(hn::Add(hn::LoadU(d32, acc + m), hn::RearrangeToOddPlusEven(s0, s1)), d32, acc + m);
  }
  TailChannels(q, pairs, m, M, wTap, acc);
}

// Four pixels, named accumulators (sizeless vectors cannot live in arrays).
void TapFour(const uint16_t* HWY_RESTRICT q, size_t qStride, const int16_t* HWY_RESTRICT wTap, int pairs, int M,
             int32_t* HWY_RESTRICT acc) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Repartition<int16_t, decltype(d32)> d16;
  const int lanes = static_cast<int>(hn::Lanes(d32));
  const uint16_t *q0 = q, *q1 = q + qStride, *q2 = q + 2 * qStride, *q3 = q + 3 * qStride;
  int32_t *a0 = acc, *a1 = acc + M, *a2 = acc + 2 * static_cast<size_t>(M), *a3 = acc + 3 * static_cast<size_t>(M);
  int m = 0;
  for (; m + lanes <= M; m += lanes) {
    // Each pixel needs its own pair of accumulators, since the split sums of different pixels must
    // not mix.
    auto s00 = hn::Zero(d32), s01 = hn::Zero(d32), s10 = hn::Zero(d32), s11 = hn::Zero(d32);
    auto s20 = hn::Zero(d32), s21 = hn::Zero(d32), s30 = hn::Zero(d32), s31 = hn::Zero(d32);
    for (int p = 0; p < pairs; ++p) {
      const auto wv = hn::LoadU(d16, wTap + (static_cast<size_t>(p) * M + m) * 2);
      s00 = hn::ReorderWidenMulAccumulate(d32, PairOf(d32, q0 + 2 * p), wv, s00, s01);
      s10 = hn::ReorderWidenMulAccumulate(d32, PairOf(d32, q1 + 2 * p), wv, s10, s11);
      s20 = hn::ReorderWidenMulAccumulate(d32, PairOf(d32, q2 + 2 * p), wv, s20, s21);
      s30 = hn::ReorderWidenMulAccumulate(d32, PairOf(d32, q3 + 2 * p), wv, s30, s31);
    }
    hn::StoreU(hn::Add(hn::LoadU(d32, a0 + m), hn::RearrangeToOddPlusEven(s00, s01)), d32, a0 + m);
    hn::StoreU(hn::Add(hn::LoadU(d32, a1 + m), hn::RearrangeToOddPlusEven(s10, s11)), d32, a1 + m);
    hn::StoreU(hn::Add(hn::LoadU(d32, a2 + m), hn::RearrangeToOddPlusEven(s20, s21)), d32, a2 + m);
    hn::StoreU(hn::Add(hn::LoadU(d32, a3 + m), hn::RearrangeToOddPlusEven(s30, s31)), d32, a3 + m);
  }
  if (m < M) {
    TailChannels(q0, pairs, m, M, wTap, a0);
    TailChannels(q1, pairs, m, M, wTap, a1);
    TailChannels(q2, pairs, m, M, wTap, a2);
    TailChannels(q3, pairs, m, M, wTap, a3);
  }
}

#endif  // HWY_TARGET != HWY_SCALAR

void Int8TapAccumulate(const uint16_t* HWY_RESTRICT q, size_t qStride, int pixels, const int16_t* HWY_RESTRICT wTap,
                       int pairs, int M, int32_t* HWY_RESTRICT acc) {
#if HWY_TARGET == HWY_SCALAR
  ref::int8TapAccumulate(q, qStride, pixels, wTap, pairs, M, acc);  // one lane cannot hold a pair
#else
  int k = 0;
  // With 10 pixels, TapFour takes those at 0 and 4, and TapOne the last two.
  for (; k + kTapPixels <= pixels; k += kTapPixels)
    TapFour(q + k * qStride, qStride, wTap, pairs, M, acc + static_cast<size_t>(k) * M);
  for (; k < pixels; ++k) TapOne(q + k * qStride, wTap, pairs, M, acc + static_cast<size_t>(k) * M);
#endif
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace zo
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo {

// Emitted in one pass only, after every target's version exists, since the table refers to all of
// them.
HWY_EXPORT(Int8TapAccumulate);

void int8TapAccumulate(const uint16_t* q, size_t qStride, int pixels, const int16_t* wTap, int pairs, int M,
                       int32_t* acc) {
  // Picks the table entry for the best target the running processor supports.
  HWY_DYNAMIC_DISPATCH(Int8TapAccumulate)(q, qStride, pixels, wTap, pairs, M, acc);
}

}  // namespace zo
#endif
