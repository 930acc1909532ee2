// GridSampleFast's band kernel, one build per instruction set. A row is sampled in
// segments: the taps and weights of a segment's pixels are computed once, then
// applied to each channel in turn, so that one channel's reads stay within two
// source rows and its writes within one output row. The two columns a pixel reads
// in a row are adjacent, so both come in one 64-bit load (a 64-bit gather lane on
// the wide targets); at the left and right edges, where both taps are the same
// column, a select picks it. The arithmetic is the scalar form's, operation for
// operation, so every target gives the same bits (but for which NaN a sum of two NaN
// taps keeps: that is the compiler's operand order). Row tails and images one column
// wide go through the scalar form.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "graph/gridsample_fast_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/cache_control.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "graph/gridsample_ref.h"
#include "zo/zo_warp.hpp"

HWY_BEFORE_NAMESPACE();
namespace zo {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

namespace {

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;

// Pixels per segment: a multiple of every vector length, and its taps and weights
// (36 bytes a pixel) stay in the first-level cache beside the rows being read.
constexpr int kSegment = 256;

// Source rows below a pixel's lower tap whose lines are prefetched (fastest of 1 to
// 6 on the benchmark's warps).
constexpr size_t kRowsAhead = 2;

// The taps and weights of one segment's pixels, segment-local.
struct Taps {
  // Indices within a channel plane of the column pair (xs, xs + 1) in the upper
  // (ya) and lower (yb) row; xs = clamp(x0, 0, W - 2).
  HWY_ALIGN int32_t upper[kSegment];
  HWY_ALIGN int32_t lower[kSegment];
  HWY_ALIGN float w00[kSegment], w01[kSegment], w10[kSegment], w11[kSegment];
  HWY_ALIGN int32_t x0[kSegment];
  bool edge[kSegment];  // per vector: a lane left of column 0, or at or right of column W - 1
};

// NaN compares false and goes to the low edge. A function, not a lambda: sizeless
// (SVE) vectors cannot be captured, and have no operators either.
template <class V>
HWY_INLINE V ClampFar(V v, V lo, V hi) {
  return hn::Min(hn::IfThenElse(hn::Ge(v, lo), v, lo), hi);
}

// Taps and weights of the `count` (a multiple of the vector length) pixels from
// column px of row y.
void ComputeTaps(const float* HWY_RESTRICT grid, int H, int W, int y, int px, int count, Taps& t) {
  const DF df;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const auto one = hn::Set(df, 1.0f), half = hn::Set(df, 0.5f);
  const auto widthF = hn::Set(df, static_cast<float>(W)), heightF = hn::Set(df, static_cast<float>(H));
  const auto farLo = hn::Set(df, -kFarCoord), farHi = hn::Set(df, kFarCoord);
  const auto zero = hn::Zero(di), oneI = hn::Set(di, 1);
  const auto lastY = hn::Set(di, H - 1), widthI = hn::Set(di, W), lastPair = hn::Set(di, W - 2);
  const float* g = grid + (static_cast<size_t>(y) * W + px) * 2;
  for (int i = 0; i < count; i += lanes) {
    hn::Vec<DF> gx, gy;
    hn::LoadInterleaved2(df, g + 2 * i, gx, gy);
    const auto fx = ClampFar(hn::Sub(hn::Mul(hn::Mul(hn::Add(gx, one), half), widthF), half), farLo, farHi);
    const auto fy = ClampFar(hn::Sub(hn::Mul(hn::Mul(hn::Add(gy, one), half), heightF), half), farLo, farHi);
    const auto flx = hn::Floor(fx), fly = hn::Floor(fy);
    const auto x0 = hn::ConvertTo(di, flx), y0 = hn::ConvertTo(di, fly);
    const auto ax = hn::Sub(fx, flx), ay = hn::Sub(fy, fly);
    const auto above = hn::Lt(y0, zero);
    const auto ya = hn::Mul(hn::IfThenZeroElse(above, hn::Min(y0, lastY)), widthI);
    const auto yb = hn::Mul(hn::IfThenZeroElse(above, hn::Min(hn::Add(y0, oneI), lastY)), widthI);
    const auto xs = hn::Max(hn::Min(x0, lastPair), zero);
    const auto bx = hn::Sub(one, ax), by = hn::Sub(one, ay);
    hn::Store(hn::Mul(bx, by), df, t.w00 + i);
    hn::Store(hn::Mul(ax, by), df, t.w01 + i);
    hn::Store(hn::Mul(bx, ay), df, t.w10 + i);
    hn::Store(hn::Mul(ax, ay), df, t.w11 + i);
    hn::Store(x0, di, t.x0 + i);
    hn::Store(hn::Add(ya, xs), di, t.upper + i);
    hn::Store(hn::Add(yb, xs), di, t.lower + i);
    t.edge[i / lanes] = !hn::AllFalse(di, hn::Or(hn::Lt(x0, zero), hn::Gt(x0, lastPair)));
  }
}

// The column pairs of one vector of pixels in one row, at their plane indices: the
// first column of each pair in `a`, the second in `b`.
#if HWY_TARGET == HWY_AVX2
// Two 64-bit loads per 128-bit quarter (gathers are slow on many of these
// processors); in-lane shuffles then give the lanes in order.
HWY_INLINE void LoadPairs(const float* HWY_RESTRICT plane, const int32_t* index, hn::Vec<DF>& a, hn::Vec<DF>& b) {
  // _mm_loadl_epi64 reads through an unaligned type: a pair may start at any float.
  const auto pairs = [plane, index](int k) {
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane + index[k]));
    const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane + index[k + 1]));
    return _mm_castsi128_ps(_mm_unpacklo_epi64(first, second));
  };
  const __m256 even = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs(0)), pairs(4), 1);  // a0 b0 a1 b1 | a4 b4 a5 b5
  const __m256 odd = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs(2)), pairs(6), 1);   // a2 b2 a3 b3 | a6 b6 a7 b7
  a = hn::Vec<DF>{_mm256_shuffle_ps(even, odd, _MM_SHUFFLE(2, 0, 2, 0))};
  b = hn::Vec<DF>{_mm256_shuffle_ps(even, odd, _MM_SHUFFLE(3, 1, 3, 1))};
}
#elif HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_NEON || HWY_TARGET == HWY_EMU128
// Four lanes: two pairs per half.
HWY_INLINE void LoadPairs(const float* HWY_RESTRICT plane, const int32_t* index, hn::Vec<DF>& a, hn::Vec<DF>& b) {
  const DF df;
  const hn::Half<DF> d2;
  const auto lo = hn::Combine(df, hn::LoadU(d2, plane + index[1]), hn::LoadU(d2, plane + index[0]));
  const auto hi = hn::Combine(df, hn::LoadU(d2, plane + index[3]), hn::LoadU(d2, plane + index[2]));
  a = hn::ConcatEven(df, hi, lo);
  b = hn::ConcatOdd(df, hi, lo);
}
#else
// Wide vectors with fast gathers: one 64-bit lane per pair.
HWY_INLINE void LoadPairs(const float* HWY_RESTRICT plane, const int32_t* index, hn::Vec<DF>& a, hn::Vec<DF>& b) {
  const DF df;
  const DI di;
  const hn::Repartition<uint64_t, DF> du64;
  const hn::Repartition<int64_t, DF> di64;
  const hn::Half<DI> dh;
  const auto* base = reinterpret_cast<const uint64_t*>(plane);
  // Indices below 2^31 (the caller's limit) reach 2^33 as byte offsets: 64-bit lanes.
  const auto idx = hn::Load(di, index);
  const auto offLo = hn::ShiftLeft<2>(hn::PromoteTo(di64, hn::LowerHalf(dh, idx)));
  const auto offHi = hn::ShiftLeft<2>(hn::PromoteTo(di64, hn::UpperHalf(dh, idx)));
  const auto lo = hn::BitCast(df, hn::GatherOffset(du64, base, offLo));
  const auto hi = hn::BitCast(df, hn::GatherOffset(du64, base, offHi));
  a = hn::ConcatEven(df, hi, lo);
  b = hn::ConcatOdd(df, hi, lo);
}
#endif

