// Int8ConvVNNI's vector kernels, one build per instruction set: the range scan, the
// quantisation of a run at any stride, the conversion of a row block's sums to
// float, the 16-bit row sums (which may write that output from their registers) and
// the four-column form's transforms. The row sums keep a tile of 4 output
// channels x up to 3 vectors of output pixels in registers across every tap and
// input channel: per channel pair, each pixel vector is loaded once and each
// channel's weight pair broadcast once, and a widening 16 x 16 -> 32-bit
// multiply-add (pmaddwd on x86, smlal on Arm) forms the two products at 32 bits
// (255 x -128 never saturates, nor do the transformed values).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "graph/int8conv_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "graph/int8conv_kernels.h"

// A pixel's channel pair read as one 32-bit lane puts the group's first channel in
// the low half.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "channel pairs assume little-endian lanes");

HWY_BEFORE_NAMESPACE();
namespace zo::int8conv {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;

// The scalar rule lane by lane: a value replaces a bound only when it compares below
// (above) it, so NaN never does. Min and max of the same set do not depend on the
// order, and -0 never replaces the starting +0, so the lanes may be folded in any order.
void RangeScan(const float* HWY_RESTRICT x, size_t count, float* lo, float* hi) {
  const DF df;
  const size_t L = hn::Lanes(df);
  auto vlo = hn::Set(df, *lo), vhi = hn::Set(df, *hi);
  size_t i = 0;
  for (; i + L <= count; i += L) {
    const auto v = hn::LoadU(df, x + i);
    vlo = hn::IfThenElse(hn::Lt(v, vlo), v, vlo);
    vhi = hn::IfThenElse(hn::Gt(v, vhi), v, vhi);
  }
  HWY_ALIGN float lanes[hn::MaxLanes(DF())];
  hn::Store(vlo, df, lanes);
  ref::rangeScan(lanes, L, lo, hi);
  hn::Store(vhi, df, lanes);
  ref::rangeScan(lanes, L, lo, hi);
  ref::rangeScan(x + i, count - i, lo, hi);
}

// clamp(zp + rint(x / scale), 0, 255) with NaN going to 0, as the scalar rule:
// division, round half to even, one addition.
HWY_INLINE hn::Vec<DI> Quantise(hn::Vec<DF> x, hn::Vec<DF> scale, hn::Vec<DF> zp) {
  const DF df;
  const auto v = hn::Add(zp, hn::Round(hn::Div(x, scale)));
  const auto zero = hn::Zero(df);
  return hn::ConvertTo(DI(), hn::Min(hn::IfThenElse(hn::Ge(v, zero), v, zero), hn::Set(df, 255.0f)));
}

// Position k of a run reads column first + k x step: consecutive columns at step 1,
// a gather of every step-th column otherwise.
HWY_INLINE hn::Vec<DF> LoadColumns(const float* HWY_RESTRICT at, int step, hn::Vec<DI> offsets) {
  if (step == 1) return hn::LoadU(DF(), at);
  return hn::GatherIndex(DF(), at, offsets);
}

// Positions [begin, end) of a run, all inside the image. A group of one pixel that
// fills 32 bits (two 16-bit or four 8-bit values) is assembled in a 32-bit lane,
// lowest channel lowest; others are stored value by value.
void QuantiseInside(const float* HWY_RESTRICT row, size_t plane, int channels, int64_t first, int step, int begin,
                    int end, float scale, int32_t zp, const Layout& layout, void* out) {
  const DF df;
  const DI di;
  const int L = static_cast<int>(hn::Lanes(df)), G = layout.group;
  const int bits = 8 * layout.elementBytes;
  const uint32_t xorByte = layout.signedInput ? 0x80u : 0u;
  const auto vScale = hn::Set(df, scale), vZp = hn::Set(df, static_cast<float>(zp));
  const auto offsets = hn::Mul(hn::Iota(di, 0), hn::Set(di, step));
  const auto channel = [&](int e, int k) {
    if (e >= channels) return hn::Set(di, zp);
    const float* at = row + e * plane + static_cast<size_t>(first + static_cast<int64_t>(k) * step);
    return Quantise(LoadColumns(at, step, offsets), vScale, vZp);
  };
  int k = begin;
  if (G * bits == 32) {
    const auto flip = hn::Set(di, static_cast<int32_t>(xorByte * 0x01010101u));
    for (; k + L <= end; k += L) {
      auto word = channel(0, k);
      for (int e = 1; e < G; ++e) word = hn::Or(word, hn::ShiftLeftSame(channel(e, k), e * bits));
      auto* words = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(out) + static_cast<size_t>(k) * 4);
      hn::StoreU(hn::Xor(word, flip), di, words);
    }
    return;
  }
  HWY_ALIGN int32_t lanes[hn::MaxLanes(DI())];
  for (; k + L <= end; k += L)
    for (int e = 0; e < G; ++e) {
      hn::Store(channel(e, k), di, lanes);
      for (int l = 0; l < L; ++l) {
        const size_t at = static_cast<size_t>(k + l) * G + e;
        if (layout.elementBytes == 2) {
          static_cast<uint16_t*>(out)[at] = static_cast<uint16_t>(lanes[l]);
        } else {
          static_cast<uint8_t*>(out)[at] = static_cast<uint8_t>(static_cast<uint32_t>(lanes[l]) ^ xorByte);
        }
      }
    }
}

