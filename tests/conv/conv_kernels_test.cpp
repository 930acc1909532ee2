// The half-precision convolution and the basis product: every path (each Highway
// target of the portable kernel, and the AArch64 half-arithmetic kernel where it
// runs) bit for bit against the scalar references, whose fused half multiply-add is
// exact integer arithmetic; weight packing by the layer table's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compute/zo_half.h"
#include "conv_fixture.h"
#include "render/zo_conv_layer.h"
#include "render/zo_conv_ref.h"
#include "support/fixture.h"
#include "support/kernel_targets.h"

namespace zo::conv {
namespace {

using test::ExactBuffer;

// Equal bits, NaNs included: every kernel stores the canonical NaN (0x7E00, and
// 0x7FC00000 as a float), whatever payloads its operands carried.
constexpr half kNaN = 0x7E00;
bool sameHalf(half a, half b) { return a == b; }
bool sameFloat(float a, float b) { return test::sameBits(a, b); }

// NaNs of both signs, quiet and signalling, with payloads.
constexpr half kNaNs[] = {0x7E00, 0xFE00, 0x7C01, 0xFC01, 0x7FFF, 0xFD55, 0x7E2A, 0xFF00};

half H(float v) { return zo::half::fromFloat(v); }

// --- the fused half multiply-add -------------------------------------------------

struct Triple {
  half p, q, v;
};

// A 1 x 1 layer whose output (x, co) is half(p_co + q_co x v_x) rounded once: input
// channel 0 is 1 so the first product loads p_co exactly, channel 1 is v_x, and the
// bias -0 keeps the result's sign through the float accumulator.
struct MulAddProbe {
  ConvLayer layer;
  std::vector<half> input;

  MulAddProbe(const std::vector<half>& p, const std::vector<half>& q, const std::vector<half>& v) {
    layer.name = "probe";
    layer.H = 1;
    layer.W = static_cast<int>(v.size());
    layer.Cin = layer.CinPad = 2;
    layer.Cout = static_cast<int>(p.size());
    layer.kh = layer.kw = 1;
    layer.relu = false;
    std::vector<float> w;
    for (size_t co = 0; co < p.size(); ++co) {
      w.push_back(zo::half::toFloat(p[co]));
      w.push_back(zo::half::toFloat(q[co]));
    }
    const std::vector<float> bias(p.size(), -0.0f);
    packConv(layer, w.data(), w.size(), bias.data(), bias.size());
    for (half x : v) {
      input.push_back(H(1.0f));
      input.push_back(x);
    }
  }

