// The Lanczos-8 paste row kernel, one variant per Highway target. A pixel is
// sampled with the three channels (and the unused fourth) in one four-lane vector,
// tap by tap in the per-channel order of operations, so its bytes equal the
// per-channel path's; a pixel near the crop border takes only the block of its
// taps that lies inside the crop, which is the per-channel path's skipping.
// Targets with vectors of 256 bits or more sample two interior pixels at once, one
// per 128-bit half: each lane still sees the same operations in the same order, so
// the bytes stay the same.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "frame/zo_paste_simd.cpp"
#include "frame/zo_paste_simd.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The scalar target has one lane: every pixel takes the per-channel path there.
#if HWY_TARGET != HWY_SCALAR

// One pixel: R, G, B and the unused fourth value in four lanes, over the taps
// j0 <= j < j1 and k0 <= k < k1 (the crop rows and columns it reaches; every tap
// for an interior pixel). The taps inside the crop form one block, so each row sum
// adds its products in order of k from the first inside, the rows add into the
// sample in order of j from 0, skipping those outside, as the per-channel path
// does. Mul then Add: a fused multiply-add would round once and change the bytes.
HWY_INLINE void LanczosPixelFourLanes(const float* HWY_RESTRICT rgba4, int side, const float* HWY_RESTRICT lanczos,
                                      const PasteSource& s, int j0, int j1, int k0, int k1, float alpha,
                                      uint8_t* HWY_RESTRICT dst) {
  const hn::FixedTag<float, 4> d;
  const float* wx = lanczos + kLanczosTaps * s.px;
  const float* wy = lanczos + kLanczosTaps * s.py;
  const size_t rowStride = static_cast<size_t>(side) * 4;
  // Offsets, not pointers, until a tap is inside: tap (0, 0) may lie left of or
  // above the crop's origin.
  const ptrdiff_t first = static_cast<ptrdiff_t>(s.iy - 3) * static_cast<ptrdiff_t>(rowStride) +
                          static_cast<ptrdiff_t>(s.ix - 3) * 4;
  auto acc = hn::Zero(d);
  for (int j = j0; j < j1; ++j) {
    const ptrdiff_t row = first + static_cast<ptrdiff_t>(j) * static_cast<ptrdiff_t>(rowStride);
    auto rowSum = hn::Mul(hn::LoadU(d, rgba4 + (row + 4 * k0)), hn::Set(d, wx[k0]));
    for (int k = k0 + 1; k < k1; ++k) {
      rowSum = hn::Add(rowSum, hn::Mul(hn::LoadU(d, rgba4 + (row + 4 * k)), hn::Set(d, wx[k])));
    }
    acc = hn::Add(acc, hn::Mul(rowSum, hn::Set(d, wy[j])));
  }
  HWY_ALIGN float sample[4];
  hn::Store(acc, d, sample);
  for (int c = 0; c < 3; ++c) dst[c] = blendChannel(dst[c], sample[c], alpha);
}

// An interior pixel: all 8 x 8 taps.
HWY_INLINE void LanczosPixelFourLanes(const float* HWY_RESTRICT rgba4, int side, const float* HWY_RESTRICT lanczos,
                                      const PasteSource& s, float alpha, uint8_t* HWY_RESTRICT dst) {
  LanczosPixelFourLanes(rgba4, side, lanczos, s, 0, kLanczosTaps, 0, kLanczosTaps, alpha, dst);
}

// A pixel near the crop border (one that passed the skip rule, so at least one
// row and one column of its taps lie inside): only the taps inside.
HWY_INLINE void LanczosBorderPixelFourLanes(const float* HWY_RESTRICT rgba4, int side,
                                            const float* HWY_RESTRICT lanczos, const PasteSource& s, float alpha,
                                            uint8_t* HWY_RESTRICT dst) {
  // Tap k reads column ix - 3 + k, tap j row iy - 3 + j.
  const int k0 = std::max(0, 3 - s.ix), k1 = std::min(kLanczosTaps, side + 3 - s.ix);
  const int j0 = std::max(0, 3 - s.iy), j1 = std::min(kLanczosTaps, side + 3 - s.iy);
  LanczosPixelFourLanes(rgba4, side, lanczos, s, j0, j1, k0, k1, alpha, dst);
}