// The smallest k >= 0 with first + k x step >= bound, at most count.
int64_t FirstAtOrPast(int64_t first, int step, int64_t bound, int count) {
  if (first >= bound) return 0;
  return std::min<int64_t>((bound - first + step - 1) / step, count);
}

void QuantiseRun(const float* HWY_RESTRICT row, size_t plane, int channels, int width, int64_t first, int step,
                 int count, float scale, int32_t zp, const Layout& layout, void* out) {
  // Positions [inBegin, inEnd) lie inside the image.
  const int inBegin = static_cast<int>(FirstAtOrPast(first, step, 0, count));
  const int inEnd = static_cast<int>(std::max<int64_t>(FirstAtOrPast(first, step, width, count), inBegin));
  ref::quantiseRun(row, plane, channels, width, first, step, 0, inBegin, scale, zp, layout, out);
  QuantiseInside(row, plane, channels, first, step, inBegin, inEnd, scale, zp, layout, out);
  // The vector loop's tail, then the columns right of the image.
  const int L = static_cast<int>(hn::Lanes(DF()));
  const int vectorEnd = inBegin + (inEnd - inBegin) / L * L;
  ref::quantiseRun(row, plane, channels, width, first, step, vectorEnd, count, scale, zp, layout, out);
}

// float(sums - correction) x scale + bias, lane by lane (the difference wrapping).
HWY_INLINE hn::Vec<DF> Dequantise(hn::Vec<DI> sums, hn::Vec<DI> correction, hn::Vec<DF> scale, hn::Vec<DF> bias) {
  return hn::Add(hn::Mul(hn::ConvertTo(DF(), hn::Sub(sums, correction)), scale), bias);
}

void DequantiseRow(const int32_t* HWY_RESTRICT acc, int count, int32_t correction, float scale, float bias,
                   float* HWY_RESTRICT y) {
  const DF df;
  const DI di;
  const int L = static_cast<int>(hn::Lanes(df));
  const auto vCorrection = hn::Set(di, correction);
  const auto vScale = hn::Set(df, scale), vBias = hn::Set(df, bias);
  int i = 0;
  for (; i + L <= count; i += L) hn::StoreU(Dequantise(hn::LoadU(di, acc + i), vCorrection, vScale, vBias), df, y + i);
  ref::dequantiseRow(acc + i, count - i, correction, scale, bias, y + i);
}

#if HWY_TARGET != HWY_SCALAR

using D32 = hn::ScalableTag<int32_t>;
using D16 = hn::Repartition<int16_t, D32>;
using V32 = hn::Vec<D32>;
using V16 = hn::Vec<D16>;