  std::vector<half> run(void (*conv)(const ConvLayer&, const half*, int, half*, float*, int)) const {
    ExactBuffer<half> out(static_cast<size_t>(layer.W) * layer.CoutPad);
    conv(layer, input.data(), layer.W * 2, out.data(), nullptr, layer.W * layer.CoutPad);
    return std::vector<half>(out.begin(), out.end());
  }
};

// The loaded addend: +0 + p x 1 turns -0 into +0.
half loaded(half p) { return p == 0x8000 ? 0 : p; }

// Triples whose exact value lies within a float rounding of a half-way point, or
// on one: a multiply-add rounded through float first gets the first two wrong.
const struct {
  Triple t;
  half want;
  const char* what;
} kDirected[] = {
    {{0x3C00, H(145.0f / 1024), H(113.0f / 32768)}, 0x3C01, "2^-25 above a half-way point that float rounds onto"},
    {{0x3C01, H(129.0f / 1024), H(127.0f / 32768)}, 0x3C01, "2^-25 below a half-way point that float rounds onto"},
    {{0x3C00, H(1.0f / 2048), 0x3C00}, 0x3C00, "exactly half-way: to even"},
    {{0x3C01, H(1.0f / 2048), 0x3C00}, 0x3C02, "exactly half-way: to even, upward"},
    {{0x7BFF, H(16), 0x3C00}, 0x7C00, "65504 + 16 is half-way to 65536: infinity"},
    {{0x7BFF, H(2047.0f / 128), 0x3C00}, 0x7BFF, "just below 65520 stays finite"},
    {{0x0000, H(1.0f / 4096), H(1.0f / 8192)}, 0x0000, "2^-25, half-way between 0 and the smallest subnormal"},
    {{0x0000, H(1.0f / 4096), 0x0C01}, 0x0001, "just above 2^-25"},
    {{0x0001, H(0.5f), 0x0001}, 0x0002, "1.5 subnormal steps: to even"},
    {{0x0001, H(0.125f), 0x0001}, 0x0001, "1.125 subnormal steps"},
    {{0x3C00, 0xBC00, 0x3C00}, 0x0000, "exact cancellation gives +0"},
    {{0x8000, 0x8000, 0x3C00}, 0x8000, "-0 + -0 stays -0"},
    {{0x8000, 0x0000, 0x3C00}, 0x0000, "-0 + +0 is +0"},
    {{H(-2), H(3), H(0.5f)}, H(-0.5f), "mixed signs"},
    {{0x3C00, 0x7C00, H(2)}, 0x7C00, "an infinite product"},
};

TEST(HalfMulAdd, ReferenceRoundsTheExactValueOnce) {
  for (const auto& c : kDirected) EXPECT_EQ(ref::halfMulAdd(c.t.p, c.t.q, c.t.v), c.want) << c.what;
  EXPECT_EQ(ref::halfMulAdd(H(1), 0x7C00, 0), kNaN);       // inf x 0
  EXPECT_EQ(ref::halfMulAdd(0x7C00, H(1), 0xFC00), kNaN);  // inf - inf
  for (const half n : kNaNs) {
    EXPECT_EQ(ref::halfMulAdd(n, H(1), H(2)), kNaN) << std::hex << n;
    EXPECT_EQ(ref::halfMulAdd(H(1), n, kNaNs[(n & 7) % std::size(kNaNs)]), kNaN) << std::hex << n;
  }
}

// Edge operands crossed with random ones, through the production kernels.
TEST(HalfMulAdd, EveryKernelPathMatchesTheExactReference) {
  std::mt19937 rng(15);
  std::vector<half> edges = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0xBC00, 0x3C01,
                             0x3BFF, 0x7BFF, 0xFBFF, 0x1000, 0x0C01, 0x5BFF, 0x2000, 0x7C00, 0xFC00,
                             0x3800, 0xB800, 0x4248, 0x2D10, 0x1F40};
  edges.insert(edges.end(), std::begin(kNaNs), std::end(kNaNs));
  for (int round = 0; round < 6; ++round) {
    // 256 (p, q) pairs over output channels, 64 v values over pixels.
    std::vector<half> p = test::randomHalves(256, 0.0f, round < 3 ? 4.0f : 60000.0f, rng);
    std::vector<half> q = test::randomHalves(256, 0.0f, round < 3 ? 2.0f : 300.0f, rng);
    std::vector<half> v = test::randomHalves(64, 0.0f, round < 3 ? 2.0f : 300.0f, rng);
    for (size_t i = 0; i < std::size(kDirected); ++i) {  // directed triples at co = x = i
      p[i] = kDirected[i].t.p;
      q[i] = kDirected[i].t.q;
      v[i] = kDirected[i].t.v;
    }
    for (size_t i = 0; i < edges.size(); ++i) {
      const size_t r = static_cast<size_t>(round);
      p[16 + (i * 7 + r) % 240] = edges[i];
      q[16 + (i * 11 + r * 3) % 240] = edges[(i + r) % edges.size()];
      v[16 + (i * 5 + r) % 48] = edges[(i * 3 + r) % edges.size()];
    }
    const MulAddProbe probe(p, q, v);
    std::vector<half> want(probe.layer.W * probe.layer.CoutPad);
    for (size_t x = 0; x < v.size(); ++x)
      for (size_t co = 0; co < p.size(); ++co)
        want[x * p.size() + co] = ref::halfMulAdd(loaded(p[co]), q[co], v[x]);
    for (size_t i = 0; i < std::size(kDirected); ++i) {
      if (kDirected[i].t.p == 0x8000) continue;  // loaded as +0
      ASSERT_EQ(want[i * p.size() + i], kDirected[i].want) << kDirected[i].what;
    }
    const auto check = [&](const std::vector<half>& got) {
      for (size_t i = 0; i < want.size(); ++i) {
        if (!sameHalf(got[i], want[i])) {
          const size_t x = i / p.size(), co = i % p.size();
          FAIL() << std::hex << "p " << p[co] << " q " << q[co] << " v " << v[x] << ": got " << got[i] << " want "
                 << want[i];
        }
      }
    };
    test::forEachTarget([&](int64_t) { check(probe.run(runConvPortable)); });
    SCOPED_TRACE(convPath());
    check(probe.run(runConv));
  }
}

// --- phase A's element-wise half arithmetic ---------------------------------------

// Random halves of both signs with the edge values spread among them.
std::vector<half> operands(size_t n, float hi, std::mt19937& rng) {
  static const half kEdges[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0xBC00, 0x3C01, 0x7BFF,
                                0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7800, 0x7A00, 0x0200, 0x3555, 0xFE00, 0x7C01,
                                0xFD55, 0x7FFF};
  std::vector<half> v = test::randomHalves(n, 0.0f, hi, rng);
  for (size_t i = 0; i < n; i += 3) v[i] = kEdges[(i * 7 + n) % std::size(kEdges)];
  return v;
}

TEST(HalfElementwise, EveryTargetMatchesTheReferenceAtEveryLength) {
  std::mt19937 rng(23);
  for (const float hi : {2.0f, 40000.0f}) {
    for (const size_t n : test::sweepLengths()) {
      SCOPED_TRACE(testing::Message() << "n " << n << " magnitudes below " << hi);
      const std::vector<half> a = operands(n, hi, rng), b = operands(n, hi, rng), d = operands(n, hi, rng),
                              e = operands(n, hi, rng);
      const half w[4] = {H(0.5625f), H(0.1875f), H(0.1875f), H(0.0625f)};
      std::vector<half> wantMean(n), wantMix(n);
      ref::halfMean4(a.data(), b.data(), d.data(), e.data(), wantMean.data(), n);
      ref::halfBilinear(a.data(), b.data(), d.data(), e.data(), w, wantMix.data(), n);
      test::forEachTarget([&](int64_t) {
        // Exact-size copies, so a read or write past n is the sanitizer's.
        ExactBuffer<half> xa(n), xb(n), xd(n), xe(n), mean(n), mix(n);
        std::copy(a.begin(), a.end(), xa.begin());
        std::copy(b.begin(), b.end(), xb.begin());
        std::copy(d.begin(), d.end(), xd.begin());
        std::copy(e.begin(), e.end(), xe.begin());
        halfMean4(xa.data(), xb.data(), xd.data(), xe.data(), mean.data(), n);
        halfBilinear(xa.data(), xb.data(), xd.data(), xe.data(), w, mix.data(), n);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(sameHalf(mean[i], wantMean[i])) << std::hex << "mean of " << a[i] << " " << b[i] << " " << d[i]
                                                      << " " << e[i] << ": " << mean[i] << " want " << wantMean[i];
          ASSERT_TRUE(sameHalf(mix[i], wantMix[i])) << std::hex << "mix of " << a[i] << " " << b[i] << " " << d[i]
                                                    << " " << e[i] << ": " << mix[i] << " want " << wantMix[i];
        }
      });
    }
  }
}

