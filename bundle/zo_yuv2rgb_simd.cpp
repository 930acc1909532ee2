// The YUV 4:2:0 row kernel, one variant per Highway target. Each step converts L
// pixels (L = 32-bit lanes) in integer lanes; the chroma byte of each pixel pair is
// spread to its two lanes by a table lookup built from the chroma step.
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bundle/zo_yuv2rgb_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "bundle/zo_yuv2rgb_simd.h"

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Yuv420RowToRgb24(const uint8_t* HWY_RESTRICT y, const uint8_t* u, const uint8_t* v, int width,
                      int chromaStep, uint8_t* HWY_RESTRICT rgb) {
  if (width <= 0) return;
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const int L = static_cast<int>(hn::Lanes(d32));
  if (width < L || L < 2) {
    yuv420PixelsToRgb24(y, u, v, 0, width, chromaStep, rgb);
    return;
  }

  // Steps start at even pixels, so lane i takes the chroma byte (i >> 1) * step
  // after the step's first one.
  constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(int32_t);
  HWY_ALIGN int32_t spreadIdx[kMaxLanes];
  for (int i = 0; i < L; ++i) spreadIdx[i] = (i >> 1) * chromaStep;
  const auto spread = hn::SetTableIndices(d32, spreadIdx);

  // The last chroma byte the row may read, and the bytes one step needs; a step
  // whose full chroma load would pass the former loads only the latter.
  const int lastChroma = ((width - 1) >> 1) * chromaStep;
  const size_t stepChroma = static_cast<size_t>(1 + (L / 2 - 1) * chromaStep);

  // The formula with its offsets folded into one constant per channel (exact in
  // integers): C' = 298 Y - 4640, D = U - 128, E = V - 128, so
  // R = (298 Y + 409 V - 56992) >> 8, G = (298 Y - 100 U - 208 V + 34784) >> 8,
  // B = (298 Y + 516 U - 70688) >> 8.
  const auto k298 = hn::Set(d32, 298);
  const auto k409 = hn::Set(d32, 409);
  const auto k100 = hn::Set(d32, 100);
  const auto k208 = hn::Set(d32, 208);
  const auto k516 = hn::Set(d32, 516);
  const auto offR = hn::Set(d32, -56992);
  const auto offG = hn::Set(d32, 34784);
  const auto offB = hn::Set(d32, -70688);

  int x = 0;
  for (; x + L <= width; x += L) {
    const int c0 = (x >> 1) * chromaStep;
    const bool fullLoad = c0 + L - 1 <= lastChroma;
    const auto loadChroma = [&](const uint8_t* row) {
      if (fullLoad) return hn::PromoteTo(d32, hn::LoadU(d8, row + c0));
      HWY_ALIGN uint8_t part[kMaxLanes] = {};
      std::memcpy(part, row + c0, stepChroma);
      return hn::PromoteTo(d32, hn::Load(d8, part));
    };
    const auto uw = loadChroma(u);
    const auto vw = loadChroma(v);
    const auto U = hn::TableLookupLanes(uw, spread);
    const auto V = hn::TableLookupLanes(vw, spread);
    // Named operations, not operators: SVE's sizeless vectors have none.
    const auto C = hn::Mul(hn::PromoteTo(d32, hn::LoadU(d8, y + x)), k298);
    const auto R = hn::ShiftRight<8>(hn::Add(hn::Add(C, hn::Mul(V, k409)), offR));
    const auto G = hn::ShiftRight<8>(hn::Add(hn::Sub(hn::Sub(C, hn::Mul(U, k100)), hn::Mul(V, k208)), offG));
    const auto B = hn::ShiftRight<8>(hn::Add(hn::Add(C, hn::Mul(U, k516)), offB));
    // The saturating narrow to bytes is the clamp to [0, 255].
    hn::StoreInterleaved3(hn::DemoteTo(d8, R), hn::DemoteTo(d8, G), hn::DemoteTo(d8, B), d8, rgb + 3 * x);
  }
  yuv420PixelsToRgb24(y, u, v, x, width, chromaStep, rgb);
}

}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

HWY_EXPORT(Yuv420RowToRgb24);

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb) {
  HWY_DYNAMIC_DISPATCH(Yuv420RowToRgb24)(y, u, v, width, chromaStep, rgb);
}

}  // namespace zo::simd
#endif
