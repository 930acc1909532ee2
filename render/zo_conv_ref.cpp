/*
 * Computes convolution, basis product, four-way mean and bilinear blend in plain scalar loops.
 * halfMulAdd is the core: for finite inputs it evaluates p + q v exactly in integers and rounds
 * once, and conv, halfMean4 and halfBilinear chain it. basisProduct sums in float instead. Because
 * each step rounds, the order of operations is part of the result.
 */
#include "render/zo_conv_ref.h"

#include <cmath>
#include <limits>

#include "compute/zo_half.h"

namespace zo::conv::ref {

namespace {

using u128 = unsigned __int128;

// A finite half as m x 2^e (e >= -24).
struct Exact {
  bool negative;
  uint64_t m;
  int e;
};

bool finite(half h) { return (h & 0x7C00u) != 0x7C00u; }

// A normal half gains its implicit bit: 0x3C00 (1.0) has exponent 15, so it becomes 1024 x 2^-10.
// Zeros and subnormals have none and keep e = -24.
Exact exactOf(half h) {
  const int exponent = (h >> 10) & 0x1F;
  const uint64_t fraction = h & 0x3FFu;
  if (exponent == 0) return {(h & 0x8000u) != 0, fraction, -24};
  return {(h & 0x8000u) != 0, fraction | 0x400u, exponent - 25};
}

// The argument must be non-zero, as __builtin_clzll(0) is undefined; halfMulAdd returns on a zero
// magnitude before rounding.
int highestBit(u128 a) {
  const auto hi = static_cast<uint64_t>(a >> 64);
  return hi != 0 ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<uint64_t>(a));
}

// |x| in units of 2^-48 (non-zero) rounded to a half, nearest, ties to even.
half roundMagnitude(u128 a) {
  constexpr int kUnit = 48;
  if (a >= (static_cast<u128>(65520) << kUnit)) return 0x7C00;  // half-way past 65504 and beyond
  const int top = highestBit(a);
  const int exponent = top - kUnit;                        // floor(log2 |x|)
  // Below 2^-14 the step stays at 2^-24; above, it keeps 11 significant bits. Either way grid is
  // at least 24, so the shift by grid - 1 is valid.
  const int grid = exponent < -14 ? kUnit - 24 : top - 10;  // log2 of one half step, in units
  u128 q = a >> grid;
  const u128 rest = a - (q << grid);
  const u128 halfway = static_cast<u128>(1) << (grid - 1);
  // With a step of 2, 2049 is a tie on q = 1024 and stays 2048, while 2051 is a tie on q = 1025
  // and goes to 2052.
  if (rest > halfway || (rest == halfway && (q & 1))) ++q;
  if (exponent < -14) return static_cast<half>(q);  // subnormal; 1024 is the smallest normal
  int e = exponent;
  // Rounding up can carry into the next power of two: 2047.5 gives q = 2048, stored as 1024 with
  // the exponent one higher.
  if (q == 2048) {
    q = 1024;
    ++e;
  }
  return static_cast<half>(((e + 15) << 10) | static_cast<int>(q - 1024));
}

// The shift cannot be negative, since a product's exponent is at least -24 - 24 = -48. The largest
// product stays below 2^80, which is why 64 bits are not enough.
u128 scaled(uint64_t m, int e) { return static_cast<u128>(m) << (e + 48); }

constexpr half kNaN = 0x7E00;  // the canonical quiet NaN every kernel stores

bool isNaN(half h) { return (h & 0x7FFFu) > 0x7C00u; }

half canonical(half h) { return isNaN(h) ? kNaN : h; }

}  // namespace

half halfMulAdd(half p, half q, half v) {
  if (!finite(p) || !finite(q) || !finite(v)) {
    // The product of two halves is exact in float, and infinities need no care.
    return canonical(zo::half::fromFloat(zo::half::toFloat(p) + zo::half::toFloat(q) * zo::half::toFloat(v)));
  }
  const Exact a = exactOf(p), b = exactOf(q), c = exactOf(v);
  const bool productNegative = b.negative != c.negative;
  const u128 addend = scaled(a.m, a.e);
  const u128 product = scaled(b.m * c.m, b.e + c.e);
  bool negative;
  u128 magnitude;
  // Equal signs add; otherwise the smaller magnitude is taken from the larger, because unsigned
  // subtraction would wrap.
  if (a.negative == productNegative) {
    negative = a.negative;
    magnitude = addend + product;
  } else if (addend >= product) {
    negative = a.negative;
    magnitude = addend - product;
  } else {
    negative = productNegative;
    magnitude = product - addend;
  }
  if (magnitude == 0) {
    // An exact zero is -0 only when both terms are -0 (nearest rounding).
    const bool bothNegativeZero = a.negative && productNegative && addend == 0 && product == 0;
    return bothNegativeZero ? 0x8000 : 0;
  }
  return static_cast<half>((negative ? 0x8000 : 0) | roundMagnitude(magnitude));
}