TEST(HalfElementwise, EachStepRoundsOnceToHalf) {
  // The mean: 65504 + 65504 overflows in half before the scaling, so the average of
  // four maximal halves is infinite. 1 + 2^-11 rounds to 1 and 1 + 3 x 2^-12 to
  // 1 + 2^-10, whose sum 2 + 2^-10 ties down to 2: the mean is 0.5, where the
  // unrounded sum would give 0.5 + 2^-11.
  const half big[1] = {0x7BFF}, one[1] = {0x3C00}, tie[1] = {H(1.0f / 2048)}, above[1] = {H(3.0f / 4096)};
  half out[1];
  const auto check = [&](auto mean) {
    mean(big, big, big, big, out, 1);
    EXPECT_EQ(out[0], 0x7C00);
    mean(one, tie, one, above, out, 1);
    EXPECT_EQ(out[0], H(0.5f));
  };
  check(ref::halfMean4);
  test::forEachTarget([&](int64_t) { check(halfMean4); });
  // The upsampling's multiply-adds are fused: the directed triples through x00 = p
  // with weight 1, x01 x w01 = q x v, and two -0 products that change nothing.
  for (const auto& c : kDirected) {
    const half x00[1] = {c.t.p}, x01[1] = {c.t.q}, minusZero[1] = {0x8000};
    const half w[4] = {0x3C00, c.t.v, 0, 0};
    ref::halfBilinear(x00, x01, minusZero, minusZero, w, out, 1);
    EXPECT_EQ(out[0], c.want) << c.what;
    test::forEachTarget([&](int64_t) {
      halfBilinear(x00, x01, minusZero, minusZero, w, out, 1);
      EXPECT_EQ(out[0], c.want) << c.what;
    });
  }
}