// Left of the image both taps are column 0, the pair's first; at or right of
// column W - 1 both are column W - 1, the pair's second.
HWY_INLINE void EdgeTaps(hn::Mask<DF> left, hn::Mask<DF> right, hn::Vec<DF>& a, hn::Vec<DF>& b) {
  const auto first = a;
  a = hn::IfThenElse(right, b, a);
  b = hn::IfThenElse(left, first, b);
}

// Applies a segment's taps to one channel: out[i] for the `count` pixels.
void SampleChannel(const float* HWY_RESTRICT plane, size_t planeSize, const Taps& t, int count, int W,
                   float* HWY_RESTRICT out) {
  const DF df;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const auto zero = hn::Zero(di), lastPair = hn::Set(di, W - 2);
  const size_t lastIndex = planeSize - 1;
  for (int i = 0; i < count; i += lanes) {
    hn::Vec<DF> va, vb, vc, vd;
    LoadPairs(plane, t.upper + i, va, vb);
    LoadPairs(plane, t.lower + i, vc, vd);
    // An output row of a warp reads about one source row below the previous one:
    // fetch ahead for the row after next.
    hwy::Prefetch(plane + std::min(static_cast<size_t>(t.lower[i]) + kRowsAhead * W, lastIndex));
    if (t.edge[i / lanes]) {
      const auto x0 = hn::Load(di, t.x0 + i);
      const auto left = hn::RebindMask(df, hn::Lt(x0, zero)), right = hn::RebindMask(df, hn::Gt(x0, lastPair));
      EdgeTaps(left, right, va, vb);
      EdgeTaps(left, right, vc, vd);
    }
    auto acc = hn::Mul(hn::Load(df, t.w00 + i), va);
    acc = hn::Add(acc, hn::Mul(hn::Load(df, t.w01 + i), vb));
    acc = hn::Add(acc, hn::Mul(hn::Load(df, t.w10 + i), vc));
    acc = hn::Add(acc, hn::Mul(hn::Load(df, t.w11 + i), vd));
    hn::StoreU(acc, df, out + i);
  }
}

}  // namespace