#endif  // HWY_TARGET != HWY_SCALAR

// Targets whose vectors can hold 256 bits: two interior pixels per vector, pixel a
// in the lower 128-bit half and pixel b in the upper one (scalable vectors of 128
// bits fall back to one pixel at a time at run time).
#if HWY_MAX_BYTES >= 32
#define ZO_PASTE_PIXEL_PAIRS 1

using PairTag = hn::CappedTag<float, 8>;
using PairVec = hn::Vec<PairTag>;

// How the taps of pixel b lie relative to those of pixel a; the common cases need
// one load per tap instead of two.
enum class PairLayout {
  apart,      // anywhere: one 128-bit load per pixel
  same,       // b reads exactly a's taps: one load, duplicated
  nextColumn  // b reads a's taps one column to the right: one 256-bit load
};

// The four values of tap k of pixel a in the lower half, those of pixel b in the
// upper half.
template <PairLayout kLayout>
HWY_INLINE PairVec LoadPairTap(PairTag d, const float* HWY_RESTRICT a, const float* HWY_RESTRICT b) {
  if constexpr (kLayout == PairLayout::same) {
    return hn::LoadDup128(d, a);
  } else if constexpr (kLayout == PairLayout::nextColumn) {
    return hn::LoadU(d, a);
  } else {
    return hn::ConcatUpperLower(d, hn::LoadDup128(d, b), hn::LoadDup128(d, a));
  }
}

// Four taps of a phase row: those of pixel a (from wa) in the lower half, those of
// pixel b (from wb) in the upper half.
HWY_INLINE PairVec LoadPairWeights(PairTag d, const float* wa, const float* wb) {
  return hn::ConcatUpperLower(d, hn::LoadDup128(d, wb), hn::LoadDup128(d, wa));
}

// Tap k of a phase row, broadcast over each pixel's half, from the rows' taps 0..3
// (lo) and 4..7 (hi) as LoadPairWeights gives them.
template <int k>
HWY_INLINE PairVec PairWeight(PairVec lo, PairVec hi) {
  if constexpr (k < 4) {
    return hn::Broadcast<k>(lo);
  } else {
    return hn::Broadcast<k - 4>(hi);
  }
}

// blendChannel on the six channels of a pair at once: dst x (1 - alpha) + sample x
// alpha, not above 0 (NaN included) gives 0, then at most 255, truncated.
HWY_INLINE void BlendPair(PairTag d, PairVec sample, float alphaA, float alphaB, uint8_t* HWY_RESTRICT dstA,
                          uint8_t* HWY_RESTRICT dstB) {
  const hn::RebindToSigned<PairTag> di;
  const hn::RebindToUnsigned<PairTag> du;
  // Each pixel's three bytes in one word, spread over its half by lane: byte c of
  // the word goes to lane c (lane 3 gets the zero byte).
  const uint32_t wordA = dstA[0] | static_cast<uint32_t>(dstA[1]) << 8 | static_cast<uint32_t>(dstA[2]) << 16;
  const uint32_t wordB = dstB[0] | static_cast<uint32_t>(dstB[1]) << 8 | static_cast<uint32_t>(dstB[2]) << 16;
  const auto shifts = hn::And(hn::ShiftLeft<3>(hn::Iota(du, 0)), hn::Set(du, 31u));
  const auto words = hn::ConcatUpperLower(du, hn::Set(du, wordB), hn::Set(du, wordA));
  const auto lanes = hn::And(hn::Shr(words, shifts), hn::Set(du, 0xFFu));
  const PairVec dst = hn::ConvertTo(d, hn::BitCast(di, lanes));
  HWY_ALIGN int32_t bytes[hn::MaxLanes(di)];
  const PairVec alpha = hn::ConcatUpperLower(d, hn::Set(d, alphaB), hn::Set(d, alphaA));
  const PairVec keep = hn::ConcatUpperLower(d, hn::Set(d, 1.0f - alphaB), hn::Set(d, 1.0f - alphaA));
  PairVec out = hn::Add(hn::Mul(dst, keep), hn::Mul(sample, alpha));
  out = hn::IfThenElseZero(hn::Gt(out, hn::Zero(d)), out);
  out = hn::Min(out, hn::Set(d, 255.0f));
  hn::Store(hn::ConvertTo(di, out), di, bytes);
  for (int c = 0; c < 3; ++c) dstA[c] = static_cast<uint8_t>(bytes[c]);
  for (int c = 0; c < 3; ++c) dstB[c] = static_cast<uint8_t>(bytes[4 + c]);
}

