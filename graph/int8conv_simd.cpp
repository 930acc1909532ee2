// Int8ConvVNNI's vector kernels, one build per instruction set: the range scan, the
// quantisation of a run at any stride, the 16-bit row sums (which may write their
// output from their registers) and the four-column form's transforms, its output
// rows written straight from its component sums. The row sums keep a tile of 4 or 8
// output channels x up to 3 vectors of output pixels in registers across every tap
// and input channel, and a widening 16 x 16 -> 32-bit multiply-add (pmaddwd on x86,
// smlal on Arm) forms the two products of a channel pair at 32 bits (255 x -128
// never saturates, nor do the transformed values).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "graph/int8conv_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <hwy/cache_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "graph/int8conv_kernels.h"

// A pixel's channel pair read as one 32-bit lane puts the group's first channel in
// the low half.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "channel pairs assume little-endian lanes");

// What every lambda of the kernels carries: GCC gives a lambda neither the target
// of the region it is written in nor, when many places call it, a place in their
// loops, and the call then costs more than the work.
#ifndef ZO_LAMBDA
#define ZO_LAMBDA HWY_ATTR __attribute__((always_inline))
#endif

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

// The first `valid` lanes of v to p: the whole vector, or through an aligned copy.
template <class D, typename T>
HWY_INLINE void StoreFirst(hn::Vec<D> v, D d, int valid, T* HWY_RESTRICT p) {
  if (valid == static_cast<int>(hn::Lanes(d))) return hn::StoreU(v, d, p);
  HWY_ALIGN T lanes[hn::MaxLanes(D())];
  hn::Store(v, d, lanes);
  std::memcpy(p, lanes, std::min(static_cast<size_t>(valid), hn::MaxLanes(D())) * sizeof(T));
}

// How Quantise finds rint(x / scale): the product with the reciprocal r = 1 / scale
// is within 2^-23 of the quotient relative to it, so below 1024 in magnitude within
// 2^-13, and rounds to the quotient's integer wherever it lies farther than 2^-12
// from a half; larger quotients clamp to 0 or 255 whichever integer they round to.
// The lanes nearer a half, NaN and infinities divide. A scale whose reciprocal is
// not a normal float (or is not normal itself) divides every lane.
struct Divisor {
  float scale, reciprocal, window;  // |x r - rint(x r)| <= window: the product tells
};
Divisor DivisorOf(float scale) {
  const float reciprocal = 1.0f / scale;
  const bool usable = std::isnormal(scale) && std::isnormal(reciprocal);
  return {scale, reciprocal, usable ? 0.5f - 1.0f / 4096 : -1.0f};
}

// clamp(zp + rint(x / scale), 0, 255) with NaN going to 0, as the scalar rule:
// division (see Divisor), round half to even, one addition. The clamped value is a
// whole number in [0, 255], which 2^23 + v holds in the low bits of its mantissa:
// one addition converts it, where a general conversion would guard against
// overflow.
HWY_INLINE hn::Vec<DI> Quantise(hn::Vec<DF> x, const Divisor& divisor, hn::Vec<DF> zp) {
  const DF df;
  const DI di;
  const auto product = hn::Mul(x, hn::Set(df, divisor.reciprocal));
  auto rounded = hn::Round(product);
  // Not(<=): NaN lanes divide too.
  const auto divide = hn::Not(hn::Le(hn::Abs(hn::Sub(product, rounded)), hn::Set(df, divisor.window)));
  if (!hn::AllFalse(df, divide)) rounded = hn::IfThenElse(divide, hn::Round(hn::Div(x, hn::Set(df, divisor.scale))), rounded);
  const auto v = hn::Add(zp, rounded);
  const auto zero = hn::Zero(df);
  const auto clamped = hn::Min(hn::IfThenElse(hn::Ge(v, zero), v, zero), hn::Set(df, 255.0f));
  return hn::And(hn::BitCast(di, hn::Add(clamped, hn::Set(df, 8388608.0f))), hn::Set(di, 0xFF));
}

// L positions of a run from column `at` on, every step-th: consecutive columns at
// step 1, the even lanes of two vectors at step 2 (at + 2L - 1 must be readable), a
// gather otherwise.
HWY_INLINE hn::Vec<DF> LoadColumns(const float* HWY_RESTRICT at, int step, hn::Vec<DI> offsets) {
  const DF df;
#if HWY_TARGET == HWY_SCALAR
  (void)step;
  (void)offsets;
  return hn::LoadU(df, at);  // one lane: the column itself
#else
  if (step == 1) return hn::LoadU(df, at);
  if (step == 2) return hn::ConcatEven(df, hn::LoadU(df, at + hn::Lanes(df)), hn::LoadU(df, at));
  return hn::GatherIndex(df, at, offsets);
#endif
}

