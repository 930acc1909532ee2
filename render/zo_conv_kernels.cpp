// The native engine's kernels on the portable path, once per Highway target, and
// the choice between them and the AArch64 half-arithmetic kernels.
//
// Half values are held exactly in float lanes. Every NaN stored is the canonical
// one (CanonicalNaN), as on the AArch64 path and in the references. A fused half multiply-add rounds
// p + q x v once: the product of two halves is exact in float, the float sum s and
// its exact error (TwoSum) give the exact result as s + err, and s rounded to odd
// (an inexact s with an even last bit moves one float step toward s + err) keeps
// the side of every half-way point, so the final rounding to half is the single
// rounding of the exact value (float carries 13 more bits than half, 2 suffice).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/zo_conv_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "compute/zo_f16_vec-inl.h"
#include "compute/zo_half.h"
#include "render/zo_conv_kernel.h"

HWY_BEFORE_NAMESPACE();
namespace zo::conv::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

// Eight half channels are one or two float vectors of this tag.
#if HWY_HAVE_SCALABLE
using DF = hn::FixedTag<float, 4>;
#else
using DF = hn::CappedTag<float, 8>;
#endif
using V = hn::Vec<DF>;
using DU16 = hn::Rebind<uint16_t, DF>;
constexpr size_t kLanes = hn::MaxLanes(DF());
constexpr size_t kPer8 = 8 / kLanes;  // vectors per 8 channels

HWY_INLINE V LoadHalf(DF df, const half* p) { return zo::simd::HWY_NAMESPACE::F16BitsToF32(df, hn::LoadU(DU16(), p)); }

// Every NaN a kernel stores is the one quiet NaN of its type, positive and without
// payload (0x7FC00000, binary16 0x7E00): which operand's payload an instruction
// passes on differs between processors and compilers, so the bits would too. Only
// stores pay for it, once per output value.
HWY_INLINE V CanonicalNaN(DF df, V v) {
  return hn::IfThenElse(hn::IsNaN(v), hn::Set(df, std::numeric_limits<float>::quiet_NaN()), v);
}

// Stores a kernel's result as half.
HWY_INLINE void StoreHalf(DF df, V v, half* p) {
  hn::StoreU(zo::simd::HWY_NAMESPACE::F32ToF16Bits(df, CanonicalNaN(df, v)), DU16(), p);
}

// half(p + q x v), rounded once; all three hold half values.
HWY_INLINE V HalfMulAdd(DF df, V p, V q, V v) {
  const hn::RebindToSigned<DF> di;
  const V zero = hn::Zero(df);
  const V product = hn::Mul(q, v);
  const V s = hn::Add(p, product);
  const V sp = hn::Sub(s, p);
  const V err = hn::Add(hn::Sub(p, hn::Sub(s, sp)), hn::Sub(product, sp));
  const auto bits = hn::BitCast(di, s);
  // Comparisons, not err != 0: a NaN error (from an infinite operand) changes nothing.
  const auto inexact = hn::RebindMask(di, hn::Or(hn::Lt(err, zero), hn::Gt(err, zero)));
  const auto even = hn::Eq(hn::And(bits, hn::Set(di, 1)), hn::Zero(di));
  // One step up in magnitude when err has the sign of s, else one step down.
  const auto down = hn::Lt(hn::Xor(hn::BitCast(di, err), bits), hn::Zero(di));
  const auto step = hn::IfThenElse(down, hn::Set(di, -1), hn::Set(di, 1));
  const auto odd = hn::IfThenElse(hn::And(inexact, even), hn::Add(bits, step), bits);
  return zo::simd::HWY_NAMESPACE::RoundToF16(df, hn::BitCast(df, odd));
}

// max(a, 0) as the AArch64 FMAX gives it: -0 becomes +0, NaN stays.
HWY_INLINE V Relu(DF df, V a) { return hn::IfThenZeroElse(hn::Le(a, hn::Zero(df)), a); }