constexpr int kTileChannels = kWideLayout.tileChannels;
// Pixel vectors per tile. On x86 below AVX-512 the 3-vector tile's 12 sums, 3
// inputs and a weight pair fill the 16 registers exactly, and Clang then spills a
// sum in the loop; on SVE (without SVE2) the widening products take both halves'
// 24 sums and temporaries beside them, and GCC spills one. There tiles take 2.
#if (defined(__clang__) && HWY_ARCH_X86 && HWY_TARGET != HWY_AVX3 && HWY_TARGET != HWY_AVX3_DL) || \
    (!defined(__clang__) && (HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE_256))
constexpr int kMostVectors = 2;
#else
constexpr int kMostVectors = 3;
#endif
static_assert(kTileChannels == 4, "the tiles below name four channels");

// A channel's weight pair in every 32-bit lane.
HWY_INLINE V16 WeightPair(const int16_t* w) {
  int32_t pair;
  std::memcpy(&pair, w, sizeof pair);
  return hn::BitCast(D16(), hn::Set(D32(), pair));
}

HWY_INLINE void Mac(V16 q, V16 w, V32& sum0, V32& sum1) {
  sum0 = hn::ReorderWidenMulAccumulate(D32(), q, w, sum0, sum1);
}

// The first `valid` lanes of v to p: the whole vector, or through an aligned copy.
template <class D, typename T>
HWY_INLINE void StoreFirst(hn::Vec<D> v, D d, int valid, T* HWY_RESTRICT p) {
  if (valid == static_cast<int>(hn::Lanes(d))) return hn::StoreU(v, d, p);
  HWY_ALIGN T lanes[hn::MaxLanes(D())];
  hn::Store(v, d, lanes);
  std::memcpy(p, lanes, static_cast<size_t>(valid) * sizeof(T));
}

// Channel m's vector at column ox with `valid` pixels: its sums to acc's row, or
// dequantised to out's.
HWY_INLINE void StoreSums(V32 sum0, V32 sum1, int valid, int m, int ox, int32_t* HWY_RESTRICT acc, size_t accStride,
                          const RowOutput* out) {
  const auto sums = hn::RearrangeToOddPlusEven(sum0, sum1);
  if (!out) return StoreFirst(sums, D32(), valid, acc + static_cast<size_t>(m) * accStride + ox);
  if (m >= out->channels) return;
  const DF df;
  const auto y = Dequantise(sums, hn::Set(D32(), out->correction[m]), hn::Set(df, out->scale[m]),
                            hn::Set(df, out->bias[m]));
  StoreFirst(y, df, valid, out->y + static_cast<size_t>(m) * out->yStride + ox);
}

template <bool kLoad>
HWY_INLINE V16 LoadIf(const int16_t* p, V16 otherwise) {
  if constexpr (kLoad) {
    return hn::LoadU(D16(), p);
  } else {
    return otherwise;
  }
}

// One channel's weight pair times kVectors pixel vectors.
template <int kVectors>
HWY_INLINE void MacVectors(V16 q0, V16 q1, V16 q2, V16 w, V32& s0, V32& t0, V32& s1, V32& t1, V32& s2, V32& t2) {
  Mac(q0, w, s0, t0);
  if constexpr (kVectors > 1) Mac(q1, w, s1, t1);
  if constexpr (kVectors > 2) Mac(q2, w, s2, t2);
}

// One channel's kVectors vectors of sums from column ox, the last with `valid` pixels.
template <int kVectors>
HWY_INLINE void StoreChannel(V32 s0, V32 t0, V32 s1, V32 t1, V32 s2, V32 t2, int valid, int m, int ox,
                             int32_t* HWY_RESTRICT acc, size_t accStride, const RowOutput* out) {
  const int L = static_cast<int>(hn::Lanes(D32()));
  StoreSums(s0, t0, kVectors == 1 ? valid : L, m, ox, acc, accStride, out);
  if constexpr (kVectors > 1) StoreSums(s1, t1, kVectors == 2 ? valid : L, m, ox + L, acc, accStride, out);
  if constexpr (kVectors > 2) StoreSums(s2, t2, valid, m, ox + 2 * L, acc, accStride, out);
}