// A group of one pixel that fills 32 bits (two 16-bit or four 8-bit values) is
// assembled in a 32-bit lane, lowest channel lowest; others are stored value by value.
bool GroupIsWord(const Layout& layout) { return layout.group * 8 * layout.elementBytes == 32; }

// The zero point's word of a padding pixel: every channel of its group zp.
uint32_t PaddingWord(const Layout& layout, int32_t zp) {
  const uint32_t q = static_cast<uint32_t>(zp) ^ (layout.signedInput ? 0x80u : 0u);
  return layout.elementBytes == 2 ? q * 0x00010001u : q * 0x01010101u;
}

// The smallest k >= 0 with first + k x step >= bound, at most count.
int64_t FirstAtOrPast(int64_t first, int step, int64_t bound, int count) {
  if (first >= bound) return 0;
  return std::min<int64_t>((bound - first + step - 1) / step, count);
}

// A run's positions inside the image, [begin, end); the others are padding. The
// same for every row and channel group of a band.
struct Inside {
  int begin, end;
};
Inside InsideOf(int64_t first, int step, int width, int count) {
  const int begin = static_cast<int>(FirstAtOrPast(first, step, 0, count));
  return {begin, static_cast<int>(std::max<int64_t>(FirstAtOrPast(first, step, width, count), begin))};
}

// A run of a word layout of G channels per group (2 of 16 bits, or 4 of 8).
template <int G>
void QuantiseWords(const float* HWY_RESTRICT row, size_t plane, int channels, int width, int64_t first, int step,
                   int count, Inside inside, float scale, int32_t zp, const Layout& layout,
                   int32_t* HWY_RESTRICT words) {
  static_assert(G == 2 || G == 4, "a pixel's group fills 32 bits");
  constexpr int kBits = 32 / G;
  const DF df;
  const DI di;
  const int L = static_cast<int>(hn::Lanes(df));
  const auto padding = hn::Set(di, static_cast<int32_t>(PaddingWord(layout, zp)));
  const auto fill = [&](int begin, int end) ZO_LAMBDA {
    int k = begin;
    for (; k + L <= end; k += L) hn::StoreU(padding, di, words + k);
    if (k < end) StoreFirst(padding, di, end - k, words + k);
  };
  fill(0, inside.begin);
  fill(inside.end, count);
  const Divisor divisor = DivisorOf(scale);
  const auto vZp = hn::Set(df, static_cast<float>(zp));
  const auto vPad = hn::Set(di, zp);
  const auto flip = hn::Set(di, static_cast<int32_t>(layout.signedInput ? 0x80808080u : 0u));
  const auto offsets = hn::Mul(hn::Iota(di, 0), hn::Set(di, step));
  const auto column = [&](int k) ZO_LAMBDA { return first + static_cast<int64_t>(k) * step; };
  // A pixel's word from its channels' quantised values (channels past `channels`
  // the zero point).
  const auto word = [&](auto&& quantised) ZO_LAMBDA {
    auto w = quantised(0);
    w = hn::Or(w, hn::ShiftLeft<kBits>(channels > 1 ? quantised(1) : vPad));
    if constexpr (G == 4) {
      w = hn::Or(w, hn::ShiftLeft<2 * kBits>(channels > 2 ? quantised(2) : vPad));
      w = hn::Or(w, hn::ShiftLeft<3 * kBits>(channels > 3 ? quantised(3) : vPad));
    }
    return hn::Xor(w, flip);
  };
  // Whole vectors while every column they load lies in the row (step 2 loads the
  // odd column after its last one too).
  int k = inside.begin;
  for (; k + L <= inside.end && (step != 2 || column(k + L - 1) + 1 < width); k += L) {
    const float* at = row + static_cast<size_t>(column(k));
    hn::StoreU(word([&](int e) ZO_LAMBDA { return Quantise(LoadColumns(at + e * plane, step, offsets), divisor, vZp); }),
               di, words + k);
  }
  if (k == inside.end) return;
  // The last positions through a copy of their columns.
  const int n = inside.end - k;
  HWY_ALIGN float columns[hn::MaxLanes(DF())] = {};
  const auto last = [&](int e) ZO_LAMBDA {
    for (int l = 0; l < n; ++l) columns[l] = row[e * plane + static_cast<size_t>(column(k + l))];
    return Quantise(hn::Load(df, columns), divisor, vZp);
  };
  StoreFirst(word(last), di, n, words + k);
}