// --- the convolution -------------------------------------------------------------

struct ConvCase {
  int Cin, CinPad, Cout, k;
  bool relu, floatOut;
  int H, W;
};

struct ConvFixture {
  ConvLayer layer;
  std::vector<float> w, b;
  ExactBuffer<half> in;
  int inStride;
  int outStride;

  ConvFixture(const ConvCase& c, std::mt19937& rng, float scale)
      : in(static_cast<size_t>(c.H + c.k - 1) * (c.W + c.k - 1) * c.CinPad),
        inStride((c.W + c.k - 1) * c.CinPad) {
    layer.name = "t";
    layer.H = c.H;
    layer.W = c.W;
    layer.Cin = c.Cin;
    layer.CinPad = c.CinPad;
    layer.Cout = c.Cout;
    layer.kh = layer.kw = c.k;
    layer.relu = c.relu;
    std::normal_distribution<float> normal(0.0f, scale);
    w.resize(static_cast<size_t>(c.Cout) * c.Cin * c.k * c.k);
    for (float& x : w) x = normal(rng);
    b.resize(static_cast<size_t>(c.Cout));
    for (float& x : b) x = normal(rng);
    packConv(layer, w.data(), w.size(), b.data(), b.size());
    // Finite values everywhere, padded channels included: their weights are +0.
    const std::vector<half> values = test::randomHalves(in.size(), 0.0f, 2.0f, rng);
    std::memcpy(in.data(), values.data(), values.size() * sizeof(half));
    outStride = c.W * layer.CoutPad + 2 * layer.CoutPad;  // as into a bordered buffer
  }

  size_t outSize() const { return static_cast<size_t>(layer.H - 1) * outStride + layer.W * layer.CoutPad; }
};

// Every value written must match; every value between rows must stay as it was.
template <class T, class Same>
void expectOutput(const ConvFixture& f, const ExactBuffer<T>& got, const ExactBuffer<T>& want, Same same) {
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t row = i / f.outStride, at = i % f.outStride;
    const bool written = at < static_cast<size_t>(f.layer.W * f.layer.CoutPad);
    if (written && !same(got[i], want[i])) {
      FAIL() << "row " << row << " pixel " << at / f.layer.CoutPad << " channel " << at % f.layer.CoutPad;
    }
    if (!written && !test::sameBits(got[i], T(0x55))) FAIL() << "gap element " << i << " was written";
  }
}