// R x C vectors: registers where vectors have a size, memory on scalable targets,
// whose sizeless vectors cannot be array elements.
template <int R, size_t C>
struct VecGrid {
#if HWY_HAVE_SCALABLE
  HWY_ALIGN float lanes[R][C * kLanes];
  HWY_INLINE V get(DF df, int r, size_t c) const { return hn::Load(df, lanes[r] + c * kLanes); }
  HWY_INLINE void set(DF df, int r, size_t c, V v) { hn::Store(v, df, lanes[r] + c * kLanes); }
#else
  V v[R][C];
  HWY_INLINE VecGrid() {}  // made here, so under this target's attributes
  HWY_INLINE V get(DF, int r, size_t c) const { return v[r][c]; }
  HWY_INLINE void set(DF, int r, size_t c, V x) { v[r][c] = x; }
#endif
  HWY_INLINE void fill(DF df, V x) {
    for (int r = 0; r < R; ++r)
      for (size_t c = 0; c < C; ++c) set(df, r, c, x);
  }
};

// Per thread: the layer's weights and the input rows of one output row as float.
struct Staging {
  std::vector<float> weights;
  std::vector<float> rows;
};

Staging& staging() {
  thread_local Staging s;
  return s;
}

// Output channels co0 .. co0 + 8N - 1 of output row y; rows holds input rows
// y .. y + kh - 1 as float, rowPitch floats apart, CinPad floats per pixel. One
// pixel at a time: the emulated multiply-add needs registers of its own, and the
// blocking changes no result.
template <int N>
void convCoBlock(const ConvArgs& a, const float* wBlock, const float* biasBlock, const float* rows, size_t rowPitch,
                 int y, int co0) {
  constexpr size_t kVecs = N * kPer8;
  constexpr size_t bs = 8 * N;
  const DF df;
  const size_t cinPad = static_cast<size_t>(a.CinPad);
  for (int x = 0; x < a.W; ++x) {
    VecGrid<1, kVecs> acc, part;
    for (size_t j = 0; j < kVecs; ++j) acc.set(df, 0, j, hn::LoadU(df, biasBlock + j * kLanes));
    const auto flush = [&] {
      for (size_t j = 0; j < kVecs; ++j) acc.set(df, 0, j, hn::Add(acc.get(df, 0, j), part.get(df, 0, j)));
      part.fill(df, hn::Zero(df));
    };
    for (int ky = 0; ky < a.kh; ++ky) {
      part.fill(df, hn::Zero(df));
      for (int kx = 0; kx < a.kw; ++kx) {
        const float* src = rows + static_cast<size_t>(ky) * rowPitch + static_cast<size_t>(x + kx) * cinPad;
        const float* wTap = wBlock + static_cast<size_t>(ky * a.kw + kx) * cinPad * bs;
        for (size_t ci = 0; ci < cinPad; ++ci) {
          const V v = hn::Set(df, src[ci]);
          for (size_t j = 0; j < kVecs; ++j) {
            const V w = hn::LoadU(df, wTap + ci * bs + j * kLanes);
            part.set(df, 0, j, HalfMulAdd(df, part.get(df, 0, j), w, v));
          }
        }
        if (a.wide) flush();
      }
      if (!a.wide) flush();
    }
    const ptrdiff_t at = static_cast<ptrdiff_t>(y) * a.outStride + static_cast<ptrdiff_t>(x) * a.CoutPad + co0;
    for (size_t j = 0; j < kVecs; ++j) {
      const V r = a.relu ? Relu(df, acc.get(df, 0, j)) : acc.get(df, 0, j);
      if (a.outHalf) StoreHalf(df, r, a.outHalf + at + j * kLanes);
      else hn::StoreU(CanonicalNaN(df, r), df, a.outFloat + at + j * kLanes);
    }
  }
}

void toFloat(const half* src, float* dst, size_t n) {
  const DF df;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) hn::StoreU(LoadHalf(df, src + i), df, dst + i);
  for (; i < n; ++i) dst[i] = zo::half::toFloat(src[i]);
}

}  // namespace

