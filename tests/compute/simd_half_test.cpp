/*
 * Checks that the vector kernels in zo::simd give the same bits as their counterparts in
 * zo::simd::ref, on each instruction set that forEachTarget selects. Inputs come from two sources:
 * an exhaustive sweep of binary16 rounding cases and seeded random features. They are copied into
 * ExactBuffers, run through kernel and reference, and compared element by element or as one
 * returned term. A few literal expectations pin the values themselves, so kernel and reference
 * cannot drift together unnoticed. Highway's set of supported targets is state shared by the
 * process, so a test that narrows it has to reset it with 0 before the next test runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/zo_half.h"
#include "compute/zo_simd_ref.h"
#include "support/kernel_targets.h"
#include "zo/zo_simd.hpp"

namespace {

using zo::test::ExactBuffer;
using zo::test::forEachTarget;
using zo::test::sameBits;
using zo::test::sweepLengths;

template <class T>
ExactBuffer<T> copyOf(const std::vector<T>& v) {
  ExactBuffer<T> b(v.size());
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

// Floats that decide binary16 rounding: every half's value, the midpoints between
// neighbours and the floats next to them, both signs, specials, and a dense
// stride through all bit patterns.
std::vector<float> roundingSweep() {
  std::vector<float> v;
  // Stops before 0x7C00, the pattern of infinity, so h covers the non-negative finite halves; the
  // -f below supplies the negative ones.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const float lo = zo::half::toFloat(static_cast<uint16_t>(h));
    // Above the largest finite half, 65504, the next step of the grid would be 65536. Using that
    // instead of infinity gives the midpoint 65520, where rounding turns from 0x7BFF to infinity.
    const float hi = h + 1 == 0x7C00 ? 65536.0f : zo::half::toFloat(static_cast<uint16_t>(h + 1));
    // The midpoint needs just one significant bit more than a half, so the cast back to float is
    // exact and the value is a true tie. The two nextafter neighbours then have to round to
    // different sides of it.
    const float mid = static_cast<float>((static_cast<double>(lo) + hi) / 2);
    for (float f : {lo, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f)}) {
      v.push_back(f);
      v.push_back(-f);
    }
  }
  // 65537 is 0x10001, so each step advances the upper and lower 16 bits together: 65536 values
  // from 0 to 0xFFFFFFFF, covering each sign, exponent and leading-mantissa pattern once. The
  // counter is 64 bits wide because a 32-bit one would wrap after the last value and never end the
  // loop.
  for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 65537) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
  // Both infinities, quiet and signalling NaNs with small and full payloads, the smallest and
  // largest subnormal floats, and the largest finite float, which overflows a half.
  for (uint32_t u : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FBFFFFFu, 0xFFFFFFFFu,
                     0x00000001u, 0x80000001u, 0x007FFFFFu, 0x7F7FFFFFu})
    v.push_back(std::bit_cast<float>(u));
  return v;
}

TEST(SimdHalf, TargetNamesTheChosenInstructionSet) {
  // As in a fresh process: nothing chosen yet, and target() asked before any kernel
  // runs (with SVE_256 or SVE2_128 on offer, Highway's own first choice lacks them).
  hwy::SetSupportedTargetsForTest(0);
  const char* name = zo::simd::target();
  ASSERT_NE(name, nullptr);
  EXPECT_STRNE(name, "Unknown");
  // Kernels of different families have to report the same target as target(), and names outside
  // the table, null included, give null rather than a default.
  EXPECT_STREQ(zo::simd::kernelTarget("f32ToF16"), name);
  EXPECT_STREQ(zo::simd::kernelTarget("retrieveTermExactRange"), name);
  EXPECT_STREQ(zo::simd::kernelTarget("conv3x3Range"), name);
  EXPECT_EQ(zo::simd::kernelTarget("noSuchKernel"), nullptr);
  EXPECT_EQ(zo::simd::kernelTarget(nullptr), nullptr);
  forEachTarget([](int64_t target) {
    EXPECT_STREQ(zo::simd::kernelTarget("rgb8ToPlanarF16"), hwy::TargetName(target));
    EXPECT_STREQ(zo::simd::target(), hwy::TargetName(target));
  });
}

// What Highway finds on an AArch64 processor without AES: its NEON target requires
// AES, so none of the compiled targets is offered and the kernels run the static
// baseline, which target() names; the bits stay those of the reference.
TEST(SimdHalf, AProcessorOfferingNoCompiledTargetRunsTheBaseline) {
  hwy::SetSupportedTargetsForTest(HWY_EMU128 | HWY_SCALAR);
  // Held as a std::string so that the comparisons below look at the characters, not at the
  // addresses of two C strings.
  const std::string name = zo::simd::target();
  EXPECT_EQ(name, zo::simd::kernelTarget("f32ToF16"));
  EXPECT_EQ(name, zo::simd::kernelTarget("conv3x3Range"));
#if HWY_ARCH_ARM_A64
  EXPECT_EQ(name, "NEON");
#endif
  const auto in = copyOf(roundingSweep());
  ExactBuffer<uint16_t> expected(in.size()), got(in.size());
  zo::simd::ref::f32ToF16(in.data(), expected.data(), in.size());
  zo::simd::f32ToF16(in.data(), got.data(), in.size());
  // Ends the override before the result is judged, so later tests again see the targets the
  // processor really offers.
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
}

TEST(SimdHalf, DocumentedValues) {
  // 65520 lies midway between 65504 and 65536 and goes to infinity; 2^-25 lies midway between 0
  // and the smallest subnormal and goes to the even neighbour, 0. Negative zero has to keep its
  // sign.
  const std::vector<float> in = {65504.0f, 65520.0f, 1.0f / 3.0f, std::ldexp(1.0f, -25), std::ldexp(1.0f, -24),
                                 -0.0f, std::bit_cast<float>(0x7FC00000)};
  const std::vector<uint16_t> expected = {0x7BFF, 0x7C00, 0x3555, 0x0000, 0x0001, 0x8000, 0x7E00};
  forEachTarget([&](int64_t) {
    // Each value at every position of a 24-element buffer: vector body and tail.
    for (size_t k = 0; k < in.size(); ++k) {
      for (size_t pos = 0; pos < 24; ++pos) {
        ExactBuffer<float> src(24);
        ExactBuffer<uint16_t> dst(24);
        src[pos] = in[k];
        zo::simd::f32ToF16(src.data(), dst.data(), 24);
        ASSERT_EQ(dst[pos], expected[k]) << "value " << k << " at " << pos;
      }
    }
    ExactBuffer<uint16_t> halves(3);
    halves[0] = 0x0001;
    halves[1] = 0x7C00;
    halves[2] = 0x3C00;
    ExactBuffer<float> wide(3);
    zo::simd::f16ToF32(halves.data(), wide.data(), 3);
    EXPECT_EQ(wide[0], std::ldexp(1.0f, -24));
    EXPECT_EQ(wide[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(wide[2], 1.0f);

    // One position: a = (1, 0.5, 0.25), b = 0, weight 1 (pooled) or 2 (exact).
    const uint16_t a[3] = {0x3C00, 0x3800, 0x3400};
    const uint16_t zero[3] = {0, 0, 0};
    const uint16_t one = 0x3C00;
    const float two = 2.0f;
    // The expected numbers agree with a mean absolute difference rounded to binary16: (1 + 0.5 +
    // 0.25) / 3 = 0.58333, which is 1194.67 steps of 2^-11, so 1195 steps, or 0.58349609375.
    // Weight 2 doubles it to 1.1669921875.
    EXPECT_EQ(zo::simd::retrieveTermPooled(a, zero, &one, 1), 0.58349609375f);
    EXPECT_EQ(zo::simd::retrieveTermExactRange(a, zero, &two, 1, 0, 1), 1.1669921875f);
    EXPECT_EQ(zo::simd::retrieveTermExact(a, zero, &two, 1), 1.1669921875f);
    const uint16_t inf[3] = {0x7C00, 0xFC00, 0x7C00};
    const float nought = 0.0f;
    // A zero weight has to drop its position altogether: multiplying the infinite difference by 0
    // would give NaN. The empty range [1, 1) and the count 0 that follow also have to give
    // positive zero.
    EXPECT_TRUE(sameBits(zo::simd::retrieveTermExactRange(inf, zero, &nought, 1, 0, 1), 0.0f));
    EXPECT_TRUE(sameBits(zo::simd::retrieveTermExactRange(a, zero, &two, 1, 1, 1), 0.0f));
    EXPECT_TRUE(sameBits(zo::simd::retrieveTermPooled(a, zero, &one, 0), 0.0f));

    const uint8_t rgb[3] = {255, 128, 0};
    // Starts at 1 so that the 0x0000 expected for the last plane proves a write. For the middle
    // one, 128 / 255 = 0.50196 is about 1028 steps of 2^-11, four above 0x3800, hence 0x3804.
    uint16_t planes[3] = {1, 1, 1};
    zo::simd::rgb8ToPlanarF16(rgb, planes, 1, 1);
    EXPECT_EQ(planes[0], 0x3C00);
    EXPECT_EQ(planes[1], 0x3804);
    EXPECT_EQ(planes[2], 0x0000);
  });
}

TEST(SimdHalf, EveryHalfWidensExactlyOnEveryTarget) {
  ExactBuffer<uint16_t> all(65536);
  for (uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<uint16_t>(h);
  ExactBuffer<float> expected(65536);
  zo::simd::ref::f16ToF32(all.data(), expected.data(), all.size());
  forEachTarget([&](int64_t) {
    ExactBuffer<float> got(65536);
    zo::simd::f16ToF32(all.data(), got.data(), all.size());
    for (uint32_t h = 0; h < 65536; ++h) {
      // Compared as integers because NaN never equals itself as a float, while -0.0 and 0.0 would
      // pass as equal.
      ASSERT_EQ(std::bit_cast<uint32_t>(got[h]), std::bit_cast<uint32_t>(expected[h])) << std::hex << "half " << h;
    }
    ExactBuffer<uint16_t> back(65536);
    zo::simd::f32ToF16(got.data(), back.data(), got.size());
    for (uint32_t h = 0; h < 65536; ++h) {
      // An all-ones exponent with a non-zero mantissa is a NaN. Narrowing sets its quiet bit and
      // keeps the rest, so 0x7C01 returns as 0x7E01; every other half, infinities included, has to
      // survive the round trip unchanged.
      const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
      ASSERT_EQ(back[h], nan ? (h | 0x200) : h) << std::hex << "half " << h;  // NaNs come back quiet
    }
  });
}

TEST(SimdHalf, FloatsRoundToNearestEvenOnEveryTarget) {
  const auto in = copyOf(roundingSweep());
  ExactBuffer<uint16_t> expected(in.size());
  zo::simd::ref::f32ToF16(in.data(), expected.data(), in.size());
  // The product uses the same rounding: b = 1 leaves h(a) itself (NaNs aside).
  ExactBuffer<float> ones(in.size());
  std::fill(ones.begin(), ones.end(), 1.0f);
  ExactBuffer<float> expectedProduct(in.size());
  zo::simd::ref::roundF16Mul(in.data(), ones.data(), expectedProduct.data(), in.size());
  forEachTarget([&](int64_t) {
    // Allocated anew for each target, so the results of the previous target are not there to be
    // compared by accident.
    ExactBuffer<uint16_t> got(in.size());
    zo::simd::f32ToF16(in.data(), got.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(got[i], expected[i]) << std::hex << "float bits " << std::bit_cast<uint32_t>(in[i]);
    }
    ExactBuffer<float> product(in.size());
    zo::simd::roundF16Mul(in.data(), ones.data(), product.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(product[i]), std::bit_cast<uint32_t>(expectedProduct[i]))
          << std::hex << "float bits " << std::bit_cast<uint32_t>(in[i]);
    }
  });
}

// Random features: finite halves of a few magnitudes, with some zero weights.
struct Features {
  // a and b hold three halves per position and the weights one, so these have 3 * n and n
  // elements. f32a and f32b also get 3 * n, of which the length sweep uses the first n.
  std::vector<uint16_t> a, b, w16;
  std::vector<float> w32, f32a, f32b;
};

Features randomFeatures(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  Features f;
  for (size_t i = 0; i < 3 * n; ++i) {
    // About one value in ten is scaled up to a magnitude of 4000, so large and small differences
    // meet in one sum while staying far below the binary16 limit of 65504.
    f.a.push_back(zo::half::fromFloat(value(rng) * (pick(rng) == 0 ? 1000.0f : 1.0f)));
    f.b.push_back(zo::half::fromFloat(value(rng)));
    f.f32a.push_back(value(rng) * 3000.0f);
    f.f32b.push_back(value(rng));
  }
  for (size_t i = 0; i < n; ++i) {
    const bool zero = pick(rng) < 2;
    f.w16.push_back(zero ? 0 : zo::half::fromFloat(std::fabs(value(rng))));
    // Zero weights come as 0.0 and -0.0 in about equal shares, since both have to count as zero.
    // Other w32 weights may be negative, unlike those in w16.
    f.w32.push_back(zero ? (pick(rng) < 5 ? 0.0f : -0.0f) : value(rng));
  }
  return f;
}

TEST(SimdHalf, EveryFamilyMatchesItsReferenceAcrossLengths) {
  forEachTarget([](int64_t) {
    for (size_t n : sweepLengths()) {
      SCOPED_TRACE(::testing::Message() << "n=" << n);
      const Features f = randomFeatures(n, static_cast<uint32_t>(n) + 7);
      const auto a = copyOf(f.a), b = copyOf(f.b), w16 = copyOf(f.w16);
      const auto w32 = copyOf(f.w32);
      // NaNs of every sign and payload among the floats, each against a number and
      // against another NaN.
      std::vector<float> va(f.f32a.begin(), f.f32a.begin() + n), vb(f.f32b.begin(), f.f32b.begin() + n);
      // The three strides make each pairing occur: at index 10 only a is NaN, at 6 only b, and at
      // 3 and 17 both are.
      for (size_t i = 3; i < n; i += 7) va[i] = zo::test::nanOf(i);
      for (size_t i = 3; i < n; i += 14) vb[i] = zo::test::nanOf(i + 1);
      for (size_t i = 6; i < n; i += 11) vb[i] = zo::test::nanOf(i);
      const auto fa = copyOf(va);
      const auto fb = copyOf(vb);

      ExactBuffer<uint16_t> h(n), hRef(n);
      zo::simd::f32ToF16(fa.data(), h.data(), n);
      zo::simd::ref::f32ToF16(fa.data(), hRef.data(), n);
      ExactBuffer<float> wide(n), wideRef(n);
      zo::simd::f16ToF32(h.data(), wide.data(), n);
      // The reference widens the kernel's own halves, not hRef, so a narrowing error cannot show
      // up as a widening one.
      zo::simd::ref::f16ToF32(h.data(), wideRef.data(), n);
      ExactBuffer<float> prod(n), prodRef(n);
      zo::simd::roundF16Mul(fa.data(), fb.data(), prod.data(), n);
      zo::simd::ref::roundF16Mul(fa.data(), fb.data(), prodRef.data(), n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(h[i], hRef[i]) << i;
        ASSERT_TRUE(sameBits(wide[i], wideRef[i])) << i;
        // Of two NaNs, either may come out.
        const bool twoNaNs = std::isnan(zo::half::toFloat(h[i])) && std::isnan(fb[i]);
        ASSERT_TRUE(twoNaNs ? std::isnan(prod[i]) && std::isnan(prodRef[i]) : sameBits(prod[i], prodRef[i])) << i;
      }

      EXPECT_TRUE(sameBits(zo::simd::retrieveTermPooled(a.data(), b.data(), w16.data(), n),
                           zo::simd::ref::retrieveTermPooled(a.data(), b.data(), w16.data(), n)));
      EXPECT_TRUE(sameBits(zo::simd::retrieveTermExact(a.data(), b.data(), w32.data(), n),
                           zo::simd::ref::retrieveTermExact(a.data(), b.data(), w32.data(), n)));
      for (size_t begin : {size_t{0}, size_t{1}, n / 3, n}) {
        // The guard on n keeps n - 1 from wrapping around when n is 0. For n = 8 the starts are 0,
        // 1, 2 and 8 and the ends begin, 4, 7 and 8, so empty, partial and full ranges are all
        // compared.
        for (size_t end : {begin, n / 2, n - (n > 0 ? 1 : 0), n}) {
          if (end < begin) continue;
          EXPECT_TRUE(sameBits(zo::simd::retrieveTermExactRange(a.data(), b.data(), w32.data(), n, begin, end),
                               zo::simd::ref::retrieveTermExactRange(a.data(), b.data(), w32.data(), n, begin, end)))
              << "[" << begin << ", " << end << ")";
        }
      }
      // Identical features are at distance 0.
      EXPECT_TRUE(sameBits(zo::simd::retrieveTermPooled(a.data(), a.data(), w16.data(), n), 0.0f));
      EXPECT_TRUE(sameBits(zo::simd::retrieveTermExact(a.data(), a.data(), w32.data(), n), 0.0f));
    }
  });
}

TEST(SimdHalf, RetrievalWithInfinitiesMatchesTheReference) {
  // 37 is odd, so whatever the number of vector lanes, some positions are left over for the tail.
  const size_t n = 37;
  Features f = randomFeatures(n, 99);
  // Stepping by 5 alternates odd and even indices, so both signs of infinity occur. b stays
  // finite, so no difference is infinity minus infinity.
  for (size_t i = 0; i < 3 * n; i += 5) f.a[i] = (i % 2) ? 0x7C00 : 0xFC00;
  for (size_t i = 0; i < n; i += 4) f.w32[i] = 0.0f;  // skipped even next to infinities
  const auto a = copyOf(f.a), b = copyOf(f.b), w16 = copyOf(f.w16);
  const auto w32 = copyOf(f.w32);
  const float pooled = zo::simd::ref::retrieveTermPooled(a.data(), b.data(), w16.data(), n);
  const float exact = zo::simd::ref::retrieveTermExact(a.data(), b.data(), w32.data(), n);
  forEachTarget([&](int64_t) {
    EXPECT_TRUE(sameBits(zo::simd::retrieveTermPooled(a.data(), b.data(), w16.data(), n), pooled));
    EXPECT_TRUE(sameBits(zo::simd::retrieveTermExact(a.data(), b.data(), w32.data(), n), exact));
  });
}

TEST(SimdHalf, Rgb8ToPlanarMatchesTheReference) {
  forEachTarget([](int64_t) {
    for (size_t count : sweepLengths()) {
      // With stride = count the planes touch; with 3 more, each plane is followed by three
      // elements that belong to no pixel.
      for (size_t extra : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(::testing::Message() << "count=" << count << " stride=" << count + extra);
        const size_t stride = count + extra;
        ExactBuffer<uint8_t> rgb(3 * count);
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i * 97 + count) & 0xFF);
        ExactBuffer<uint16_t> got(3 * stride), want(3 * stride);
        // The same filler goes into both buffers, so comparing all 3 * stride elements also
        // catches a kernel that writes into the gaps.
        std::fill(got.begin(), got.end(), uint16_t{0xABCD});
        std::fill(want.begin(), want.end(), uint16_t{0xABCD});
        zo::simd::rgb8ToPlanarF16(rgb.data(), got.data(), stride, count);
        zo::simd::ref::rgb8ToPlanarF16(rgb.data(), want.data(), stride, count);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;  // gaps untouched too
      }
    }
    // All 256 byte values in every channel.
    ExactBuffer<uint8_t> rgb(3 * 256);
    // Each of the three formulas runs through all 256 bytes in its own order, so exchanged
    // channels would show: pixel 0 is (0, 255, 90).
    for (size_t i = 0; i < 256; ++i) {
      rgb[3 * i] = static_cast<uint8_t>(i);
      rgb[3 * i + 1] = static_cast<uint8_t>(255 - i);
      rgb[3 * i + 2] = static_cast<uint8_t>(i ^ 0x5A);
    }
    ExactBuffer<uint16_t> got(3 * 256), want(3 * 256);
    zo::simd::rgb8ToPlanarF16(rgb.data(), got.data(), 256, 256);
    zo::simd::ref::rgb8ToPlanarF16(rgb.data(), want.data(), 256, 256);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  });
}

}  // namespace