// One row sum of a pair: the products of taps 0..7 added in order from the first.
template <PairLayout kLayout>
HWY_INLINE PairVec PairRowSum(PairTag d, const float* HWY_RESTRICT a, const float* HWY_RESTRICT b, PairVec lo,
                              PairVec hi) {
  PairVec sum = hn::Mul(LoadPairTap<kLayout>(d, a, b), PairWeight<0>(lo, hi));
  sum = hn::Add(sum, hn::Mul(LoadPairTap<kLayout>(d, a + 4, b + 4), PairWeight<1>(lo, hi)));
  sum = hn::Add(sum, hn::Mul(LoadPairTap<kLayout>(d, a + 8, b + 8), PairWeight<2>(lo, hi)));
  sum = hn::Add(sum, hn::Mul(LoadPairTap<kLayout>(d, a + 12, b + 12), PairWeight<3>(lo, hi)));
  sum = hn::Add(sum, hn::Mul(LoadPairTap<kLayout>(d, a + 16, b + 16), PairWeight<4>(lo, hi)));
  sum = hn::Add(sum, hn::Mul(LoadPairTap<kLayout>(d, a + 20, b + 20), PairWeight<5>(lo, hi)));
  sum = hn::Add(sum, hn::Mul(LoadPairTap<kLayout>(d, a + 24, b + 24), PairWeight<6>(lo, hi)));
  return hn::Add(sum, hn::Mul(LoadPairTap<kLayout>(d, a + 28, b + 28), PairWeight<7>(lo, hi)));
}

// Two interior pixels, each lane through the operations of LanczosPixelFourLanes in
// the same order: row sums over k, then acc = acc + rowSum x wy[j] over j from 0.
// (Sizeless SVE vectors cannot be held in arrays, hence the rows written out.)
template <PairLayout kLayout>
HWY_INLINE void LanczosPixelPair(const float* HWY_RESTRICT rgba4, int side, const float* HWY_RESTRICT lanczos,
                                 const PasteSource& a, const PasteSource& b, float alphaA, float alphaB,
                                 uint8_t* HWY_RESTRICT dstA, uint8_t* HWY_RESTRICT dstB) {
  const PairTag d;
  const float* wxA = lanczos + kLanczosTaps * a.px;
  const float* wxB = lanczos + kLanczosTaps * b.px;
  const float* wyA = lanczos + kLanczosTaps * a.py;
  const float* wyB = lanczos + kLanczosTaps * b.py;
  const PairVec wxLo = LoadPairWeights(d, wxA, wxB), wxHi = LoadPairWeights(d, wxA + 4, wxB + 4);
  const PairVec wyLo = LoadPairWeights(d, wyA, wyB), wyHi = LoadPairWeights(d, wyA + 4, wyB + 4);
  const size_t s = static_cast<size_t>(side) * 4;  // floats per crop row
  const float* tapA = rgba4 + static_cast<size_t>(a.iy - 3) * s + static_cast<size_t>(a.ix - 3) * 4;
  const float* tapB = rgba4 + static_cast<size_t>(b.iy - 3) * s + static_cast<size_t>(b.ix - 3) * 4;
  const auto row = [&](size_t j) { return PairRowSum<kLayout>(d, tapA + j * s, tapB + j * s, wxLo, wxHi); };
  PairVec acc = hn::Zero(d);
  acc = hn::Add(acc, hn::Mul(row(0), PairWeight<0>(wyLo, wyHi)));
  acc = hn::Add(acc, hn::Mul(row(1), PairWeight<1>(wyLo, wyHi)));
  acc = hn::Add(acc, hn::Mul(row(2), PairWeight<2>(wyLo, wyHi)));
  acc = hn::Add(acc, hn::Mul(row(3), PairWeight<3>(wyLo, wyHi)));
  acc = hn::Add(acc, hn::Mul(row(4), PairWeight<4>(wyLo, wyHi)));
  acc = hn::Add(acc, hn::Mul(row(5), PairWeight<5>(wyLo, wyHi)));
  acc = hn::Add(acc, hn::Mul(row(6), PairWeight<6>(wyLo, wyHi)));
  acc = hn::Add(acc, hn::Mul(row(7), PairWeight<7>(wyLo, wyHi)));
  BlendPair(d, acc, alphaA, alphaB, dstA, dstB);
}