void RunConv(const ConvArgs* args) {
  const ConvArgs& a = *args;
  Staging& s = staging();
  const size_t taps = static_cast<size_t>(a.kh) * static_cast<size_t>(a.kw);
  const size_t cinPad = static_cast<size_t>(a.CinPad);
  s.weights.resize(taps * cinPad * static_cast<size_t>(a.CoutPad));
  toFloat(a.weights, s.weights.data(), s.weights.size());
  const size_t rowPitch = static_cast<size_t>(a.W + a.kw - 1) * cinPad;
  s.rows.resize(static_cast<size_t>(a.kh) * rowPitch);
  for (int y = 0; y < a.H; ++y) {
    for (int ky = 0; ky < a.kh; ++ky)
      toFloat(a.in + static_cast<ptrdiff_t>(y + ky) * a.inStride, s.rows.data() + static_cast<size_t>(ky) * rowPitch,
              rowPitch);
    int co0 = 0;
    const float* wBlock = s.weights.data();
    for (int b = 0; b < a.nBlocks; ++b) {
      const int bs = a.blocks[b];
      // The 8-channel loop is the N = 1 instance.
      switch (bs / 8) {
        case 1: convCoBlock<1>(a, wBlock, a.bias + co0, s.rows.data(), rowPitch, y, co0); break;
        case 2: convCoBlock<2>(a, wBlock, a.bias + co0, s.rows.data(), rowPitch, y, co0); break;
        case 3: convCoBlock<3>(a, wBlock, a.bias + co0, s.rows.data(), rowPitch, y, co0); break;
        default: convCoBlock<4>(a, wBlock, a.bias + co0, s.rows.data(), rowPitch, y, co0); break;
      }
      co0 += bs;
      wBlock += taps * cinPad * static_cast<size_t>(bs);
    }
  }
}

void BasisProduct(const half* basis, const half* weights, half* images, int c0, int c1, int nItems, int batch) {
  constexpr int kItems = 4;                                // items per group
  constexpr size_t kVecs = kBasisChunkCols / kLanes;       // vectors per chunk row
  constexpr int kSpan = 64;                                // items whose weights are staged at once
  const DF df;
  float w[kSpan * kBasisRows];
  for (int g0 = 0; g0 < nItems; g0 += kSpan) {
    const int span = std::min(kSpan, nItems - g0);
    toFloat(weights + static_cast<size_t>(g0) * kBasisRows, w, static_cast<size_t>(span) * kBasisRows);
    for (int j = c0; j < c1; ++j) {
      const half* chunk = basis + static_cast<size_t>(j) * kBasisRows * kBasisChunkCols;
      for (int g = 0; g + kItems <= span; g += kItems) {
        VecGrid<kItems, kVecs> acc;
        VecGrid<1, kVecs> row;
        acc.fill(df, hn::Zero(df));
        for (int k = 0; k < kBasisRows; ++k) {
          for (size_t t = 0; t < kVecs; ++t) row.set(df, 0, t, LoadHalf(df, chunk + k * kBasisChunkCols + t * kLanes));
          for (int i = 0; i < kItems; ++i) {
            const V weight = hn::Set(df, w[(g + i) * kBasisRows + k]);
            // The product of two halves is exact, so this is the widening fused
            // multiply-add's single rounding.
            for (size_t t = 0; t < kVecs; ++t)
              acc.set(df, i, t, hn::Add(acc.get(df, i, t), hn::Mul(weight, row.get(df, 0, t))));
          }
        }
        for (int i = 0; i < kItems; ++i) {
          const int item = g0 + g + i;
          if (item >= batch) continue;
          half* out = images + static_cast<size_t>(item) * kBasisCols + static_cast<size_t>(j) * kBasisChunkCols;
          for (size_t t = 0; t < kVecs; ++t) StoreHalf(df, acc.get(df, i, t), out + t * kLanes);
        }
      }
    }
  }
}

namespace {

// out = body(a, b, c, d) over four half arrays: whole vectors, then once more over a
// zero-padded copy of the tail, so every element takes the same vector arithmetic.
// (Four named operands: sizeless vectors cannot be array elements.)
template <class Body>
HWY_INLINE void OverHalves(const half* const (&in)[4], half* out, size_t n, const Body& body) {
  const DF df;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    StoreHalf(df, body(df, LoadHalf(df, in[0] + i), LoadHalf(df, in[1] + i), LoadHalf(df, in[2] + i),
                       LoadHalf(df, in[3] + i)),
              out + i);
  }
  if (i == n) return;
  half tail[4][kLanes] = {};
  half result[kLanes];
  for (size_t k = 0; k < 4; ++k) std::copy(in[k] + i, in[k] + n, tail[k]);
  StoreHalf(df, body(df, LoadHalf(df, tail[0]), LoadHalf(df, tail[1]), LoadHalf(df, tail[2]), LoadHalf(df, tail[3])),
            result);
  std::copy(result, result + (n - i), out + i);
}

}  // namespace

