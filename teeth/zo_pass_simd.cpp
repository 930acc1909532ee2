// The teeth pass's row kernels, one variant per Highway target. The exact term
// converts the bytes and rounds to binary16 in lanes and adds the lanes of each
// vector to the total one at a time in ascending order, skipping vectors whose mask
// is all zero (they would add nothing); the softmax and the weighted sum run over
// pixels in lanes with the donor order of every pixel kept. Each tail takes the
// reference.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "teeth/zo_pass_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "compute/zo_exp_vec-inl.h"
#include "compute/zo_f16_vec-inl.h"
#include "teeth/zo_pass_simd.h"

HWY_BEFORE_NAMESPACE();
namespace zo::tessera::pass::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using zo::simd::HWY_NAMESPACE::ExpF32Vec;
using zo::simd::HWY_NAMESPACE::RoundToF16;

void ExactRowTerm(const uint8_t* HWY_RESTRICT frame, const uint8_t* HWY_RESTRICT donor, const float* HWY_RESTRICT mask,
                  size_t n, float* HWY_RESTRICT total) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::Rebind<uint8_t, decltype(df)> d8;  // one byte lane per float lane
  const size_t L = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f);
  const auto k3 = hn::Set(df, 3.0f);
  // h(byte / 255), the table's axis.
  const auto unitHalf = [&](hn::Vec<decltype(d8)> b) {
    return RoundToF16(df, hn::Div(hn::ConvertTo(df, hn::BitCast(di, hn::PromoteTo(du, b))), k255));
  };
  const auto entry = [&](hn::Vec<decltype(df)> hf, hn::Vec<decltype(df)> hd) {
    return hn::Abs(RoundToF16(df, hn::Sub(hd, hf)));
  };
  HWY_ALIGN float lanes[hn::MaxLanes(hn::ScalableTag<float>())];
  float sum = *total;
  size_t j = 0;
  for (; j + L <= n; j += L) {
    const auto m = hn::LoadU(df, mask + j);
    if (hn::AllTrue(df, hn::Eq(m, hn::Zero(df)))) continue;
    hn::Vec<decltype(d8)> r, g, b;
    hn::LoadInterleaved3(d8, frame + 3 * j, r, g, b);
    auto hr = hn::Zero(df), hg = hn::Zero(df), hb = hn::Zero(df);  // black
    if (donor) {
      hn::Vec<decltype(d8)> dr, dg, db;
      hn::LoadInterleaved3(d8, donor + 3 * j, dr, dg, db);
      hr = unitHalf(dr);
      hg = unitHalf(dg);
      hb = unitHalf(db);
    }
    const auto s = hn::Add(hn::Add(entry(unitHalf(r), hr), entry(unitHalf(g), hg)), entry(unitHalf(b), hb));
    hn::Store(hn::Mul(RoundToF16(df, hn::Div(s, k3)), m), df, lanes);
    for (size_t l = 0; l < L; ++l)
      if (mask[j + l] != 0.0f) sum += lanes[l];
  }
  *total = sum;
  ref::exactRowTerm(frame + 3 * j, donor ? donor + 3 * j : nullptr, mask + j, n - j, total);
}

void ReluInPlace(float* HWY_RESTRICT v, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) {
    const auto x = hn::LoadU(df, v + i);
    hn::StoreU(hn::IfThenElseZero(hn::Gt(x, hn::Zero(df)), x), df, v + i);
  }
  ref::reluInPlace(v + i, n - i);
}

void DonorSoftmax(const float* HWY_RESTRICT logits, size_t logitStride, size_t n, float* HWY_RESTRICT weights,
                  size_t weightStride, size_t count) {
  // Double lanes for the exponential; the floats ride in lanes of the same count.
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const size_t L = hn::Lanes(dd);
  size_t x = 0;
  for (; x + L <= count; x += L) {
    auto m = hn::Set(df, kLogitFloor);
    for (size_t i = 0; i < n; ++i) {
      const auto l = hn::LoadU(df, logits + i * logitStride + x);
      m = hn::IfThenElse(hn::Gt(l, m), l, m);
    }
    auto s = hn::Zero(df);
    for (size_t i = 0; i < n; ++i) {
      const auto e = ExpF32Vec(dd, hn::Sub(hn::LoadU(df, logits + i * logitStride + x), m));
      hn::StoreU(e, df, weights + i * weightStride + x);
      s = hn::Add(s, e);
    }
    for (size_t i = 0; i < n; ++i) {
      float* w = weights + i * weightStride + x;
      hn::StoreU(hn::Div(hn::LoadU(df, w), s), df, w);
    }
  }
  ref::donorSoftmax(logits + x, logitStride, n, weights + x, weightStride, count - x);
}