template <class T>
ExactBuffer<T> sentinel(size_t n) {
  ExactBuffer<T> out(n);
  for (T& x : out) x = T(0x55);
  return out;
}

// Every `every`-th input value replaced by a NaN with a payload or an infinity of
// either sign, so that outputs carry propagated NaNs and NaNs made of inf - inf.
void plantNonFinite(ExactBuffer<half>& in, size_t every) {
  const half specials[] = {0x7C00, 0xFC00, 0x7C00, 0xFC00, kNaNs[1], kNaNs[2], kNaNs[4], kNaNs[5]};
  for (size_t i = 0, k = 0; i < in.size(); i += every, ++k) in[i] = specials[k % std::size(specials)];
}

void runCase(const ConvCase& c, std::mt19937& rng, float scale, size_t nonFiniteEvery = 0) {
  SCOPED_TRACE(testing::Message() << "Cin " << c.Cin << "/" << c.CinPad << " Cout " << c.Cout << " k " << c.k
                                  << " relu " << c.relu << " float " << c.floatOut << " non-finite every "
                                  << nonFiniteEvery);
  ConvFixture f(c, rng, scale);
  if (nonFiniteEvery) plantNonFinite(f.in, nonFiniteEvery);
  const auto paths = [&](auto run) {
    test::forEachTarget([&](int64_t) { run(runConvPortable); });
    SCOPED_TRACE(convPath());
    run(runConv);
  };
  if (c.floatOut) {
    ExactBuffer<float> want = sentinel<float>(f.outSize());
    ref::conv(f.layer, f.w.data(), f.b.data(), f.in.data(), f.inStride, nullptr, want.data(), f.outStride);
    paths([&](auto conv) {
      ExactBuffer<float> got = sentinel<float>(f.outSize());
      conv(f.layer, f.in.data(), f.inStride, nullptr, got.data(), f.outStride);
      expectOutput(f, got, want, sameFloat);
    });
  } else {
    ExactBuffer<half> want = sentinel<half>(f.outSize());
    ref::conv(f.layer, f.w.data(), f.b.data(), f.in.data(), f.inStride, want.data(), nullptr, f.outStride);
    paths([&](auto conv) {
      ExactBuffer<half> got = sentinel<half>(f.outSize());
      conv(f.layer, f.in.data(), f.inStride, got.data(), nullptr, f.outStride);
      expectOutput(f, got, want, sameHalf);
    });
  }
}

TEST(RunConv, EveryPathMatchesTheReferenceOverTheLayerShapes) {
  const ConvCase cases[] = {
      {3, 8, 3, 3, true, false, 2, 4},      // one 8-channel block, 5 padded outputs
      {7, 8, 24, 3, true, false, 3, 8},     // corr0 / tile0: one 24-channel block
      {24, 24, 12, 3, false, false, 2, 4},  // corr2: one 16-channel block, no ReLU
      {32, 32, 32, 3, true, false, 2, 8},   // tile1: one 32-channel block
      {32, 32, 3, 3, false, false, 2, 4},   // tile3
      {48, 48, 23, 3, false, true, 2, 4},   // maskocc: float output
      {63, 64, 16, 3, true, false, 2, 4},   // not wide
      {64, 64, 40, 3, true, false, 2, 4},   // wide: blocks 32 and 8
      {85, 88, 96, 1, true, false, 2, 8},   // pre: 1 x 1, wide
      {96, 96, 144, 3, true, false, 1, 4},  // e1: 32 x 4 + 16
      {5, 5, 8, 1, false, false, 1, 4},     // a channel count that is no multiple of 8
      {10, 13, 16, 3, false, true, 2, 4},
  };
  std::mt19937 rng(7);
  for (const ConvCase& c : cases) runCase(c, rng, 0.5f);
}

