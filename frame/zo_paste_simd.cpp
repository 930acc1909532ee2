// The Lanczos-8 paste row kernel, one variant per Highway target. A pixel whose
// 8 x 8 taps all lie inside the crop is sampled with the three channels (and the
// unused fourth) in one four-lane vector, tap by tap in the per-channel order of
// operations, so its bytes equal the per-channel path's; pixels near the crop
// border take the per-channel path itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "frame/zo_paste_simd.cpp"
#include "frame/zo_paste_simd.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The scalar target has one lane: every pixel takes the per-channel path there.
#if HWY_TARGET != HWY_SCALAR

// One interior pixel: R, G, B and the unused fourth value in four lanes. Each row
// sum adds its products in order of k from the first, the rows add into the sample
// in order of j from 0, as the per-channel path does. Mul then Add: a fused
// multiply-add would round once and change the bytes.
HWY_INLINE void LanczosPixelFourLanes(const float* HWY_RESTRICT rgba4, int side, const float* HWY_RESTRICT lanczos,
                                      const PasteSource& s, float alpha, uint8_t* HWY_RESTRICT dst) {
  const hn::FixedTag<float, 4> d;
  const float* wx = lanczos + kLanczosTaps * s.px;
  const float* wy = lanczos + kLanczosTaps * s.py;
  const size_t rowStride = static_cast<size_t>(side) * 4;
  const float* tap = rgba4 + static_cast<size_t>(s.iy - 3) * rowStride + static_cast<size_t>(s.ix - 3) * 4;
  auto acc = hn::Zero(d);
  for (int j = 0; j < kLanczosTaps; ++j, tap += rowStride) {
    auto rowSum = hn::Mul(hn::LoadU(d, tap), hn::Set(d, wx[0]));
    for (int k = 1; k < kLanczosTaps; ++k) {
      rowSum = hn::Add(rowSum, hn::Mul(hn::LoadU(d, tap + 4 * k), hn::Set(d, wx[k])));
    }
    acc = hn::Add(acc, hn::Mul(rowSum, hn::Set(d, wy[j])));
  }
  HWY_ALIGN float sample[4];
  hn::Store(acc, d, sample);
  for (int c = 0; c < 3; ++c) dst[c] = blendChannel(dst[c], sample[c], alpha);
}

#endif  // HWY_TARGET != HWY_SCALAR

void PasteLanczos8Row(const float* HWY_RESTRICT rgba4, int side, const uint8_t* HWY_RESTRICT mask,
                      const float* HWY_RESTRICT lanczos, const float* HWY_RESTRICT bilinear,
                      const int* HWY_RESTRICT colX, const int* HWY_RESTRICT colY, int rowX, int rowY, int x0, int x1,
                      uint8_t* HWY_RESTRICT dstRow) {
  for (int64_t X = x0; X <= x1; ++X) {
    PasteSource s;
    if (!pasteSource(rowX, rowY, colX[X - x0], colY[X - x0], side, &s)) continue;
    float alpha;
    if (!pasteAlpha(mask, side, bilinear, s, &alpha)) continue;
    uint8_t* dst = dstRow + 3 * static_cast<size_t>(X);
#if HWY_TARGET != HWY_SCALAR
    if (lanczosInterior(s, side)) {
      LanczosPixelFourLanes(rgba4, side, lanczos, s, alpha, dst);
      continue;
    }
#endif
    lanczosPixelPerChannel(rgba4, side, lanczos, s, alpha, dst);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

// PasteLanczos8RowHighwayDispatchTable: the chooser, then the variant of each compiled target.
HWY_EXPORT(PasteLanczos8Row);

void pasteLanczos8Row(const float* rgba4, int side, const uint8_t* mask, const float* lanczos, const float* bilinear,
                      const int* colX, const int* colY, int rowX, int rowY, int x0, int x1, uint8_t* dstRow) {
  HWY_DYNAMIC_DISPATCH(PasteLanczos8Row)(rgba4, side, mask, lanczos, bilinear, colX, colY, rowX, rowY, x0, x1, dstRow);
}

}  // namespace zo::simd
#endif