void WeightedSum(const float* HWY_RESTRICT weights, size_t weightStride, const float* HWY_RESTRICT values,
                 size_t valueStride, size_t n, float* HWY_RESTRICT out, size_t count) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  size_t x = 0;
  for (; x + L <= count; x += L) {
    auto v = hn::Zero(df);
    for (size_t i = 0; i < n; ++i)
      v = hn::Add(v, hn::Mul(hn::LoadU(df, weights + i * weightStride + x), hn::LoadU(df, values + i * valueStride + x)));
    hn::StoreU(v, df, out + x);
  }
  ref::weightedSum(weights + x, weightStride, values + x, valueStride, n, out + x, count - x);
}

void UpsampleRow2x(const float* HWY_RESTRICT r0, const float* HWY_RESTRICT r1, size_t half, float fy,
                   float* HWY_RESTRICT out) {
  // Output 2m (m >= 1) lerps sources m - 1 and m by 0.75, output 2m + 1 sources m
  // and m + 1 by 0.25 (m + 1 <= half - 1): the taps of the definition, exactly.
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  const auto q1 = hn::Set(df, 0.25f), q3 = hn::Set(df, 0.75f), vy = hn::Set(df, fy);
  const auto lerp = [](hn::Vec<decltype(df)> a, hn::Vec<decltype(df)> b, hn::Vec<decltype(df)> f) {
    return hn::Add(hn::Mul(hn::Sub(b, a), f), a);
  };
  size_t m = 1;
  for (; half >= 2 && m + L <= half - 1; m += L) {
    const auto a0 = hn::LoadU(df, r0 + m - 1), b0 = hn::LoadU(df, r0 + m), c0 = hn::LoadU(df, r0 + m + 1);
    const auto a1 = hn::LoadU(df, r1 + m - 1), b1 = hn::LoadU(df, r1 + m), c1 = hn::LoadU(df, r1 + m + 1);
    const auto even = lerp(lerp(a0, b0, q3), lerp(a1, b1, q3), vy);
    const auto odd = lerp(lerp(b0, c0, q1), lerp(b1, c1, q1), vy);
    hn::StoreInterleaved2(even, odd, df, out + 2 * m);
  }
  for (size_t x = 0; x < 2 && x < 2 * half; ++x) out[x] = ref::upsampledAt(r0, r1, half, fy, x);
  for (size_t x = 2 * m; x < 2 * half; ++x) out[x] = ref::upsampledAt(r0, r1, half, fy, x);
}

}  // namespace zo::tessera::pass::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::tessera::pass {

HWY_EXPORT(ExactRowTerm);
HWY_EXPORT(ReluInPlace);
HWY_EXPORT(DonorSoftmax);
HWY_EXPORT(WeightedSum);
HWY_EXPORT(UpsampleRow2x);

void exactRowTerm(const uint8_t* frame, const uint8_t* donor, const float* mask, size_t n, float* total) {
  HWY_DYNAMIC_DISPATCH(ExactRowTerm)(frame, donor, mask, n, total);
}

void reluInPlace(float* v, size_t n) { HWY_DYNAMIC_DISPATCH(ReluInPlace)(v, n); }

void donorSoftmax(const float* logits, size_t logitStride, size_t n, float* weights, size_t weightStride, size_t count) {
  HWY_DYNAMIC_DISPATCH(DonorSoftmax)(logits, logitStride, n, weights, weightStride, count);
}

void weightedSum(const float* weights, size_t weightStride, const float* values, size_t valueStride, size_t n,
                 float* out, size_t count) {
  HWY_DYNAMIC_DISPATCH(WeightedSum)(weights, weightStride, values, valueStride, n, out, count);
}

void upsampleRow2x(const float* r0, const float* r1, size_t half, float fy, float* out) {
  HWY_DYNAMIC_DISPATCH(UpsampleRow2x)(r0, r1, half, fy, out);
}

}  // namespace zo::tessera::pass
#endif