// Positions [begin, end) of a run of a layout stored value by value, all inside
// the image: whole vectors, the rest by the scalar rule.
void QuantiseValues(const float* HWY_RESTRICT row, size_t plane, int channels, int width, int64_t first, int step,
                    int begin, int end, float scale, int32_t zp, const Layout& layout, void* out) {
  const DF df;
  const DI di;
  const int L = static_cast<int>(hn::Lanes(df)), G = layout.group;
  const uint32_t xorByte = layout.signedInput ? 0x80u : 0u;
  const Divisor divisor = DivisorOf(scale);
  const auto vZp = hn::Set(df, static_cast<float>(zp));
  const auto offsets = hn::Mul(hn::Iota(di, 0), hn::Set(di, step));
  const auto column = [&](int k) ZO_LAMBDA { return first + static_cast<int64_t>(k) * step; };
  HWY_ALIGN int32_t lanes[hn::MaxLanes(DI())];
  int k = begin;
  for (; k + L <= end && (step != 2 || column(k + L - 1) + 1 < width); k += L)
    for (int e = 0; e < G; ++e) {
      const auto q = e < channels ? Quantise(LoadColumns(row + e * plane + static_cast<size_t>(column(k)), step, offsets),
                                             divisor, vZp)
                                  : hn::Set(di, zp);
      hn::Store(q, di, lanes);
      for (int l = 0; l < L; ++l) {
        const size_t at = static_cast<size_t>(k + l) * G + e;
        if (layout.elementBytes == 2) {
          static_cast<uint16_t*>(out)[at] = static_cast<uint16_t>(lanes[l]);
        } else {
          static_cast<uint8_t*>(out)[at] = static_cast<uint8_t>(static_cast<uint32_t>(lanes[l]) ^ xorByte);
        }
      }
    }
  ref::quantiseRun(row, plane, channels, width, first, step, k, end, scale, zp, layout, out);
}

// One run of any layout, its positions inside the image already known.
void QuantiseRunInside(const float* HWY_RESTRICT row, size_t plane, int channels, int width, int64_t first, int step,
                       int count, Inside inside, float scale, int32_t zp, const Layout& layout, void* out) {
  if (GroupIsWord(layout) && layout.group == 2)
    return QuantiseWords<2>(row, plane, channels, width, first, step, count, inside, scale, zp, layout,
                            static_cast<int32_t*>(out));
  if (GroupIsWord(layout) && layout.group == 4)
    return QuantiseWords<4>(row, plane, channels, width, first, step, count, inside, scale, zp, layout,
                            static_cast<int32_t*>(out));
  ref::quantiseRun(row, plane, channels, width, first, step, 0, inside.begin, scale, zp, layout, out);
  ref::quantiseRun(row, plane, channels, width, first, step, inside.end, count, scale, zp, layout, out);
  QuantiseValues(row, plane, channels, width, first, step, inside.begin, inside.end, scale, zp, layout, out);
}

void QuantiseRun(const float* HWY_RESTRICT row, size_t plane, int channels, int width, int64_t first, int step,
                 int count, float scale, int32_t zp, const Layout& layout, void* out) {
  QuantiseRunInside(row, plane, channels, width, first, step, count, InsideOf(first, step, width, count), scale, zp,
                    layout, out);
}

// float(sums - correction) x scale + bias, lane by lane (the difference wrapping).
HWY_INLINE hn::Vec<DF> Dequantise(hn::Vec<DI> sums, hn::Vec<DI> correction, hn::Vec<DF> scale, hn::Vec<DF> bias) {
  return hn::Add(hn::Mul(hn::ConvertTo(DF(), hn::Sub(sums, correction)), scale), bias);
}

// `valid` output values to y: a whole vector past the caches where `stream` asks and
// y is aligned to it (every row of an aligned length), else stored as usual.
HWY_INLINE void StoreOutput(hn::Vec<DF> v, int valid, bool stream, float* HWY_RESTRICT y) {
  const DF df;
  const size_t L = hn::Lanes(df);
  if (stream && valid == static_cast<int>(L) && reinterpret_cast<uintptr_t>(y) % (L * sizeof(float)) == 0)
    return hn::Stream(v, df, y);
  StoreFirst(v, df, valid, y);
}

#if HWY_TARGET != HWY_SCALAR

using D32 = hn::ScalableTag<int32_t>;
using DU32 = hn::RebindToUnsigned<D32>;
using D16 = hn::Repartition<int16_t, D32>;
using V32 = hn::Vec<D32>;
using VU32 = hn::Vec<DU32>;
using V16 = hn::Vec<D16>;