// Channels m0 .. m0 + 3 x kVectors (1 to 3) vectors of pixels from column ox, of
// which the last stores `valid` pixels. Named accumulators: sizeless (SVE) vectors
// cannot live in arrays; those of absent vectors are never touched.
template <int kVectors>
void Tile(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
          const int16_t* HWY_RESTRICT w, int ox, int valid, int m0, int32_t* HWY_RESTRICT acc, size_t accStride,
          const RowOutput* out) {
  static_assert(kVectors >= 1 && kVectors <= 3, "three vectors fill the registers");
  const D32 d32;
  const D16 d16;
  const size_t L = hn::Lanes(d32);
  const V32 z = hn::Zero(d32);
  V32 a00 = z, a01 = z, a02 = z, a10 = z, a11 = z, a12 = z, a20 = z, a21 = z, a22 = z, a30 = z, a31 = z, a32 = z;
  V32 b00 = z, b01 = z, b02 = z, b10 = z, b11 = z, b12 = z, b20 = z, b21 = z, b22 = z, b30 = z, b31 = z, b32 = z;
  for (int i = 0; i < nTaps; ++i) {
    const int16_t* q = static_cast<const int16_t*>(taps[i]) + static_cast<size_t>(ox) * 2;
    const int16_t* wg = w + static_cast<size_t>(tapIds[i]) * groups * kTileChannels * 2;
    for (int g = 0; g < groups; ++g, q += groupStride, wg += kTileChannels * 2) {
      // All pixel vectors first, then one weight pair at a time: 12 sums, 3 pixel
      // vectors and a weight pair fill AVX2's 16 registers without spilling a sum.
      const V16 q0 = hn::LoadU(d16, q);
      const V16 q1 = LoadIf<(kVectors > 1)>(q + 2 * L, q0), q2 = LoadIf<(kVectors > 2)>(q + 4 * L, q0);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg), a00, b00, a01, b01, a02, b02);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 2), a10, b10, a11, b11, a12, b12);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 4), a20, b20, a21, b21, a22, b22);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 6), a30, b30, a31, b31, a32, b32);
    }
  }
  StoreChannel<kVectors>(a00, b00, a01, b01, a02, b02, valid, m0, ox, acc, accStride, out);
  StoreChannel<kVectors>(a10, b10, a11, b11, a12, b12, valid, m0 + 1, ox, acc, accStride, out);
  StoreChannel<kVectors>(a20, b20, a21, b21, a22, b22, valid, m0 + 2, ox, acc, accStride, out);
  StoreChannel<kVectors>(a30, b30, a31, b31, a32, b32, valid, m0 + 3, ox, acc, accStride, out);
}

using DU32 = hn::RebindToUnsigned<D32>;
using VU32 = hn::Vec<DU32>;