// Takes unpacked OIHW weights; strides count elements, not bytes. No border is added, so the input
// must hold H + kh - 1 rows of W + kw - 1 pixels. outFloat is used only when outHalf is null.
void conv(const ConvLayer& L, const float* w, const float* b, const half* in, int inStride, half* outHalf,
          float* outFloat, int outStride) {
  const bool wide = L.Cin > 63;
  for (int y = 0; y < L.H; ++y) {
    for (int x = 0; x < L.W; ++x) {
      for (int co = 0; co < L.CoutPad; ++co) {
        float acc = co < L.Cout ? b[co] : 0.0f;
        for (int ky = 0; ky < L.kh; ++ky) {
          // Half sums restart at each kernel row, or at each tap when wide: a 3 x 3 kernel adds
          // three partials to acc with 63 input channels and nine with 64.
          half partial = 0;
          for (int kx = 0; kx < L.kw; ++kx) {
            const half* pixel = in + static_cast<ptrdiff_t>(y + ky) * inStride + (x + kx) * L.CinPad;
            for (int ci = 0; ci < L.CinPad; ++ci) {
              // Padding is multiplied by zero, not skipped, so an infinity or NaN in the input
              // still makes the sum NaN.
              const bool real = co < L.Cout && ci < L.Cin;
              const half weight =
                  real ? zo::half::fromFloat(w[((static_cast<size_t>(co) * L.Cin + ci) * L.kh + ky) * L.kw + kx]) : 0;
              partial = halfMulAdd(partial, weight, pixel[ci]);
            }
            if (wide) {
              acc += zo::half::toFloat(partial);
              partial = 0;
            }
          }
          if (!wide) acc += zo::half::toFloat(partial);
        }
        // A NaN passes through the ReLU, and -0 becomes +0.
        if (L.relu && !(acc > 0.0f) && !std::isnan(acc)) acc = 0.0f;
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * outStride + static_cast<ptrdiff_t>(x) * L.CoutPad + co;
        if (std::isnan(acc)) acc = std::numeric_limits<float>::quiet_NaN();
        if (outHalf) outHalf[at] = zo::half::fromFloat(acc);
        else outFloat[at] = acc;
      }
    }
  }
}

// Fills column chunks c0 to c1 - 1 only, for the smaller of nItems and batch items; the rest of
// images is left untouched.
void basisProduct(const half* basis, const half* weights, half* images, int c0, int c1, int nItems, int batch) {
  for (int item = 0; item < nItems && item < batch; ++item) {
    for (int j = c0; j < c1; ++j) {
      for (int t = 0; t < kBasisChunkCols; ++t) {
        float acc = 0.0f;
        for (int k = 0; k < kBasisRows; ++k) {
          const float weight = zo::half::toFloat(weights[item * kBasisRows + k]);
          const float value = zo::half::toFloat(basis[static_cast<size_t>(j) * 1024 + k * kBasisChunkCols + t]);
          acc += weight * value;  // exact product, one rounding in the sum
        }
        images[static_cast<size_t>(item) * kBasisCols + static_cast<size_t>(j) * kBasisChunkCols + t] =
            canonical(zo::half::fromFloat(acc));
      }
    }
  }
}

// Adds in pairs, (a + b) + (d + e), rounding each sum before the quarter is applied. The sums can
// overflow: four values of 40000 give infinity.
void halfMean4(const half* a, const half* b, const half* d, const half* e, half* out, size_t n) {
  // -0 is the additive identity: -0 + x y is the product x y rounded once.
  constexpr half kMinusZero = 0x8000, kOne = 0x3C00, kQuarter = 0x3400;
  const auto add = [](half x, half y) { return halfMulAdd(x, kOne, y); };
  for (size_t i = 0; i < n; ++i) out[i] = halfMulAdd(kMinusZero, add(add(a[i], b[i]), add(d[i], e[i])), kQuarter);
}

// Weights follow the order x00, x01, x10, x11. Each step rounds to half, so reordering the terms
// can change the last bit.
void halfBilinear(const half* x00, const half* x01, const half* x10, const half* x11, const half* w, half* out,
                  size_t n) {
  for (size_t i = 0; i < n; ++i) {
    half v = halfMulAdd(0x8000, x00[i], w[0]);  // -0 + x y: the product rounded once
    v = halfMulAdd(v, x01[i], w[1]);
    v = halfMulAdd(v, x10[i], w[2]);
    out[i] = halfMulAdd(v, x11[i], w[3]);
  }
}

}  // namespace zo::conv::ref
