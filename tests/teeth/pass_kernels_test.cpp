// The teeth pass's dispatched kernels: every compiled target against the readable
// reference on exact-size buffers, with the values where rounding, skipping and
// the special cases decide; the references pinned to the definitions they restate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compute/zo_exp.h"
#include "compute/zo_half.h"
#include "compute/zo_simd_ref.h"
#include "support/kernel_targets.h"
#include "teeth/zo_pass_internal.h"
#include "teeth/zo_pass_simd.h"
#include "zo/zo_simd.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::test {
namespace {

namespace pass = tessera::pass;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float h(float x) { return pass::roundHalf(x); }

// The same bits, or both NaN: which NaN an operation on NaNs or infinities yields
// is the processor's and the compiler's (its sign and payload), not the kernel's.
::testing::AssertionResult same(float got, float want) {
  if (bitsOf(got) == bitsOf(want) || (std::isnan(got) && std::isnan(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " (0x" << std::hex << bitsOf(got) << ") vs " << want << " (0x"
                                       << bitsOf(want) << ")";
}

// The reference is the difference table's formula: one pixel of every byte pair.
TEST(TeethPassKernels, ExactRowReferenceIsTheDifferenceTable) {
  const float* T = tessera::TeethPass::dTable();
  const float masks[] = {1.0f, 0.6f, 0.36000001f};
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const uint8_t frame[3] = {static_cast<uint8_t>(a), static_cast<uint8_t>(255 - a), static_cast<uint8_t>(b)};
      const uint8_t donor[3] = {static_cast<uint8_t>(b), static_cast<uint8_t>(a), static_cast<uint8_t>(255 - b)};
      const float w = masks[(a + b) % 3];
      const float diff = ((T[frame[0] * 256 + donor[0]] + T[frame[1] * 256 + donor[1]]) + T[frame[2] * 256 + donor[2]]) / 3.0f;
      float total = 0.25f;
      pass::ref::exactRowTerm(frame, donor, &w, 1, &total);
      ASSERT_EQ(bitsOf(total), bitsOf(0.25f + h(diff) * w)) << a << ", " << b;
      const float blackDiff = ((T[frame[0] * 256] + T[frame[1] * 256]) + T[frame[2] * 256]) / 3.0f;
      total = 0.0f;
      pass::ref::exactRowTerm(frame, nullptr, &w, 1, &total);
      ASSERT_EQ(bitsOf(total), bitsOf(h(blackDiff) * w)) << a;
    }
  // A zero weight adds nothing, not even to a total of -0.
  const uint8_t px[3] = {255, 0, 7};
  const float zero = 0.0f;
  float total = -0.0f;
  pass::ref::exactRowTerm(px, px, &zero, 1, &total);
  EXPECT_EQ(bitsOf(total), bitsOf(-0.0f));
}

// Masks with runs of zeros longer than any vector (skipped whole), single zeros
// inside vectors, fractions, ones and a NaN; donors given or black; totals that
// start at 0, -0 and elsewhere.
TEST(TeethPassKernels, ExactRowTermMatchesTheReferenceOnEveryTarget) {
  std::mt19937 rng(5);
  std::vector<size_t> lengths = sweepLengths();
  lengths.push_back(256);
  for (const size_t n : lengths) {
    for (const bool black : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (black ? " black" : " donor"));
      ExactBuffer<uint8_t> frame(3 * n), donor(3 * n);
      for (uint8_t& v : frame) v = static_cast<uint8_t>(rng());
      for (uint8_t& v : donor) v = static_cast<uint8_t>(rng());
      ExactBuffer<float> mask(n);
      for (size_t j = 0; j < n; ++j) {
        const size_t run = j / 20;  // runs of 20 pixels
        const uint32_t r = rng() % 8;
        mask[j] = run % 3 == 0 ? 0.0f : r == 0 ? 0.0f : r == 1 ? 1.0f : r == 2 ? 0.6f * 0.6f : static_cast<float>(rng() % 1000) / 999.0f;
      }
      if (n > 40) mask[n - 3] = nanOf(n);
      for (const float start : {0.0f, -0.0f, 3.25f}) {
        float want = start;
        pass::ref::exactRowTerm(frame.data(), black ? nullptr : donor.data(), mask.data(), n, &want);
        forEachTarget([&](int64_t) {
          float got = start;
          pass::exactRowTerm(frame.data(), black ? nullptr : donor.data(), mask.data(), n, &got);
          ASSERT_TRUE(same(got, want));
        });
      }
    }
  }
}

TEST(TeethPassKernels, ReluMatchesTheReferenceOnEveryTarget) {
  const std::vector<float> edges = {0.0f, -0.0f, 1.0f, -1.0f, kNaN, -kNaN, kInf, -kInf,
                                    std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()};
  std::vector<float> want = edges;
  pass::ref::reluInPlace(want.data(), want.size());
  const std::vector<float> pinned = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, kInf, 0.0f,
                                     std::numeric_limits<float>::denorm_min(), 0.0f};
  for (size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(bitsOf(want[i]), bitsOf(pinned[i])) << i;
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (const size_t n : sweepLengths()) {
    SCOPED_TRACE(n);
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = rng() % 3 == 0 ? edges[i % edges.size()] : u(rng);
    std::vector<float> ref = in;
    pass::ref::reluInPlace(ref.data(), n);
    forEachTarget([&](int64_t) {
      ExactBuffer<float> got(n);
      std::copy(in.begin(), in.end(), got.begin());
      pass::reluInPlace(got.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(ref[i])) << i;
    });
  }
}

// n donors' rows `stride` apart in buffers of exactly (n - 1) x stride + count.
struct Rows {
  size_t n, stride, count;
  ExactBuffer<float> v;
  Rows(size_t n_, size_t stride_, size_t count_)
      : n(n_), stride(stride_), count(count_), v(n_ == 0 ? 0 : (n_ - 1) * stride_ + count_) {}
  float& at(size_t i, size_t x) { return v[i * stride + x]; }
};

TEST(TeethPassKernels, DonorSoftmaxMatchesTheReferenceOnEveryTarget) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-30.0f, 30.0f);
  const float specials[] = {kNaN, kInf, -kInf, -1e30f, -2e30f, 0.0f, -0.0f, 88.0f, -120.0f};
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{9}}) {
    for (const size_t count : sweepLengths()) {
      SCOPED_TRACE(testing::Message() << n << " donors, " << count << " pixels");
      const size_t stride = count + 3;
      Rows logits(n, stride, count);
      for (size_t i = 0; i < n; ++i)
        for (size_t x = 0; x < count; ++x) {
          const uint32_t r = rng() % 16;
          logits.at(i, x) = r == 0 ? specials[rng() % 9] : r == 1 ? 5.0f : u(rng);  // ties at 5
        }
      Rows want(n, stride + 1, count);
      pass::ref::donorSoftmax(logits.v.data(), stride, n, want.v.data(), stride + 1, count);
      forEachTarget([&](int64_t) {
        Rows got(n, stride + 1, count);
        pass::donorSoftmax(logits.v.data(), stride, n, got.v.data(), stride + 1, count);
        for (size_t i = 0; i < n; ++i)
          for (size_t x = 0; x < count; ++x)
            ASSERT_TRUE(same(got.at(i, x), want.at(i, x))) << "donor " << i << " pixel " << x;
      });
    }
  }
  // The reference against the definition: two donors at logits 0 and ln 3 weigh
  // 1/4 and 3/4 as expf32 and the float division give them; a NaN does not raise
  // the maximum, and every weight of its pixel is then NaN.
  const float l[4] = {0.0f, kNaN, std::log(3.0f), 1.0f};
  float w[4];
  pass::ref::donorSoftmax(l, 2, 2, w, 2, 2);
  const float m = std::log(3.0f);
  const float e0 = math::expf32(0.0f - m), e1 = math::expf32(m - m);
  EXPECT_EQ(bitsOf(w[0]), bitsOf(e0 / (0.0f + e0 + e1)));
  EXPECT_EQ(bitsOf(w[2]), bitsOf(e1 / (0.0f + e0 + e1)));
  EXPECT_TRUE(std::isnan(w[1]) && std::isnan(w[3]));
}