constexpr int kTileChannels = kWideLayout.tileChannels;
// Channels one pass over a weight tile keeps in registers: all eight where 32
// vector registers hold their 24 sums beside 3 input vectors and a weight pair
// (AVX-512, whose multiply-add keeps one sum per lane); four elsewhere, where 16
// registers hold 12 (AVX2 and below) or the widening products keep two sums per
// lane (Arm).
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
constexpr int kPassChannels = 8;
#else
constexpr int kPassChannels = 4;
#endif
static_assert(kTileChannels % kPassChannels == 0, "a tile is whole passes");
// Pixel vectors per tile. On x86 below AVX-512 the 3-vector tile's 12 sums, 3
// inputs and a weight pair fill the 16 registers exactly, and Clang then spills a
// sum in the loop; on SVE (without SVE2) the widening products take both halves'
// 24 sums and temporaries beside them, and GCC spills one. There tiles take 2.
#if (defined(__clang__) && HWY_ARCH_X86 && HWY_TARGET > HWY_AVX3) || \
    (!defined(__clang__) && (HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE_256))
constexpr int kMostVectors = 2;
#else
constexpr int kMostVectors = 3;
#endif

// A channel's weight pair in every 32-bit lane.
HWY_INLINE V16 WeightPair(const int16_t* w) {
  int32_t pair;
  std::memcpy(&pair, w, sizeof pair);
  return hn::BitCast(D16(), hn::Set(D32(), pair));
}

HWY_INLINE void Mac(V16 q, V16 w, V32& sum0, V32& sum1) {
  sum0 = hn::ReorderWidenMulAccumulate(D32(), q, w, sum0, sum1);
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

// finish(c, v, sums) for channel c's kVectors vectors.
template <int kVectors, class Finish>
HWY_INLINE void FinishChannel(Finish& finish, int c, V32 s0, V32 t0, V32 s1, V32 t1, V32 s2, V32 t2) {
  finish(c, 0, hn::RearrangeToOddPlusEven(s0, t0));
  if constexpr (kVectors > 1) finish(c, 1, hn::RearrangeToOddPlusEven(s1, t1));
  if constexpr (kVectors > 2) finish(c, 2, hn::RearrangeToOddPlusEven(s2, t2));
}

// The taps a tile sums: tap i's input at taps[i] + offset (elements, channel groups
// groupStride apart) and its weights' tap tapIds[i] + tapOffset.
struct TileTaps {
  const void* const* taps;
  const int32_t* tapIds;
  int nTaps;
  size_t groupStride;
  int groups;
  size_t offset;
  int tapOffset;
};

// kChannels channels of a weight tile (w at the first one's weights) x kVectors (1
// to 3) vectors of pixels from column ox, summed over every tap and channel pair;
// then finish(c, v, sums) for each channel c < kChannels and vector v < kVectors.
// Per channel pair, each pixel vector is loaded once and each channel's weight pair
// broadcast once. Named accumulators: sizeless (SVE) vectors cannot live in arrays;
// those of absent channels and vectors are never touched. Out of line: inlined
// into its caller, the caller's values live across the loop take registers from
// the sums, and 16 registers then spill one. finish is a copy of the tile's own,
// its values (captured by value) in registers beside the stores.
template <int kChannels, int kVectors, class Finish>
HWY_NOINLINE void Tile(const TileTaps& t, const int16_t* HWY_RESTRICT w, int ox, Finish finish) {
  static_assert((kChannels == 4 || kChannels == 8) && kChannels <= kPassChannels, "four or eight channels");
  static_assert(kVectors >= 1 && kVectors <= kMostVectors, "as many vectors as the registers hold");
  const D32 d32;
  const D16 d16;
  const size_t L = hn::Lanes(d32);
  const V32 z = hn::Zero(d32);
  V32 a00 = z, a01 = z, a02 = z, a10 = z, a11 = z, a12 = z, a20 = z, a21 = z, a22 = z, a30 = z, a31 = z, a32 = z;
  V32 a40 = z, a41 = z, a42 = z, a50 = z, a51 = z, a52 = z, a60 = z, a61 = z, a62 = z, a70 = z, a71 = z, a72 = z;
  V32 b00 = z, b01 = z, b02 = z, b10 = z, b11 = z, b12 = z, b20 = z, b21 = z, b22 = z, b30 = z, b31 = z, b32 = z;
  V32 b40 = z, b41 = z, b42 = z, b50 = z, b51 = z, b52 = z, b60 = z, b61 = z, b62 = z, b70 = z, b71 = z, b72 = z;
  for (int i = 0; i < t.nTaps; ++i) {
    const int16_t* q = static_cast<const int16_t*>(t.taps[i]) + t.offset + static_cast<size_t>(ox) * 2;
    const int16_t* wg = w + static_cast<size_t>(t.tapIds[i] + t.tapOffset) * t.groups * kTileChannels * 2;
    for (int g = 0; g < t.groups; ++g, q += t.groupStride, wg += kTileChannels * 2) {
      // All pixel vectors first, then one weight pair at a time: 12 sums, 3 pixel
      // vectors and a weight pair fill AVX2's 16 registers without spilling a sum.
      hwy::Prefetch(q + 4 * t.groupStride);
      hwy::Prefetch(q + 4 * t.groupStride + 2 * kVectors * L - 1);
      const V16 q0 = hn::LoadU(d16, q);
      const V16 q1 = LoadIf<(kVectors > 1)>(q + 2 * L, q0), q2 = LoadIf<(kVectors > 2)>(q + 4 * L, q0);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg), a00, b00, a01, b01, a02, b02);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 2), a10, b10, a11, b11, a12, b12);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 4), a20, b20, a21, b21, a22, b22);
      MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 6), a30, b30, a31, b31, a32, b32);
      if constexpr (kChannels > 4) {
        MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 8), a40, b40, a41, b41, a42, b42);
        MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 10), a50, b50, a51, b51, a52, b52);
        MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 12), a60, b60, a61, b61, a62, b62);
        MacVectors<kVectors>(q0, q1, q2, WeightPair(wg + 14), a70, b70, a71, b71, a72, b72);
      }
    }
  }
  FinishChannel<kVectors>(finish, 0, a00, b00, a01, b01, a02, b02);
  FinishChannel<kVectors>(finish, 1, a10, b10, a11, b11, a12, b12);
  FinishChannel<kVectors>(finish, 2, a20, b20, a21, b21, a22, b22);
  FinishChannel<kVectors>(finish, 3, a30, b30, a31, b31, a32, b32);
  if constexpr (kChannels > 4) {
    FinishChannel<kVectors>(finish, 4, a40, b40, a41, b41, a42, b42);
    FinishChannel<kVectors>(finish, 5, a50, b50, a51, b51, a52, b52);
    FinishChannel<kVectors>(finish, 6, a60, b60, a61, b61, a62, b62);
    FinishChannel<kVectors>(finish, 7, a70, b70, a71, b71, a72, b72);
  }
}