HWY_INLINE void LanczosPixelPairAnyLayout(const float* HWY_RESTRICT rgba4, int side, const float* HWY_RESTRICT lanczos,
                                          const PasteSource& a, const PasteSource& b, float alphaA, float alphaB,
                                          uint8_t* HWY_RESTRICT dstA, uint8_t* HWY_RESTRICT dstB) {
  if (b.iy == a.iy && b.ix == a.ix) {
    LanczosPixelPair<PairLayout::same>(rgba4, side, lanczos, a, b, alphaA, alphaB, dstA, dstB);
  } else if (b.iy == a.iy && b.ix == a.ix + 1) {
    LanczosPixelPair<PairLayout::nextColumn>(rgba4, side, lanczos, a, b, alphaA, alphaB, dstA, dstB);
  } else {
    LanczosPixelPair<PairLayout::apart>(rgba4, side, lanczos, a, b, alphaA, alphaB, dstA, dstB);
  }
}

// Steps 1 to 4 (position, skip rule, mask alpha) for a run of up to kRun pixels,
// worked out many lanes at a time before any pixel is sampled.
constexpr int kRun = 64;
enum PixelKind : int32_t { kLeave = 0, kBorder = 1, kInterior = 2 };

struct PixelRun {
  HWY_ALIGN int32_t ix[kRun];
  HWY_ALIGN int32_t iy[kRun];
  HWY_ALIGN int32_t px[kRun];
  HWY_ALIGN int32_t py[kRun];
  HWY_ALIGN int32_t kind[kRun];
  HWY_ALIGN float alpha[kRun];
};

// Pixel i of the run by the scalar steps.
HWY_INLINE void ClassifyOne(int32_t rowX, int32_t rowY, int32_t colX, int32_t colY, int side,
                            const uint8_t* HWY_RESTRICT mask, const float* HWY_RESTRICT bilinear, int i,
                            PixelRun& run) {
  PasteSource s;
  float alpha = 0.0f;
  int32_t kind = kLeave;
  if (pasteSource(rowX, rowY, colX, colY, side, &s) && pasteAlpha(mask, side, bilinear, s, &alpha)) {
    kind = lanczosInterior(s, side) ? kInterior : kBorder;
  }
  run.ix[i] = s.ix, run.iy[i] = s.iy, run.px[i] = s.px, run.py[i] = s.py;
  run.kind[i] = kind;
  run.alpha[i] = alpha;
}

// The vector steps need side x side below 2^31 (int32 offsets into the mask) and
// a mask of at least one 32-bit word.
constexpr int kMaxLaneSide = 46340;

// One mask byte per lane: byte `shift / 8` of the 32-bit word at byte offset base,
// 0 where the tap lies outside the mask.
template <class DI>
HWY_INLINE hn::Vec<DI> MaskByte(DI di, hn::Vec<DI> word, hn::Vec<DI> shift, hn::Mask<DI> inside) {
  const hn::RebindToUnsigned<DI> du;
  const auto bytes = hn::Shr(hn::BitCast(du, word), hn::BitCast(du, shift));
  return hn::IfThenElseZero(inside, hn::BitCast(di, hn::And(bytes, hn::Set(du, 0xFFu))));
}