TEST(RunConv, EveryPathStoresTheCanonicalNaN) {
  const ConvCase cases[] = {
      {7, 8, 24, 3, true, false, 3, 8},     // half output, ReLU keeps a NaN
      {24, 24, 12, 3, false, false, 2, 4},  // no ReLU
      {48, 48, 23, 3, false, true, 2, 4},   // float output
      {85, 88, 96, 1, true, false, 2, 8},   // wide
  };
  std::mt19937 rng(19);
  for (const ConvCase& c : cases) runCase(c, rng, 0.5f, 53);
}

TEST(RunConv, LargeSumsOverflowTheHalfPartialOfAKernelRowUnlessWide) {
  // Products of 1000: a kernel row of 3 taps x 63 channels passes 65504 in half; a
  // wide layer holds one tap of 64 channels (64000) and its float total stays finite.
  for (const int cin : {63, 64}) {
    ConvLayer L;
    L.name = "big";
    L.H = 1;
    L.W = 4;
    L.Cin = L.CinPad = cin;
    L.Cout = 8;
    L.relu = false;
    const std::vector<float> w(static_cast<size_t>(8) * cin * 9, 1.0f), b(8, 0.0f);
    packConv(L, w.data(), w.size(), b.data(), b.size());
    const std::vector<half> in(static_cast<size_t>(3) * 6 * cin, H(1000.0f));
    ExactBuffer<float> out(4 * 8);
    runConv(L, in.data(), 6 * cin, nullptr, out.data(), 4 * 8);
    SCOPED_TRACE(cin);
    if (cin == 63) EXPECT_TRUE(std::isinf(out[0]));
    else EXPECT_TRUE(std::isfinite(out[0]) && out[0] > 500000.0f);
  }
}

TEST(RunConv, ReluStoresPositiveZeroAndPaddedChannelsAreZero) {
  ConvLayer L;
  L.name = "neg";
  L.H = 1;
  L.W = 4;
  L.Cin = L.CinPad = 8;
  L.Cout = 3;
  L.kh = L.kw = 1;
  const std::vector<float> w(3 * 8, -1.0f), b(3, -0.5f);
  packConv(L, w.data(), w.size(), b.data(), b.size());
  const std::vector<half> in(4 * 8, H(0.5f));
  for (const bool relu : {true, false}) {
    L.relu = relu;
    ExactBuffer<half> out(4 * 8);
    runConv(L, in.data(), 4 * 8, out.data(), nullptr, 4 * 8);
    for (int x = 0; x < 4; ++x) {
      for (int co = 0; co < 8; ++co) {
        const half want = co >= 3 ? 0x0000 : relu ? 0x0000 : H(-4.5f);
        EXPECT_EQ(out[static_cast<size_t>(x) * 8 + co], want) << "relu " << relu << " co " << co;
      }
    }
  }
}

TEST(RunConv, ReluTurnsANegativeZeroSumIntoPositiveZero) {
  // Products of -2^-14 and 2^-14 are -2^-28, below half the smallest subnormal: each
  // multiply-add rounds to -0, the kernel row's partial sum is -0, and with a bias
  // of -0 the float sum is -0. ReLU stores +0; without it the -0 is stored.
  ConvLayer L;
  L.name = "minus_zero";
  L.H = 1;
  L.W = 4;
  L.Cin = L.CinPad = 8;
  L.Cout = 8;
  L.kh = L.kw = 1;
  const std::vector<float> w(8 * 8, -1.0f / 16384), b(8, -0.0f);
  packConv(L, w.data(), w.size(), b.data(), b.size());
  const std::vector<half> in(4 * 8, 0x0400);  // 2^-14
  for (const bool relu : {true, false}) {
    L.relu = relu;
    SCOPED_TRACE(relu ? "relu" : "no relu");
    const auto check = [&](auto conv) {
      ExactBuffer<half> out(4 * 8);
      ExactBuffer<float> outF(4 * 8);
      conv(L, in.data(), 4 * 8, out.data(), nullptr, 4 * 8);
      conv(L, in.data(), 4 * 8, nullptr, outF.data(), 4 * 8);
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], relu ? 0x0000 : 0x8000) << i;
        ASSERT_TRUE(test::sameBits(outF[i], relu ? 0.0f : -0.0f)) << i;
      }
    };
    ExactBuffer<half> want(4 * 8);
    ref::conv(L, w.data(), b.data(), in.data(), 4 * 8, want.data(), nullptr, 4 * 8);
    EXPECT_EQ(want[0], relu ? 0x0000 : 0x8000) << "the reference";
    test::forEachTarget([&](int64_t) { check(runConvPortable); });
    SCOPED_TRACE(convPath());
    check(runConv);
  }
}