// B^T d for L positions at a time: position j reads positions 4j .. 4j + 5, here two
// four-way deinterleaving loads of channel pairs (32-bit lanes), then 16-bit lane
// arithmetic, exact within the ranges the header states.
void WinogradInput(const uint16_t* HWY_RESTRICT row, int count, int16_t* HWY_RESTRICT out, size_t componentStride) {
  const DU32 du;
  const D16 d16;
  const int L = static_cast<int>(hn::Lanes(du));
  const auto* pairs = reinterpret_cast<const uint32_t*>(row);
  const auto times4 = [](V16 v) { return hn::ShiftLeft<2>(v); };
  int j = 0;
  for (; j + L <= count; j += L) {
    VU32 p0, p1, p2, p3, p4, p5, p6, p7;
    hn::LoadInterleaved4(du, pairs + static_cast<size_t>(j) * 4, p0, p1, p2, p3);
    hn::LoadInterleaved4(du, pairs + static_cast<size_t>(j) * 4 + 4, p4, p5, p6, p7);
    const V16 d0 = hn::BitCast(d16, p0), d1 = hn::BitCast(d16, p1), d2 = hn::BitCast(d16, p2);
    const V16 d3 = hn::BitCast(d16, p3), d4 = hn::BitCast(d16, p4), d5 = hn::BitCast(d16, p5);
    const V16 twice31 = hn::ShiftLeft<1>(hn::Sub(d3, d1)), d4m2 = hn::Sub(d4, d2);
    int16_t* o = out + static_cast<size_t>(j) * 2;
    hn::StoreU(hn::Add(hn::Sub(times4(hn::Sub(d0, d2)), d2), d4), d16, o);
    hn::StoreU(hn::Sub(hn::Add(d3, d4), times4(hn::Add(d1, d2))), d16, o + componentStride);
    hn::StoreU(hn::Add(hn::Sub(d4, d3), times4(hn::Sub(d1, d2))), d16, o + 2 * componentStride);
    hn::StoreU(hn::Add(d4m2, twice31), d16, o + 3 * componentStride);
    hn::StoreU(hn::Sub(d4m2, twice31), d16, o + 4 * componentStride);
    hn::StoreU(hn::Add(hn::Sub(times4(hn::Sub(d1, d3)), d3), d5), d16, o + 5 * componentStride);
  }
  ref::winogradInput(row, j, count, out, componentStride);
}

// A^T m for L groups of four columns at a time, stored interleaved. The division by
// 3 x 2^s (24 or 48) is exact: an arithmetic shift by s, then the product with the
// inverse of 3 modulo 2^32.
void WinogradOutput(const int32_t* HWY_RESTRICT sums, size_t componentStride, int ow, int32_t* HWY_RESTRICT acc,
                    int32_t divisor) {
  const D32 d32;
  const int L = static_cast<int>(hn::Lanes(d32));
  const int shift = __builtin_ctz(static_cast<uint32_t>(divisor));
  const auto inverse3 = hn::Set(d32, static_cast<int32_t>(0xAAAAAAABu));
  const auto exact = [&](V32 y) { return hn::Mul(hn::ShiftRightSame(y, shift), inverse3); };
  int j = 0;
  for (; (j + L) * kWinogradColumns <= ow; j += L) {
    // Unsigned lanes: the sums may have wrapped.
    const DU32 du;
    const auto load = [&](int k) {
      return hn::LoadU(du, reinterpret_cast<const uint32_t*>(sums + k * componentStride + j));
    };
    const VU32 m0 = load(0), m1 = load(1), m2 = load(2), m3 = load(3), m4 = load(4), m5 = load(5);
    const VU32 p = hn::Add(m1, m2), q = hn::Sub(m1, m2), r = hn::Add(m3, m4), s = hn::Sub(m3, m4);
    const V32 y0 = hn::BitCast(d32, hn::Add(hn::Add(m0, p), r));
    const V32 y1 = hn::BitCast(d32, hn::Add(q, hn::ShiftLeft<1>(s)));
    const V32 y2 = hn::BitCast(d32, hn::Add(p, hn::ShiftLeft<2>(r)));
    const V32 y3 = hn::BitCast(d32, hn::Add(hn::Add(q, hn::ShiftLeft<3>(s)), m5));
    hn::StoreInterleaved4(exact(y0), exact(y1), exact(y2), exact(y3), d32, acc + static_cast<size_t>(j) * 4);
  }
  ref::winogradOutput(sums, componentStride, j, ow, acc, divisor);
}

// The two-row form's transforms across rows, L values at a time.
void WinogradRowInput(const int16_t* const rows[4], size_t count, int16_t* HWY_RESTRICT out) {
  const D16 d16;
  const size_t L = hn::Lanes(d16);
  size_t i = 0;
  for (; i + L <= count; i += L) {
    const V16 r0 = hn::LoadU(d16, rows[0] + i), r1 = hn::LoadU(d16, rows[1] + i);
    const V16 r2 = hn::LoadU(d16, rows[2] + i), r3 = hn::LoadU(d16, rows[3] + i);
    hn::StoreU(hn::Sub(r0, r2), d16, out + i);
    hn::StoreU(hn::Add(r1, r2), d16, out + count + i);
    hn::StoreU(hn::Sub(r2, r1), d16, out + 2 * count + i);
    hn::StoreU(hn::Sub(r1, r3), d16, out + 3 * count + i);
  }
  ref::winogradRowInput(rows, i, count, out);
}