TEST(TeethPassKernels, WeightedSumMatchesTheReferenceOnEveryTarget) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{9}}) {
    for (const size_t count : sweepLengths()) {
      SCOPED_TRACE(testing::Message() << n << " donors, " << count << " pixels");
      Rows weights(n, count + 5, count), values(n, 3 * count + 1, count);
      for (float& v : weights.v) v = u(rng);
      for (float& v : values.v) v = rng() % 50 == 0 ? nanOf(rng()) : u(rng);
      std::vector<float> want(count);
      pass::ref::weightedSum(weights.v.data(), count + 5, values.v.data(), 3 * count + 1, n, want.data(), count);
      for (size_t x = 0; x < count; ++x) {
        float v = 0.0f;
        for (size_t i = 0; i < n; ++i) v += weights.at(i, x) * values.at(i, x);
        ASSERT_TRUE(same(want[x], v));
      }
      forEachTarget([&](int64_t) {
        ExactBuffer<float> got(count);
        pass::weightedSum(weights.v.data(), count + 5, values.v.data(), 3 * count + 1, n, got.data(), count);
        for (size_t x = 0; x < count; ++x) ASSERT_TRUE(same(got[x], want[x])) << x;
      });
    }
  }
}

// The upsampling's taps against the definition, written out with the tap tables of
// the formula, and every target against the reference for rows of 1 to 70 samples.
TEST(TeethPassKernels, UpsampleRowMatchesTheReferenceOnEveryTarget) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-5.0f, 5.0f);
  for (size_t half = 1; half <= 70; ++half) {
    SCOPED_TRACE(half);
    ExactBuffer<float> r0(half), r1(half);
    for (size_t i = 0; i < half; ++i) {
      r0[i] = rng() % 40 == 0 ? nanOf(rng()) : rng() % 40 == 1 ? kInf : u(rng);
      r1[i] = u(rng);
    }
    for (const float fy : {0.0f, 0.25f, 0.75f}) {
      std::vector<float> want(2 * half);
      pass::ref::upsampleRow2x(r0.data(), r1.data(), half, fy, want.data());
      for (size_t x = 0; x < 2 * half; ++x) {
        // x = 0 takes source 0 alone (fraction 0), even x = 2m sources m - 1 and m at
        // 0.75, odd x = 2m + 1 sources m and min(m + 1, half - 1) at 0.25.
        const size_t m = x / 2;
        const size_t x0 = x == 0 ? 0 : x % 2 == 0 ? m - 1 : m;
        const size_t x1 = std::min(x0 + 1, half - 1);
        const float f = x == 0 ? 0.0f : x % 2 == 0 ? 0.75f : 0.25f;
        const float top = (r0[x1] - r0[x0]) * f + r0[x0], bottom = (r1[x1] - r1[x0]) * f + r1[x0];
        ASSERT_TRUE(same(want[x], (bottom - top) * fy + top)) << x;
      }
      forEachTarget([&](int64_t) {
        ExactBuffer<float> got(2 * half);
        pass::upsampleRow2x(r0.data(), r1.data(), half, fy, got.data());
        for (size_t x = 0; x < 2 * half; ++x) ASSERT_TRUE(same(got[x], want[x])) << x;
      });
    }
  }
}