// The 32-bit mask words holding taps off and off + 1 of each lane, read at an
// offset clamped into the mask so that no read leaves it, and the shifts that
// find the two bytes in them (shifts past the word wrap; their lanes are outside).
template <class DI>
HWY_INLINE hn::Vec<DI> MaskWord(DI di, const uint8_t* HWY_RESTRICT mask, int lastWord, hn::Vec<DI> off,
                                hn::Vec<DI>* shift0, hn::Vec<DI>* shift1) {
  const auto base = hn::Min(hn::Max(off, hn::Zero(di)), hn::Set(di, lastWord));
  const auto delta = hn::Sub(off, base);  // -1..3 wherever a tap is inside
  *shift0 = hn::And(hn::ShiftLeft<3>(delta), hn::Set(di, 31));
  *shift1 = hn::And(hn::ShiftLeft<3>(hn::Add(delta, hn::Set(di, 1))), hn::Set(di, 31));
  return hn::GatherOffset(di, reinterpret_cast<const int32_t*>(mask), base);
}

// Lanes i .. i + Lanes - 1 of the run (all within it), the same arithmetic as
// pasteSource, pasteAlpha and lanczosInterior in every lane.
template <class DI>
HWY_INLINE void ClassifyLanes(DI di, int32_t rowX, int32_t rowY, const int* HWY_RESTRICT colX,
                              const int* HWY_RESTRICT colY, int side, const uint8_t* HWY_RESTRICT mask,
                              const float* HWY_RESTRICT bilinear, int i, PixelRun& run) {
  const hn::RebindToUnsigned<DI> du;
  const hn::Rebind<float, DI> df;
  using VI = hn::Vec<DI>;
  // Positions in two's complement, as addCoord.
  const VI sx =
      hn::BitCast(di, hn::Add(hn::BitCast(du, hn::LoadU(di, colX + i)), hn::Set(du, static_cast<uint32_t>(rowX))));
  const VI sy =
      hn::BitCast(di, hn::Add(hn::BitCast(du, hn::LoadU(di, colY + i)), hn::Set(du, static_cast<uint32_t>(rowY))));
  const VI ix = hn::ShiftRight<kCoordBits>(sx), iy = hn::ShiftRight<kCoordBits>(sy);
  const VI phaseMask = hn::Set(di, kPhases - 1);
  const VI px = hn::And(hn::ShiftRight<kPhaseShift>(sx), phaseMask);
  const VI py = hn::And(hn::ShiftRight<kPhaseShift>(sy), phaseMask);
  const VI minusTwo = hn::Set(di, -2), minusOne = hn::Set(di, -1), vSide = hn::Set(di, side);
  const VI vSideLess1 = hn::Set(di, side - 1);
  const auto valid =
      hn::And(hn::And(hn::Gt(ix, minusTwo), hn::Lt(ix, vSide)), hn::And(hn::Gt(iy, minusTwo), hn::Lt(iy, vSide)));
  // Mask taps (ix, iy), (ix + 1, iy), (ix, iy + 1), (ix + 1, iy + 1) of valid lanes.
  const auto left = hn::Gt(ix, minusOne), right = hn::Lt(ix, vSideLess1);
  const auto top = hn::And(valid, hn::Gt(iy, minusOne)), bottom = hn::And(valid, hn::Lt(iy, vSideLess1));
  const VI off = hn::Add(hn::Mul(hn::IfThenElseZero(valid, iy), vSide), hn::IfThenElseZero(valid, ix));
  const int lastWord = side * side - 4;
  VI shiftTop0, shiftTop1, shiftBottom0, shiftBottom1;
  const VI wordTop = MaskWord(di, mask, lastWord, off, &shiftTop0, &shiftTop1);
  const VI wordBottom = MaskWord(di, mask, lastWord, hn::Add(off, vSide), &shiftBottom0, &shiftBottom1);
  const auto m00 = hn::ConvertTo(df, MaskByte(di, wordTop, shiftTop0, hn::And(top, left)));
  const auto m01 = hn::ConvertTo(df, MaskByte(di, wordTop, shiftTop1, hn::And(top, right)));
  const auto m10 = hn::ConvertTo(df, MaskByte(di, wordBottom, shiftBottom0, hn::And(bottom, left)));
  const auto m11 = hn::ConvertTo(df, MaskByte(di, wordBottom, shiftBottom1, hn::And(bottom, right)));
  const VI pxIndex = hn::ShiftLeft<1>(px), pyIndex = hn::ShiftLeft<1>(py);
  const VI one = hn::Set(di, 1);
  const auto wx0 = hn::GatherIndex(df, bilinear, pxIndex), wx1 = hn::GatherIndex(df, bilinear, hn::Add(pxIndex, one));
  const auto wy0 = hn::GatherIndex(df, bilinear, pyIndex), wy1 = hn::GatherIndex(df, bilinear, hn::Add(pyIndex, one));
  const auto topRow = hn::Add(hn::Mul(wx1, m01), hn::Mul(wx0, m00));
  const auto bottomRow = hn::Add(hn::Mul(wx1, m11), hn::Mul(wx0, m10));
  const auto level = hn::Round(hn::Add(hn::Mul(topRow, wy0), hn::Mul(bottomRow, wy1)));
  const auto blends = hn::And(valid, hn::RebindMask(di, hn::Gt(level, hn::Zero(df))));
  const VI sideLess4 = hn::Set(di, side - 4);
  const auto interior = hn::And(hn::And(hn::Gt(ix, hn::Set(di, 2)), hn::Lt(ix, sideLess4)),
                                hn::And(hn::Gt(iy, hn::Set(di, 2)), hn::Lt(iy, sideLess4)));
  const VI kind = hn::IfThenElseZero(blends, hn::IfThenElse(interior, hn::Set(di, kInterior), hn::Set(di, kBorder)));
  hn::StoreU(ix, di, run.ix + i);
  hn::StoreU(iy, di, run.iy + i);
  hn::StoreU(px, di, run.px + i);
  hn::StoreU(py, di, run.py + i);
  hn::StoreU(kind, di, run.kind + i);
  hn::StoreU(hn::Div(level, hn::Set(df, 255.0f)), df, run.alpha + i);
}