// Calls span(kChannels, kVectors) for every pass over the channels of the weight
// tiles (each with its first channel m0 and weights) and every span of vectors of
// the row: `vectors` vectors of columns, `channels` real channels (a pass of eight
// whose last four lie past them takes four).
template <class Span>
HWY_INLINE void ForEachPass(const int16_t* weights, size_t tileWeights, int mTiles, int channels, int vectors,
                            const Span& span) {
  for (int tile = 0; tile < mTiles; ++tile)
    for (int first = 0; first < kTileChannels; first += kPassChannels) {
      const int m0 = tile * kTileChannels + first;
      if (m0 >= channels) return;
      const int16_t* w = weights + tile * tileWeights + first * 2;
      const bool half = kPassChannels == 8 && channels - m0 <= 4;
      for (int v = 0; v < vectors;) {
        const int take = spanVectors(vectors - v, kMostVectors);
        const auto run = [&](auto channelCount, auto vectorCount) ZO_LAMBDA { span(channelCount, vectorCount, m0, w, v); };
        using std::integral_constant;
        if (take == 1) {
          half ? run(integral_constant<int, 4>(), integral_constant<int, 1>())
               : run(integral_constant<int, kPassChannels>(), integral_constant<int, 1>());
        } else if (take == 2 || kMostVectors < 3) {
          half ? run(integral_constant<int, 4>(), integral_constant<int, 2>())
               : run(integral_constant<int, kPassChannels>(), integral_constant<int, 2>());
        } else {
          half ? run(integral_constant<int, 4>(), integral_constant<int, kMostVectors>())
               : run(integral_constant<int, kPassChannels>(), integral_constant<int, kMostVectors>());
        }
        v += take;
      }
    }
}