// The coarse stage's batch: donors in groups of four and one by one, every range
// (empty, inside a vector, across vectors, the whole), held to the reference and,
// over [0, n), to retrieveTermPooled of each donor.
TEST(TeethPassKernels, PooledBatchMatchesTheReferenceOnEveryTarget) {
  std::mt19937 rng(10);
  const auto half = [&](float lo, float hi) {
    return zo::half::fromFloat(lo + (hi - lo) * static_cast<float>(rng() % 1024) / 1023.0f);
  };
  for (const size_t n : {size_t{1}, size_t{7}, size_t{16}, size_t{33}, size_t{100}}) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{4}, size_t{6}, size_t{9}}) {
      SCOPED_TRACE(testing::Message() << n << " positions, " << count << " donors");
      const size_t stride = 3 * n + 5;
      ExactBuffer<uint16_t> index(count == 0 ? 0 : (count - 1) * stride + 3 * n), query(3 * n), w(n);
      for (uint16_t& v : index) v = half(0.0f, 1.0f);
      for (uint16_t& v : query) v = half(0.0f, 1.0f);
      for (size_t i = 0; i < n; ++i) w[i] = rng() % 3 == 0 ? 0 : half(0.0f, 1.0f);
      const std::pair<size_t, size_t> ranges[] = {{0, n}, {0, 0}, {n / 2, n / 2}, {1, n}, {n / 3, n - n / 4}, {n - 1, n}};
      for (const auto& [begin, end] : ranges) {
        if (begin > end) continue;
        std::vector<float> want(count);
        simd::ref::retrieveTermPooledBatch(index.data(), stride, count, query.data(), w.data(), n, begin, end, want.data());
        forEachTarget([&](int64_t) {
          ExactBuffer<float> got(count);
          simd::retrieveTermPooledBatch(index.data(), stride, count, query.data(), w.data(), n, begin, end, got.data());
          for (size_t k = 0; k < count; ++k) {
            ASSERT_EQ(bitsOf(got[k]), bitsOf(want[k])) << "donor " << k << " [" << begin << ", " << end << ")";
            if (begin == 0 && end == n) {
              ASSERT_EQ(bitsOf(got[k]),
                        bitsOf(simd::retrieveTermPooled(index.data() + k * stride, query.data(), w.data(), n)));
            }
          }
        });
      }
    }
  }
}