// Pixels x0 .. x0 + n - 1 (n <= kRun) of the row.
HWY_INLINE void ClassifyRun(int32_t rowX, int32_t rowY, const int* HWY_RESTRICT colX, const int* HWY_RESTRICT colY,
                            int side, const uint8_t* HWY_RESTRICT mask, const float* HWY_RESTRICT bilinear, int n,
                            PixelRun& run) {
  int i = 0;
  if (side >= 2 && side <= kMaxLaneSide) {
    const hn::ScalableTag<int32_t> di;
    const int lanes = static_cast<int>(hn::Lanes(di));
    if (lanes <= kRun) {
      for (; i + lanes <= n; i += lanes) ClassifyLanes(di, rowX, rowY, colX, colY, side, mask, bilinear, i, run);
    }
  }
  for (; i < n; ++i) ClassifyOne(rowX, rowY, colX[i], colY[i], side, mask, bilinear, i, run);
}

// Pairs of interior pixels of a row, in runs classified ahead; border pixels one
// by one.
void PasteRowInPairs(const float* HWY_RESTRICT rgba4, int side, const uint8_t* HWY_RESTRICT mask,
                     const float* HWY_RESTRICT lanczos, const float* HWY_RESTRICT bilinear,
                     const int* HWY_RESTRICT colX, const int* HWY_RESTRICT colY, int rowX, int rowY, int x0, int x1,
                     uint8_t* HWY_RESTRICT dstRow) {
  // An interior pixel waiting for a second one; pixels are independent, so the
  // order in which they are finished does not matter.
  bool held = false;
  PasteSource heldSource{};
  float heldAlpha = 0.0f;
  uint8_t* heldDst = nullptr;
  PixelRun run;
  for (int64_t start = x0; start <= x1; start += kRun) {
    const int n = static_cast<int>(std::min<int64_t>(kRun, x1 - start + 1));
    const size_t first = static_cast<size_t>(start - x0);
    ClassifyRun(rowX, rowY, colX + first, colY + first, side, mask, bilinear, n, run);
    for (int i = 0; i < n; ++i) {
      const int32_t kind = run.kind[i];
      if (kind == kLeave) continue;
      const PasteSource s{run.ix[i], run.iy[i], run.px[i], run.py[i]};
      const float alpha = run.alpha[i];
      uint8_t* dst = dstRow + 3 * static_cast<size_t>(start + i);
      if (kind == kBorder) {
        LanczosBorderPixelFourLanes(rgba4, side, lanczos, s, alpha, dst);
      } else if (held) {
        LanczosPixelPairAnyLayout(rgba4, side, lanczos, heldSource, s, heldAlpha, alpha, heldDst, dst);
        held = false;
      } else {
        heldSource = s, heldAlpha = alpha, heldDst = dst;
        held = true;
      }
    }
  }
  if (held) LanczosPixelFourLanes(rgba4, side, lanczos, heldSource, heldAlpha, heldDst);
}