// --- packing ---------------------------------------------------------------------

ConvLayer geometry(int Cin, int Cout, int k) {
  ConvLayer L;
  L.name = "e7";
  L.H = 4;
  L.W = 4;
  L.Cin = Cin;
  L.CinPad = (Cin + 7) / 8 * 8;
  L.Cout = Cout;
  L.kh = L.kw = k;
  return L;
}

TEST(PackConv, BlocksPaddingAndWidthFollowTheLayerTable) {
  const struct {
    int Cout;
    std::vector<int> blocks;
  } table[] = {{96, {32, 32, 32}}, {144, {32, 32, 32, 32, 16}}, {48, {32, 16}}, {24, {24}},
               {23, {24}},         {12, {16}},                  {3, {8}},       {1, {8}}};
  for (const auto& row : table) {
    ConvLayer L = geometry(4, row.Cout, 3);
    const std::vector<float> w(static_cast<size_t>(row.Cout) * 4 * 9, 1.0f), b(row.Cout, 1.0f);
    packConv(L, w.data(), w.size(), b.data(), b.size());
    EXPECT_EQ(L.blocks, row.blocks) << row.Cout;
    int sum = 0;
    for (int bs : row.blocks) sum += bs;
    EXPECT_EQ(L.CoutPad, sum);
    EXPECT_EQ(L.bias.size(), static_cast<size_t>(sum));
    for (int co = row.Cout; co < sum; ++co) EXPECT_EQ(L.bias[static_cast<size_t>(co)], 0.0f);
  }
  for (const auto& [cin, wide] : {std::pair{63, false}, {64, true}, {85, true}, {7, false}}) {
    ConvLayer L = geometry(cin, 8, 1);
    const std::vector<float> w(static_cast<size_t>(8) * cin, 1.0f), b(8, 0.0f);
    packConv(L, w.data(), w.size(), b.data(), b.size());
    EXPECT_EQ(L.wide, wide) << cin;
  }
}

TEST(PackConv, WeightsLieBlockByBlockTapMajorWithOutputChannelsInnermost) {
  ConvLayer L = geometry(5, 40, 3);  // CinPad 8, blocks 32 and 8
  std::vector<float> w(static_cast<size_t>(40) * 5 * 9);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 1000) / 8.0f;
  const std::vector<float> b(40, 2.0f);
  packConv(L, w.data(), w.size(), b.data(), b.size());
  ASSERT_EQ(L.weights.size(), static_cast<size_t>(9) * 8 * 40);
  const auto packed = [&](int ky, int kx, int ci, int co) {
    const int co0 = co < 32 ? 0 : 32, bs = co < 32 ? 32 : 8;
    return L.weights[static_cast<size_t>(co0) * 9 * 8 + ((ky * 3 + kx) * 8 + ci) * bs + (co - co0)];
  };
  for (int co = 0; co < 40; ++co)
    for (int ci = 0; ci < 8; ++ci)
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) {
          const half want = ci < 5 ? H(w[((static_cast<size_t>(co) * 5 + ci) * 3 + ky) * 3 + kx]) : 0;
          ASSERT_EQ(packed(ky, kx, ci, co), want) << co << " " << ci << " " << ky << " " << kx;
        }
}