// The direct form: channel m's vectors of sums to acc's row, or dequantised to out's.
void RowSumsWide(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                 const void* weights, int weightTaps, int mTiles, int ow, int32_t* HWY_RESTRICT acc,
                 size_t accStride, const RowOutput* out) {
  const D32 d32;
  const DF df;
  const int L = static_cast<int>(hn::Lanes(d32));
  const size_t tileWeights = static_cast<size_t>(weightTaps) * groups * kTileChannels * 2;
  const TileTaps t{taps, tapIds, nTaps, groupStride, groups, 0, 0};
  const int channels = out ? out->channels : mTiles * kTileChannels;
  ForEachPass(static_cast<const int16_t*>(weights), tileWeights, mTiles, channels, (ow + L - 1) / L,
              [&](auto channelCount, auto vectorCount, int m0, const int16_t* w, int v) ZO_LAMBDA {
                constexpr int kVectors = decltype(vectorCount)::value;
                const int ox = v * L, valid = std::min(ow - ox - (kVectors - 1) * L, L);
                Tile<decltype(channelCount)::value, kVectors>(t, w, ox, [=](int c, int vector, V32 sums) ZO_LAMBDA {
                  const int m = m0 + c, x = ox + vector * L, n = vector == kVectors - 1 ? valid : L;
                  if (!out) return StoreFirst(sums, d32, n, acc + static_cast<size_t>(m) * accStride + x);
                  if (m >= out->channels) return;
                  const auto y = Dequantise(sums, hn::Set(d32, out->correction[m]), hn::Set(df, out->scale[m]),
                                            hn::Set(df, out->bias[m]));
                  StoreOutput(y, n, out->stream, out->y + static_cast<size_t>(m) * out->yStride + x);
                });
              });
  if (out && out->stream) hwy::FlushStream();  // streamed stores are in memory when the call returns
}