#endif  // HWY_TARGET != HWY_SCALAR

void GridSampleBand(const float* HWY_RESTRICT x, const float* HWY_RESTRICT grid, float* HWY_RESTRICT out,
                    int C, int H, int W, int row0, int row1) {
#if HWY_TARGET == HWY_SCALAR
  ref::gridsampleFastBand(x, grid, out, C, H, W, row0, row1);
#else
  // A single column has no pair to read.
  if (W < 2) {
    ref::gridsampleFastBand(x, grid, out, C, H, W, row0, row1);
    return;
  }
  const int lanes = static_cast<int>(hn::Lanes(DF()));
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  Taps taps;
  for (int y = std::max(row0, 0); y < std::min(row1, H); ++y) {
    const size_t rowStart = static_cast<size_t>(y) * W;
    const int vectorEnd = W / lanes * lanes;
    for (int px = 0; px < vectorEnd; px += kSegment) {
      const int count = std::min(kSegment, vectorEnd - px);
      ComputeTaps(grid, H, W, y, px, count, taps);
      for (int c = 0; c < C; ++c)
        SampleChannel(x + c * plane, plane, taps, count, W, out + c * plane + rowStart + px);
    }
    ref::gridsampleFastRow(x, grid, out, C, H, W, y, vectorEnd, W);
  }
#endif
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
  // The taps index one plane with 32-bit offsets.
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