#endif  // HWY_MAX_BYTES >= 32

#if HWY_TARGET == HWY_SCALAR

// The scalar target: every pixel by the per-channel path.
HWY_INLINE void PasteRowPerChannel(const float* HWY_RESTRICT rgba4, int side, const uint8_t* HWY_RESTRICT mask,
                                   const float* HWY_RESTRICT lanczos, const float* HWY_RESTRICT bilinear,
                                   const int* HWY_RESTRICT colX, const int* HWY_RESTRICT colY, int rowX, int rowY,
                                   int x0, int x1, uint8_t* HWY_RESTRICT dstRow) {
  for (int64_t X = x0; X <= x1; ++X) {
    PasteSource s;
    if (!pasteSource(rowX, rowY, colX[X - x0], colY[X - x0], side, &s)) continue;
    float alpha;
    if (!pasteAlpha(mask, side, bilinear, s, &alpha)) continue;
    lanczosPixelPerChannel(rgba4, side, lanczos, s, alpha, dstRow + 3 * static_cast<size_t>(X));
  }
}

#else

// Four-lane targets: one pixel at a time, the steps in turn.
HWY_INLINE void PasteRowOneByOne(const float* HWY_RESTRICT rgba4, int side, const uint8_t* HWY_RESTRICT mask,
                                 const float* HWY_RESTRICT lanczos, const float* HWY_RESTRICT bilinear,
                                 const int* HWY_RESTRICT colX, const int* HWY_RESTRICT colY, int rowX, int rowY, int x0,
                                 int x1, uint8_t* HWY_RESTRICT dstRow) {
  for (int64_t X = x0; X <= x1; ++X) {
    PasteSource s;
    if (!pasteSource(rowX, rowY, colX[X - x0], colY[X - x0], side, &s)) continue;
    float alpha;
    if (!pasteAlpha(mask, side, bilinear, s, &alpha)) continue;
    uint8_t* dst = dstRow + 3 * static_cast<size_t>(X);
    if (lanczosInterior(s, side)) {
      LanczosPixelFourLanes(rgba4, side, lanczos, s, alpha, dst);
    } else {
      LanczosBorderPixelFourLanes(rgba4, side, lanczos, s, alpha, dst);
    }
  }
}

#endif  // HWY_TARGET == HWY_SCALAR

void PasteLanczos8Row(const float* HWY_RESTRICT rgba4, int side, const uint8_t* HWY_RESTRICT mask,
                      const float* HWY_RESTRICT lanczos, const float* HWY_RESTRICT bilinear,
                      const int* HWY_RESTRICT colX, const int* HWY_RESTRICT colY, int rowX, int rowY, int x0, int x1,
                      uint8_t* HWY_RESTRICT dstRow) {
#if HWY_TARGET == HWY_SCALAR
  PasteRowPerChannel(rgba4, side, mask, lanczos, bilinear, colX, colY, rowX, rowY, x0, x1, dstRow);
#else
#ifdef ZO_PASTE_PIXEL_PAIRS
  if (hn::Lanes(PairTag()) == 8) {
    PasteRowInPairs(rgba4, side, mask, lanczos, bilinear, colX, colY, rowX, rowY, x0, x1, dstRow);
    return;
  }
#endif
  PasteRowOneByOne(rgba4, side, mask, lanczos, bilinear, colX, colY, rowX, rowY, x0, x1, dstRow);
#endif
}

#undef ZO_PASTE_PIXEL_PAIRS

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
