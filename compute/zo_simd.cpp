// The binary16 kernel families: conversions, the binary16-rounded product, RGB8 to
// planar binary16 and the retrieval terms, once per Highway target (namespaces
// zo::simd::N_SSE4, N_AVX2 ... on x86; N_NEON, N_SVE, N_SVE2, N_SVE_256, N_SVE2_128
// on AArch64, where N_NEON also serves the N_NEON_BF16 and N_NEON_WITHOUT_AES
// processors, targets Highway 1.0.3 lacks: see target()). Each vector body is
// followed by a scalar tail with the same rounding (zo_half.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/zo_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cmath>

#include "compute/zo_f16_vec-inl.h"
#include "compute/zo_half.h"
#include "compute/zo_simd_internal.h"
#include "zo/zo_simd.hpp"

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using DF = hn::ScalableTag<float>;
using DU16 = hn::Rebind<uint16_t, DF>;

float ScalarH(float x) { return zo::half::toFloat(zo::half::fromFloat(x)); }

// h(((d0 + d1) + d2) / 3) with d_c = |h(a_c - b_c)| for position i, scalar.
float ScalarDistance(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float d[3];
  for (size_t c = 0; c < 3; ++c) {
    d[c] = std::fabs(ScalarH(zo::half::toFloat(a[c * n + i]) - zo::half::toFloat(b[c * n + i])));
  }
  return ScalarH(((d[0] + d[1]) + d[2]) / 3.0f);
}

// The same for the lanes of positions i .. i + Lanes - 1, b's three channels there
// given as floats.
hn::Vec<DF> VecDistanceTo(DF df, const uint16_t* a, size_t n, size_t i, hn::Vec<DF> b0, hn::Vec<DF> b1,
                          hn::Vec<DF> b2) {
  const DU16 du16;
  const auto channel = [&](size_t c, hn::Vec<DF> vb) {
    const auto va = F16BitsToF32(df, hn::LoadU(du16, a + c * n + i));
    return hn::Abs(RoundToF16(df, hn::Sub(va, vb)));
  };
  const auto d0 = channel(0, b0);
  const auto d1 = channel(1, b1);
  const auto d2 = channel(2, b2);
  const auto s = hn::Add(hn::Add(d0, d1), d2);
  return RoundToF16(df, hn::Div(s, hn::Set(df, 3.0f)));
}

hn::Vec<DF> VecDistance(DF df, const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  const DU16 du16;
  // No arrays of vectors: scalable vectors (SVE) cannot be array elements.
  return VecDistanceTo(df, a, n, i, F16BitsToF32(df, hn::LoadU(du16, b + i)),
                       F16BitsToF32(df, hn::LoadU(du16, b + n + i)), F16BitsToF32(df, hn::LoadU(du16, b + 2 * n + i)));
}

// RetrieveTermPooled over [begin, end) for G donors at once (a[g] their features):
// the query and the weights are widened once for all of them, and each donor's
// terms are added to its own sum lane by lane in ascending i, the G sums taking
// turns so that none waits on the others.
template <size_t G>
void PooledTermsOf(const uint16_t* const* a, const uint16_t* b, const uint16_t* w, size_t n, size_t begin, size_t end,
                   float* out) {
  const DF df;
  const DU16 du16;
  const size_t L = hn::Lanes(df);
  HWY_ALIGN float lanes[G][hn::MaxLanes(DF())];
  float sum[G] = {};
  size_t i = begin;
  for (; i < end && end - i >= L; i += L) {
    const auto weight = F16BitsToF32(df, hn::LoadU(du16, w + i));
    const auto b0 = F16BitsToF32(df, hn::LoadU(du16, b + i));
    const auto b1 = F16BitsToF32(df, hn::LoadU(du16, b + n + i));
    const auto b2 = F16BitsToF32(df, hn::LoadU(du16, b + 2 * n + i));
    for (size_t g = 0; g < G; ++g)
      hn::Store(RoundToF16(df, hn::Mul(weight, VecDistanceTo(df, a[g], n, i, b0, b1, b2))), df, lanes[g]);
    for (size_t j = 0; j < L; ++j)
      for (size_t g = 0; g < G; ++g) sum[g] += lanes[g][j];
  }
  for (; i < end; ++i)
    for (size_t g = 0; g < G; ++g) sum[g] += ScalarH(zo::half::toFloat(w[i]) * ScalarDistance(a[g], b, n, i));
  for (size_t g = 0; g < G; ++g) out[g] = sum[g];
}

// Adds the lanes of v to sum one at a time in ascending lane order.
float AddLanesInOrder(DF df, hn::Vec<DF> v, float sum) {
  HWY_ALIGN float lanes[hn::MaxLanes(DF())];
  hn::Store(v, df, lanes);
  for (size_t j = 0; j < hn::Lanes(df); ++j) sum += lanes[j];
  return sum;
}

}  // namespace

void F32ToF16(const float* src, uint16_t* dst, size_t n) {
  const DF df;
  const DU16 du16;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(F32ToF16Bits(df, hn::LoadU(df, src + i)), du16, dst + i);
  for (; i < n; ++i) dst[i] = zo::half::fromFloat(src[i]);
}

void F16ToF32(const uint16_t* src, float* dst, size_t n) {
  const DF df;
  const DU16 du16;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(F16BitsToF32(df, hn::LoadU(du16, src + i)), df, dst + i);
  for (; i < n; ++i) dst[i] = zo::half::toFloat(src[i]);
}

void RoundF16Mul(const float* a, const float* b, float* out, size_t n) {
  const DF df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) {
    hn::StoreU(hn::Mul(RoundToF16(df, hn::LoadU(df, a + i)), hn::LoadU(df, b + i)), df, out + i);
  }
  for (; i < n; ++i) out[i] = ScalarH(a[i]) * b[i];
}

float RetrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  const DF df;
  const DU16 du16;
  const size_t L = hn::Lanes(df);
  float sum = 0.0f;
  size_t i = 0;
  for (; i + L <= n; i += L) {
    const auto weight = F16BitsToF32(df, hn::LoadU(du16, w + i));
    sum = AddLanesInOrder(df, RoundToF16(df, hn::Mul(weight, VecDistance(df, a, b, n, i))), sum);
  }
  for (; i < n; ++i) sum += ScalarH(zo::half::toFloat(w[i]) * ScalarDistance(a, b, n, i));
  return sum;
}

void RetrieveTermPooledBatch(const uint16_t* index, size_t stride, size_t count, const uint16_t* b, const uint16_t* w,
                             size_t n, size_t begin, size_t end, float* out) {
  constexpr size_t kGroup = 4;
  size_t k = 0;
  for (; k + kGroup <= count; k += kGroup) {
    const uint16_t* a[kGroup];
    for (size_t g = 0; g < kGroup; ++g) a[g] = index + (k + g) * stride;
    PooledTermsOf<kGroup>(a, b, w, n, begin, end, out + k);
  }
  for (; k < count; ++k) {
    const uint16_t* a[1] = {index + k * stride};
    PooledTermsOf<1>(a, b, w, n, begin, end, out + k);
  }
}

float RetrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                             size_t end) {
  const DF df;
  const size_t L = hn::Lanes(df);
  float sum = 0.0f;
  size_t i = begin;
  for (; i < end && end - i >= L; i += L) {
    const auto weight = hn::LoadU(df, w + i);
    // A zero weight's lane adds +0.0f, which leaves the sum as skipping it would.
    const auto term = hn::IfThenZeroElse(hn::Eq(weight, hn::Zero(df)), hn::Mul(weight, VecDistance(df, a, b, n, i)));
    sum = AddLanesInOrder(df, term, sum);
  }
  for (; i < end; ++i) {
    if (w[i] != 0.0f) sum += w[i] * ScalarDistance(a, b, n, i);
  }
  return sum;
}

float RetrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return RetrieveTermExactRange(a, b, w, n, 0, n);
}

void Rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t count) {
  const DF df;
  const DU16 du16;
  const hn::RebindToSigned<DF> di;
  const hn::RebindToUnsigned<DF> du;
  const hn::Rebind<uint8_t, DF> du8Quarter;  // one u8 lane per f32 lane
  const hn::ScalableTag<uint8_t> du8;          // 4 x as many lanes
  const size_t L = hn::Lanes(df);
  const size_t step = hn::Lanes(du8);
  const auto k255 = hn::Set(df, 255.0f);
  HWY_ALIGN uint8_t channel[hn::MaxLanes(hn::ScalableTag<uint8_t>())];
  size_t i = 0;
  for (; i + step <= count; i += step) {
    hn::Vec<decltype(du8)> r, g, b;
    hn::LoadInterleaved3(du8, rgb + 3 * i, r, g, b);
    for (size_t c = 0; c < 3; ++c) {
      hn::Store(c == 0 ? r : c == 1 ? g : b, du8, channel);
      for (size_t k = 0; k < step; k += L) {
        const auto value = hn::ConvertTo(df, hn::BitCast(di, hn::PromoteTo(du, hn::LoadU(du8Quarter, channel + k))));
        hn::StoreU(F32ToF16Bits(df, hn::Div(value, k255)), du16, dst + c * planeStride + i + k);
      }
    }
  }
  for (; i < count; ++i) {
    for (size_t c = 0; c < 3; ++c) dst[c * planeStride + i] = zo::half::fromFloat(float(rgb[3 * i + c]) / 255.0f);
  }
}

const char* HalfFamilyTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

// Each wrapper costs one atomic load of hwy::GetChosenTarget() and an indexed call;
// Highway picks the best supported target on the first call and keeps it.

HWY_EXPORT(F32ToF16);
HWY_EXPORT(F16ToF32);
HWY_EXPORT(RoundF16Mul);
HWY_EXPORT(RetrieveTermPooled);
HWY_EXPORT(RetrieveTermPooledBatch);
HWY_EXPORT(RetrieveTermExactRange);
HWY_EXPORT(RetrieveTermExact);
HWY_EXPORT(Rgb8ToPlanarF16);
HWY_EXPORT(HalfFamilyTarget);

void f32ToF16(const float* src, uint16_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToF16)(src, dst, n); }

void f16ToF32(const uint16_t* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F16ToF32)(src, dst, n); }

void roundF16Mul(const float* a, const float* b, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(RoundF16Mul)(a, b, out, n);
}

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermPooled)(a, b, w, n);
}

void retrieveTermPooledBatch(const uint16_t* index, size_t stride, size_t count, const uint16_t* b, const uint16_t* w,
                             size_t n, size_t begin, size_t end, float* out) {
  HWY_DYNAMIC_DISPATCH(RetrieveTermPooledBatch)(index, stride, count, b, w, n, begin, end, out);
}

float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                             size_t end) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExactRange)(a, b, w, n, begin, end);
}

float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExact)(a, b, w, n);
}

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t count) {
  HWY_DYNAMIC_DISPATCH(Rgb8ToPlanarF16)(rgb, dst, planeStride, count);
}

namespace detail {
const char* halfFamilyTarget() { return HWY_DYNAMIC_DISPATCH(HalfFamilyTarget)(); }
}  // namespace detail

}  // namespace zo::simd
#endif  // HWY_ONCE