// B^T d for L positions at a time: position j reads positions 4j .. 4j + 5, here two
// four-way deinterleaving loads of channel pairs (32-bit lanes), then 16-bit lane
// arithmetic, exact within the ranges the header states.
void WinogradInput(const uint16_t* HWY_RESTRICT row, int count, int16_t* HWY_RESTRICT out, size_t componentStride) {
  const DU32 du;
  const D16 d16;
  const int L = static_cast<int>(hn::Lanes(du));
  const auto* pairs = reinterpret_cast<const uint32_t*>(row);
  const auto times4 = [](V16 v) ZO_LAMBDA { return hn::ShiftLeft<2>(v); };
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

// The two-row form's transform across rows, L values at a time.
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

// Planes a band reads at once: few enough streams for any processor's prefetcher
// and for the ways of its first-level cache, where planes a power of 2 apart fall
// into the same set.
constexpr int kBandPlanes = 4;

// A band (int8conv_kernels.h): each run's positions inside the image found once,
// the four-column form's rows quantised into a per-thread copy and transformed
// from it.
void QuantiseBandRows(const QuantiseBand& b) {
  const Layout& L = b.layout;
  const D16 d16;
  const size_t N16 = hn::Lanes(d16);
  const int groups = (b.channels + L.group - 1) / L.group;
  thread_local std::vector<Inside> insides;
  thread_local std::vector<uint16_t> scratch;
  insides.clear();
  for (int r = 0; r < b.nRuns; ++r) insides.push_back(InsideOf(b.runs[r].first, b.step, b.width, b.runs[r].count));
  const Inside whole = InsideOf(b.first, 1, b.width, b.columns);
  scratch.resize(static_cast<size_t>(b.columns) * L.group);
  const bool pairs = L.group == 2 && L.elementBytes == 2;
  const auto run = [&](const float* src, int channels, int64_t first, int step, int count, Inside inside,
                       void* out) ZO_LAMBDA {
    if (pairs) {
      QuantiseWords<2>(src, b.plane, channels, b.width, first, step, count, inside, b.scale, b.zp, L,
                       static_cast<int32_t*>(out));
    } else {
      QuantiseRunInside(src, b.plane, channels, b.width, first, step, count, inside, b.scale, b.zp, L, out);
    }
  };
  // A few planes at a time, row by row: each plane read a row at a time in order,
  // and a row's groups of those planes written next to one another.
  const int blockGroups = std::max(1, kBandPlanes / L.group);
  for (int g0 = 0; g0 < groups; g0 += blockGroups)
    for (int i = 0; i < b.rows; ++i)
      for (int g = g0; g < std::min(groups, g0 + blockGroups); ++g) {
        const int channels = std::min(L.group, b.channels - g * L.group);
        const float* src = b.x + static_cast<size_t>(g) * L.group * b.plane + i * b.rowStride;
        const size_t at = i * b.rowElements + g * b.groupStride;
        if (b.transforms == 0) {
          for (int r = 0; r < b.nRuns; ++r)
            run(src, channels, b.runs[r].first, b.step, b.runs[r].count, insides[r],
                static_cast<uint8_t*>(b.out) + (at + b.runs[r].offset * L.group) * L.elementBytes);
          continue;
        }
        run(src, channels, b.first, 1, b.columns, whole, scratch.data());
        int16_t* out = static_cast<int16_t*>(b.out) + at;
        WinogradInput(scratch.data(), b.transforms, out, b.componentStride);
        // Zeros from the transforms to the run's end, which the row sums read past them.
        for (int k = 0; k < kWinogradParts; ++k) {
          int16_t* tail = out + k * b.componentStride;
          size_t j = static_cast<size_t>(b.transforms) * 2;
          for (; j + N16 <= b.groupStride; j += N16) hn::StoreU(hn::Zero(d16), d16, tail + j);
          for (; j < b.groupStride; ++j) tail[j] = 0;
        }
      }
}

// One span of the four-column form's rows for kChannels channels from m0 and
// kVectors vectors of transforms from t0: each component's sums of the channels
// go to `staged` ([tap slot][component][channel][vector]: the four-column form's
// taps summed in registers into slot 0, the two-row form's row components each in
// a slot of its own), then the rows' combinations of the slots, A^T, the exact
// division and the output rule, four output columns per transform, stored
// interleaved.
template <int kChannels, int kVectors>
void WinogradSpan(const WinogradRows& w, int rows, const int16_t* HWY_RESTRICT weights, int m0, int t0,
                  const RowOutput* out, int32_t* HWY_RESTRICT staged) {
  const D32 d32;
  const DU32 du;
  const DF df;
  const int L = static_cast<int>(hn::Lanes(d32));
  const size_t block = static_cast<size_t>(kVectors) * L;
  const auto at = [&](int slot, int k, int c, int v) ZO_LAMBDA {
    return staged + ((static_cast<size_t>(slot) * kWinogradParts + k) * kChannels + c) * block + v * L;
  };
  const int slots = rows == 1 ? 1 : kWinogradRowParts;
  for (int k = 0; k < kWinogradParts; ++k)
    for (int slot = 0; slot < slots; ++slot) {
      const int taps = rows == 1 ? w.nTaps : 1;
      const TileTaps t{w.taps + slot, w.tapIds + slot, taps, w.groupStride, w.groups, k * w.componentStride,
                       k * w.componentTaps};
      int32_t* const base = at(slot, k, 0, 0);
      Tile<kChannels, kVectors>(t, weights, t0, [base, block, L, d32](int c, int v, V32 s) ZO_LAMBDA {
        hn::StoreU(s, d32, base + c * block + v * L);
      });
    }
  // A^T m on unsigned lanes (the sums may have wrapped); its result is 24 or 48
  // times a sum that fits, so the division is exact: an arithmetic shift by the
  // power of 2, then the product with the inverse of 3 modulo 2^32.
  const int shift = rows == 1 ? 3 : 4;
  static_assert(kWinogradScale == 3 << 3 && kWinogradPairScale == 3 << 4, "the divisors are 3 x 2^shift");
  const auto inverse3 = hn::Set(d32, static_cast<int32_t>(0xAAAAAAABu));
  const auto exact = [&](VU32 y) ZO_LAMBDA { return hn::Mul(hn::ShiftRightSame(hn::BitCast(d32, y), shift), inverse3); };
  HWY_ALIGN float columns[kWinogradColumns * hn::MaxLanes(DF())];
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kChannels && m0 + c < out[r].channels; ++c) {
      const int m = m0 + c;
      const auto correction = hn::Set(d32, out[r].correction[m]);
      const auto scale = hn::Set(df, out[r].scale[m]), bias = hn::Set(df, out[r].bias[m]);
      float* y = out[r].y + static_cast<size_t>(m) * out[r].yStride;
      for (int v = 0; v < kVectors; ++v) {
        const int column = (t0 + v * L) * kWinogradColumns;
        if (column >= w.ow) break;
        // Component k of the row: slot 0, or S0 = P0 + P1 + P2 and S1 = P1 - P2 - P3.
        const auto component = [&](int k) ZO_LAMBDA {
          const auto slot = [&](int j) ZO_LAMBDA { return hn::BitCast(du, hn::LoadU(d32, at(j, k, c, v))); };
          if (rows == 1) return slot(0);
          return r == 0 ? hn::Add(hn::Add(slot(0), slot(1)), slot(2)) : hn::Sub(hn::Sub(slot(1), slot(2)), slot(3));
        };
        const VU32 s0 = component(0), s1 = component(1), s2 = component(2), s3 = component(3);
        const VU32 s4 = component(4), s5 = component(5);
        const VU32 p = hn::Add(s1, s2), q = hn::Sub(s1, s2), u = hn::Add(s3, s4), d = hn::Sub(s3, s4);
        const auto out0 = Dequantise(exact(hn::Add(hn::Add(s0, p), u)), correction, scale, bias);
        const auto out1 = Dequantise(exact(hn::Add(q, hn::ShiftLeft<1>(d))), correction, scale, bias);
        const auto out2 = Dequantise(exact(hn::Add(p, hn::ShiftLeft<2>(u))), correction, scale, bias);
        const auto out3 = Dequantise(exact(hn::Add(hn::Add(q, hn::ShiftLeft<3>(d)), s5)), correction, scale, bias);
        const int valid = std::min(kWinogradColumns * L, w.ow - column);
        if (valid == kWinogradColumns * L && !out[r].stream) {
          hn::StoreInterleaved4(out0, out1, out2, out3, df, y + column);
          continue;
        }
        hn::StoreInterleaved4(out0, out1, out2, out3, df, columns);
        for (int i = 0; i < kWinogradColumns && i * L < valid; ++i)
          StoreOutput(hn::Load(df, columns + i * L), std::min(L, valid - i * L), out[r].stream, y + column + i * L);
      }
    }
}