void WinogradRowOutput(int32_t* HWY_RESTRICT sums, size_t count) {
  const DU32 du;
  const size_t L = hn::Lanes(du);
  auto* s = reinterpret_cast<uint32_t*>(sums);  // unsigned: the sums may have wrapped
  size_t i = 0;
  for (; i + L <= count; i += L) {
    const VU32 s0 = hn::LoadU(du, s + i), s1 = hn::LoadU(du, s + count + i);
    const VU32 s2 = hn::LoadU(du, s + 2 * count + i), s3 = hn::LoadU(du, s + 3 * count + i);
    hn::StoreU(hn::Add(hn::Add(s0, s1), s2), du, s + i);
    hn::StoreU(hn::Sub(hn::Sub(s1, s2), s3), du, s + count + i);
  }
  ref::winogradRowOutput(sums, i, count);
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace

void Int8RangeScan(const float* HWY_RESTRICT x, size_t count, float* lo, float* hi) { RangeScan(x, count, lo, hi); }

void Int8QuantiseRun(const float* HWY_RESTRICT row, size_t plane, int channels, int width, int64_t first, int step,
                     int count, float scale, int32_t zp, const Layout& layout, void* out) {
  QuantiseRun(row, plane, channels, width, first, step, count, scale, zp, layout, out);
}

void Int8DequantiseRow(const int32_t* HWY_RESTRICT acc, int count, int32_t correction, float scale, float bias,
                       float* HWY_RESTRICT y) {
  DequantiseRow(acc, count, correction, scale, bias, y);
}

void Int8DequantiseRows(const int32_t* HWY_RESTRICT acc, size_t accStride, int count, const RowOutput& out) {
  for (int m = 0; m < out.channels; ++m)
    DequantiseRow(acc + static_cast<size_t>(m) * accStride, count, out.correction[m], out.scale[m], out.bias[m],
                  out.y + static_cast<size_t>(m) * out.yStride);
}

void Int8RowSumsWide(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                     const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                     const RowOutput* out) {
#if HWY_TARGET == HWY_SCALAR
  ref::rowSums(kWideLayout, taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow, acc, accStride,
               out);  // one lane cannot hold a pair
#else
  const int L = static_cast<int>(hn::Lanes(D32()));
  const size_t tileWeights = static_cast<size_t>(weightTaps) * groups * kTileChannels * 2;
  const auto* w = static_cast<const int16_t*>(weights);
  const int vectors = (ow + L - 1) / L;
  for (int tile = 0; tile < mTiles; ++tile) {
    const int16_t* wt = w + tile * tileWeights;
    const int m0 = tile * kTileChannels;
    for (int v = 0; v < vectors;) {
      const int take = spanVectors(vectors - v, kMostVectors);
      const int ox = v * L, valid = std::min(ow - ox - (take - 1) * L, L);
      if (take == 3) {
        Tile<3>(taps, tapIds, nTaps, groupStride, groups, wt, ox, valid, m0, acc, accStride, out);
      } else if (take == 2) {
        Tile<2>(taps, tapIds, nTaps, groupStride, groups, wt, ox, valid, m0, acc, accStride, out);
      } else {
        Tile<1>(taps, tapIds, nTaps, groupStride, groups, wt, ox, valid, m0, acc, accStride, out);
      }
      v += take;
    }
  }
#endif
}

void Int8WinogradInput(const uint16_t* HWY_RESTRICT row, int count, int16_t* HWY_RESTRICT out,
                       size_t componentStride) {
#if HWY_TARGET == HWY_SCALAR
  ref::winogradInput(row, 0, count, out, componentStride);
#else
  WinogradInput(row, count, out, componentStride);
#endif
}

void Int8WinogradOutput(const int32_t* HWY_RESTRICT sums, size_t componentStride, int ow, int32_t* HWY_RESTRICT acc,
                        int32_t divisor) {
#if HWY_TARGET == HWY_SCALAR
  ref::winogradOutput(sums, componentStride, 0, ow, acc, divisor);
#else
  WinogradOutput(sums, componentStride, ow, acc, divisor);
#endif
}

void Int8WinogradRowInput(const int16_t* const rows[4], size_t count, int16_t* HWY_RESTRICT out) {
#if HWY_TARGET == HWY_SCALAR
  ref::winogradRowInput(rows, 0, count, out);
#else
  WinogradRowInput(rows, count, out);
#endif
}

void Int8WinogradRowOutput(int32_t* HWY_RESTRICT sums, size_t count) {
#if HWY_TARGET == HWY_SCALAR
  ref::winogradRowOutput(sums, 0, count);
#else
  WinogradRowOutput(sums, count);
#endif
}

int Int8RowSumsWideOverrun() { return static_cast<int>(hn::Lanes(hn::ScalableTag<int32_t>())); }

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace zo::int8conv
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::int8conv {

HWY_EXPORT(Int8RangeScan);
HWY_EXPORT(Int8QuantiseRun);
HWY_EXPORT(Int8DequantiseRow);
HWY_EXPORT(Int8DequantiseRows);
HWY_EXPORT(Int8RowSumsWide);
HWY_EXPORT(Int8RowSumsWideOverrun);
HWY_EXPORT(Int8WinogradInput);
HWY_EXPORT(Int8WinogradOutput);
HWY_EXPORT(Int8WinogradRowInput);
HWY_EXPORT(Int8WinogradRowOutput);

void rangeScan(const float* x, size_t count, float* lo, float* hi) {
  HWY_DYNAMIC_DISPATCH(Int8RangeScan)(x, count, lo, hi);
}

void quantiseRun(const float* row, size_t plane, int channels, int width, int64_t first, int step, int count,
                 float scale, int32_t zp, const Layout& layout, void* out) {
  HWY_DYNAMIC_DISPATCH(Int8QuantiseRun)(row, plane, channels, width, first, step, count, scale, zp, layout, out);
}

void dequantiseRow(const int32_t* acc, int count, int32_t correction, float scale, float bias, float* y) {
  HWY_DYNAMIC_DISPATCH(Int8DequantiseRow)(acc, count, correction, scale, bias, y);
}

void dequantiseRows(const int32_t* acc, size_t accStride, int count, const RowOutput& out) {
  HWY_DYNAMIC_DISPATCH(Int8DequantiseRows)(acc, accStride, count, out);
}

void rowSumsWide(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                 const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                 const RowOutput* out) {
  HWY_DYNAMIC_DISPATCH(Int8RowSumsWide)(taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow,
                                        acc, accStride, out);
}

int rowSumsWideOverrun() { return HWY_DYNAMIC_DISPATCH(Int8RowSumsWideOverrun)(); }

void winogradInput(const uint16_t* row, int count, int16_t* out, size_t componentStride) {
  HWY_DYNAMIC_DISPATCH(Int8WinogradInput)(row, count, out, componentStride);
}

void winogradOutput(const int32_t* sums, size_t componentStride, int ow, int32_t* acc, int32_t divisor) {
  HWY_DYNAMIC_DISPATCH(Int8WinogradOutput)(sums, componentStride, ow, acc, divisor);
}

void winogradRowInput(const int16_t* const rows[4], size_t count, int16_t* out) {
  HWY_DYNAMIC_DISPATCH(Int8WinogradRowInput)(rows, count, out);
}

void winogradRowOutput(int32_t* sums, size_t count) {
  HWY_DYNAMIC_DISPATCH(Int8WinogradRowOutput)(sums, count);
}

}  // namespace zo::int8conv
#endif