void HalfMean4(const half* a, const half* b, const half* d, const half* e, half* out, size_t n) {
  const half* const in[4] = {a, b, d, e};
  OverHalves(in, out, n, [](DF df, V va, V vb, V vd, V ve) {
    namespace simd = zo::simd::HWY_NAMESPACE;
    // A float sum of two halves rounded to half is the half sum: float carries more
    // than twice half's precision, so the double rounding is innocuous.
    const V top = simd::RoundToF16(df, hn::Add(va, vb));
    const V bottom = simd::RoundToF16(df, hn::Add(vd, ve));
    return hn::Mul(simd::RoundToF16(df, hn::Add(top, bottom)), hn::Set(df, 0.25f));
  });
}

void HalfBilinear(const half* x00, const half* x01, const half* x10, const half* x11, const half* w, half* out,
                  size_t n) {
  const half* const in[4] = {x00, x01, x10, x11};
  const float w00 = zo::half::toFloat(w[0]), w01 = zo::half::toFloat(w[1]);
  const float w10 = zo::half::toFloat(w[2]), w11 = zo::half::toFloat(w[3]);
  OverHalves(in, out, n, [&](DF df, V v00, V v01, V v10, V v11) {
    // The product of two halves is exact in float: one rounding, as the half multiply.
    V acc = zo::simd::HWY_NAMESPACE::RoundToF16(df, hn::Mul(v00, hn::Set(df, w00)));
    acc = HalfMulAdd(df, acc, v01, hn::Set(df, w01));
    acc = HalfMulAdd(df, acc, v10, hn::Set(df, w10));
    return HalfMulAdd(df, acc, v11, hn::Set(df, w11));
  });
}

const char* ConvTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace zo::conv::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace zo::conv {

HWY_EXPORT(RunConv);
HWY_EXPORT(BasisProduct);
HWY_EXPORT(ConvTarget);
HWY_EXPORT(HalfMean4);
HWY_EXPORT(HalfBilinear);

namespace {

// The processor runs half-precision vector arithmetic (FMLA on 8 half lanes).
bool halfArithmetic() {
#if defined(__aarch64__)
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_ASIMDHP) != 0;
  return has;
#else
  return false;
#endif
}

ConvArgs argsOf(const ConvLayer& L, const half* in, int inStride, half* outHalf, float* outFloat, int outStride) {
  return ConvArgs{L.weights.data(), L.bias.data(), L.blocks.data(), static_cast<int>(L.blocks.size()),
                  L.H, L.W, L.CinPad, L.CoutPad, L.kh, L.kw, L.wide, L.relu, in, inStride,
                  outHalf, outHalf ? nullptr : outFloat, outStride};
}

}  // namespace

void runConvPortable(const ConvLayer& L, const half* in, int inStride, half* outHalf, float* outFloat,
                     int outStride) {
  const ConvArgs a = argsOf(L, in, inStride, outHalf, outFloat, outStride);
  HWY_DYNAMIC_DISPATCH(RunConv)(&a);
}

void runConv(const ConvLayer& L, const half* in, int inStride, half* outHalf, float* outFloat, int outStride) {
#if defined(__aarch64__)
  if (halfArithmetic()) {
    a64::runConv(argsOf(L, in, inStride, outHalf, outFloat, outStride));
    return;
  }
#endif
  runConvPortable(L, in, inStride, outHalf, outFloat, outStride);
}

const char* convPath() { return halfArithmetic() ? "fp16" : HWY_DYNAMIC_DISPATCH(ConvTarget)(); }

void basisProduct(const half* basis, const half* weights, half* images, int c0, int c1, int nItems, int batch) {
  HWY_DYNAMIC_DISPATCH(BasisProduct)(basis, weights, images, c0, c1, nItems, batch);
}

void halfMean4(const half* a, const half* b, const half* d, const half* e, half* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(HalfMean4)(a, b, d, e, out, n);
}

void halfBilinear(const half* x00, const half* x01, const half* x10, const half* x11, const half* w, half* out,
                  size_t n) {
  HWY_DYNAMIC_DISPATCH(HalfBilinear)(x00, x01, x10, x11, w, out, n);
}

}  // namespace zo::conv
#endif  // HWY_ONCE