void FourColumnRows(const WinogradRows& w, int rows, const RowOutput* out) {
  const int L = static_cast<int>(hn::Lanes(D32()));
  const size_t tileWeights = static_cast<size_t>(w.weightTaps) * w.groups * kTileChannels * 2;
  // A span's staged sums, per thread: as large as the processor's vectors make it
  // (tens of KiB where they are wide), so not on the stack.
  thread_local std::vector<int32_t> staged;
  staged.resize(static_cast<size_t>(kWinogradRowParts) * kWinogradParts * kPassChannels * kMostVectors * L);
  ForEachPass(static_cast<const int16_t*>(w.weights), tileWeights, w.mTiles, out[0].channels,
              (w.transforms + L - 1) / L,
              [&](auto channelCount, auto vectorCount, int m0, const int16_t* weights, int v) ZO_LAMBDA {
                WinogradSpan<decltype(channelCount)::value, decltype(vectorCount)::value>(w, rows, weights, m0, v * L,
                                                                                          out, staged.data());
              });
  if (out[0].stream) hwy::FlushStream();
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace

void Int8RangeScan(const float* HWY_RESTRICT x, size_t count, float* lo, float* hi) { RangeScan(x, count, lo, hi); }

void Int8QuantiseRun(const float* HWY_RESTRICT row, size_t plane, int channels, int width, int64_t first, int step,
                     int count, float scale, int32_t zp, const Layout& layout, void* out) {
  QuantiseRun(row, plane, channels, width, first, step, count, scale, zp, layout, out);
}

void Int8QuantiseBand(const QuantiseBand& band) {
#if HWY_TARGET == HWY_SCALAR
  ref::quantiseBand(band);
#else
  QuantiseBandRows(band);
#endif
}

void Int8RowSumsWide(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                     const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                     const RowOutput* out) {
#if HWY_TARGET == HWY_SCALAR
  ref::rowSums(kWideLayout, taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow, acc, accStride,
               out);  // one lane cannot hold a pair
#else
  RowSumsWide(taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow, acc, accStride, out);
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

void Int8WinogradRowInput(const int16_t* const rows[4], size_t count, int16_t* HWY_RESTRICT out) {
#if HWY_TARGET == HWY_SCALAR
  ref::winogradRowInput(rows, 0, count, out);
#else
  WinogradRowInput(rows, count, out);
#endif
}

void Int8WinogradRows(const WinogradRows& w, int rows, const RowOutput* out) {
#if HWY_TARGET == HWY_SCALAR
  ref::winogradRows(w, rows, out);
#else
  FourColumnRows(w, rows, out);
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
HWY_EXPORT(Int8QuantiseBand);
HWY_EXPORT(Int8RowSumsWide);
HWY_EXPORT(Int8RowSumsWideOverrun);
HWY_EXPORT(Int8WinogradInput);
HWY_EXPORT(Int8WinogradRowInput);
HWY_EXPORT(Int8WinogradRows);

void rangeScan(const float* x, size_t count, float* lo, float* hi) {
  HWY_DYNAMIC_DISPATCH(Int8RangeScan)(x, count, lo, hi);
}

void quantiseRun(const float* row, size_t plane, int channels, int width, int64_t first, int step, int count,
                 float scale, int32_t zp, const Layout& layout, void* out) {
  HWY_DYNAMIC_DISPATCH(Int8QuantiseRun)(row, plane, channels, width, first, step, count, scale, zp, layout, out);
}

void quantiseBand(const QuantiseBand& band) { HWY_DYNAMIC_DISPATCH(Int8QuantiseBand)(band); }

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

void winogradRowInput(const int16_t* const rows[4], size_t count, int16_t* out) {
  HWY_DYNAMIC_DISPATCH(Int8WinogradRowInput)(rows, count, out);
}

void winogradRows(const WinogradRows& w, int rows, const RowOutput* out) {
  HWY_DYNAMIC_DISPATCH(Int8WinogradRows)(w, rows, out);
}

}  // namespace zo::int8conv
#endif