TEST(PackConv, TooFewWeightsOrBiasValuesAreRefusedAndLeaveTheLayerAlone) {
  ConvLayer L = geometry(4, 8, 3);
  const std::vector<float> w(8 * 4 * 9 + 5, 1.0f), b(9, 1.0f);
  EXPECT_EQ(test::errorOf([&] { packConv(L, w.data(), 8 * 4 * 9 - 1, b.data(), 8); }),
            "zo_conv: layer e7 needs 288 weights / 8 bias but the graph supplies 287 / 8 — refusing to pack "
            "(graph is not the m4b this kernel implements)");
  EXPECT_TRUE(L.blocks.empty() && L.weights.empty() && L.CoutPad == 0);
  L.name = nullptr;
  EXPECT_EQ(test::errorOf([&] { packConv(L, w.data(), w.size(), b.data(), 7); }),
            "zo_conv: layer ? needs 288 weights / 8 bias but the graph supplies 293 / 7 — refusing to pack "
            "(graph is not the m4b this kernel implements)");
  packConv(L, w.data(), w.size(), b.data(), b.size());  // longer arrays: extra values unread
  EXPECT_EQ(L.CoutPad, 8);
}

// --- the basis product -----------------------------------------------------------

TEST(BasisProduct, EveryTargetMatchesTheReferenceAndStoresOnlyItemsBelowTheBatch) {
  std::mt19937 rng(3);
  const struct {
    int c0, c1, nItems, batch;
    bool nonFinite;
  } cases[] = {{0, 4, 4, 1, false}, {3, 9, 8, 6, false}, {1, 2, 68, 66, false}, {0, 5, 8, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c0 << ".." << c.c1 << " items " << c.nItems << " batch " << c.batch
                                    << " non-finite " << c.nonFinite);
    std::vector<half> basis = test::randomHalves(static_cast<size_t>(c.c1) * 1024, 0.0f, 1.0f, rng);
    std::vector<half> weights = test::randomHalves(static_cast<size_t>(c.nItems) * 64, 0.0f, 2.0f, rng);
    if (c.nonFinite) {
      // NaNs with payloads and infinities of both signs in the basis and the weights.
      for (size_t i = 0; i < basis.size(); i += 211) basis[i] = kNaNs[i % std::size(kNaNs)];
      for (size_t i = 5; i < basis.size(); i += 389) basis[i] = i % 2 ? 0x7C00 : 0xFC00;
      for (size_t i = 7; i < weights.size(); i += 97) weights[i] = kNaNs[(i / 97) % std::size(kNaNs)];
    }
    // Weight rows past the call's items are +0, as the render loop sets them.
    for (size_t i = static_cast<size_t>(c.batch) * 64; i < weights.size(); ++i) weights[i] = 0;
    const size_t size = static_cast<size_t>(c.batch - 1) * kBasisCols + static_cast<size_t>(c.c1) * 16;
    ExactBuffer<half> want = sentinel<half>(size);
    ref::basisProduct(basis.data(), weights.data(), want.data(), c.c0, c.c1, c.nItems, c.batch);
    test::forEachTarget([&](int64_t) {
      ExactBuffer<half> got = sentinel<half>(size);
      basisProduct(basis.data(), weights.data(), got.data(), c.c0, c.c1, c.nItems, c.batch);
      for (size_t i = 0; i < size; ++i) {
        const size_t col = i % kBasisCols;
        const bool written = col >= static_cast<size_t>(c.c0) * 16 && col < static_cast<size_t>(c.c1) * 16;
        ASSERT_EQ(got[i], written ? want[i] : half(0x55)) << "element " << i;
      }
    });
  }
}

}  // namespace
}  // namespace zo::conv