// The vector exponential gives expf32's bits on every target: the bounds of the
// float range and past them, results that are subnormal, NaNs with payloads, and
// a dense sweep of the softmax's range; in place too.
TEST(TeethPassKernels, VectorExpGivesTheScalarBitsOnEveryTarget) {
  std::vector<float> x = {0.0f, -0.0f, 1.0f, -1.0f, kInf, -kInf, kNaN, -kNaN, 89.0f, std::nextafter(89.0f, 90.0f),
                          88.72283935546875f, std::nextafter(88.72283935546875f, 0.0f), 88.7229f, -104.0f, std::nextafter(-104.0f, -105.0f), -103.97f, -87.33655f,
                          -87.4f, -95.0f, -100.0f, 1e-30f, -1e-30f, std::numeric_limits<float>::denorm_min()};
  uint32_t payload = 0x7FA00001u;  // a signalling NaN
  float snan;
  std::memcpy(&snan, &payload, sizeof snan);
  x.push_back(snan);
  for (float v = -110.0f; v < 95.0f; v += 0.01171875f) x.push_back(v);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-60.0f, 0.0f);
  for (int i = 0; i < 4000; ++i) x.push_back(u(rng));
  // The first float whose e^x rounds to infinity, and the last finite one.
  EXPECT_EQ(math::expf32(88.72283935546875f), kInf);
  EXPECT_LT(math::expf32(std::nextafter(88.72283935546875f, 0.0f)), kInf);
  std::vector<size_t> lengths = sweepLengths();
  lengths.push_back(x.size());
  for (const size_t n : lengths) {
    SCOPED_TRACE(n);
    ExactBuffer<float> in(n);
    std::copy(x.begin(), x.begin() + static_cast<ptrdiff_t>(n), in.begin());
    forEachTarget([&](int64_t) {
      ExactBuffer<float> out(n);
      zo::simd::expF32(in.data(), out.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(out[i]), bitsOf(math::expf32(in[i]))) << in[i];
      ExactBuffer<float> inPlace(n);
      std::copy(in.begin(), in.end(), inPlace.begin());
      zo::simd::expF32(inPlace.data(), inPlace.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(inPlace[i]), bitsOf(out[i])) << in[i];
    });
  }
}

}  // namespace
}  // namespace zo::test
