// The a2x binary16 rounding (every instruction set against the scalar definition)
// and the meta reader's text search.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "audio/zo_a2x_half.h"
#include "audio/zo_a2x_meta.h"
#include "support/kernel_targets.h"

namespace zo::test {
namespace {

using a2x::roundHalfFlush;

TEST(A2xHalf, RoundingTable) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row { float in; float out; };
  const Row rows[] = {
      {1e-5f, 0.0f}, {-1e-5f, -0.0f}, {0x1p-14f, 0x1p-14f}, {0x1.ffcp-15f, 0.0f},
      {0x1p17f, inf}, {-0x1p17f, -inf}, {65504.0f, 65504.0f}, {65519.0f, 65504.0f}, {65520.0f, inf},
      {1.0f + 0x1p-11f, 1.0f}, {1.0f + 0x1p-10f + 0x1p-11f, 1.0f + 0x1p-9f}, {1.0f + 0x1.8p-11f, 1.0f + 0x1p-10f},
      {std::numeric_limits<float>::quiet_NaN(), inf}, {-std::numeric_limits<float>::quiet_NaN(), -inf},
      {inf, inf}, {336.03f, 336.0f}, {0.1f, 0.0999755859375f},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(sameBits(roundHalfFlush(r.in), r.out)) << r.in << " -> " << roundHalfFlush(r.in);
  }
}

TEST(A2xHalf, WideningFlushesSubnormals) {
  EXPECT_TRUE(sameBits(a2x::widenHalfFlush(0x0001), 0.0f));
  EXPECT_TRUE(sameBits(a2x::widenHalfFlush(0x83FF), -0.0f));
  EXPECT_EQ(a2x::widenHalfFlush(0x0400), 0x1p-14f);
  EXPECT_EQ(a2x::widenHalfFlush(0x3C00), 1.0f);
  EXPECT_EQ(a2x::widenHalfFlush(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(a2x::widenHalfFlush(0x7E01)));
}

TEST(A2xHalf, EveryTargetMatchesTheScalarRounding) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> bits;
  forEachTarget([&](int64_t) {
    for (size_t n : sweepLengths()) {
      ExactBuffer<float> src(n), dst(n);
      for (size_t i = 0; i < n; ++i) {
        // Random bit patterns cover NaNs, infinities and subnormals; every third is
        // near the binary16 range where the rounding matters.
        src[i] = i % 3 == 0 ? std::ldexp(static_cast<float>(bits(rng) % 4096) / 4096.0f, int(bits(rng) % 40) - 24)
                            : std::bit_cast<float>(bits(rng));
      }
      a2x::roundHalfFlushed(src.data(), dst.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_TRUE(sameBits(dst[i], roundHalfFlush(src[i]))) << n << " " << i;
      a2x::roundHalfFlushed(src.data(), src.data(), n);  // in place
      for (size_t i = 0; i < n; ++i) ASSERT_TRUE(sameBits(src[i], dst[i]));
    }
  });
}

// The binary16 edges, exactly, on every target and in every lane: random bit patterns
// almost never land where the rounding reaches 2^16 (an input in [65520, 65568]) or
// just misses the smallest normal, so these are listed.
TEST(A2xHalf, EveryTargetRoundsTheEdgesExactly) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row { float in; float out; };
  const std::vector<Row> rows = {
      {65504.0f, 65504.0f},                           // the largest binary16
      {std::nextafter(65520.0f, 0.0f), 65504.0f},     // just below the midpoint to 2^16
      {65520.0f, inf},                                // the tie goes to even: 2^16, past the range
      {65528.0f, inf},
      {std::nextafter(65536.0f, 0.0f), inf},
      {65536.0f, inf},
      {65568.0f, inf},                                // rounds back down to 2^16
      {std::nextafter(65568.0f, inf), inf},
      {3.4e38f, inf},
      {0x1p-14f, 0x1p-14f},                           // the smallest normal binary16
      {std::nextafter(0x1p-14f, 0.0f), 0.0f},         // below it: flushed, not rounded up
      {0x1.002p-14f, 0x1.000p-14f},                   // half a unit above: the tie stays even
      {0x1.006p-14f, 0x1.008p-14f},                   // 1.5 units: the tie goes up to even
      {1.0f + 0x1p-11f, 1.0f},
      {std::nextafter(1.0f + 0x1p-11f, 2.0f), 1.0f + 0x1p-10f},
      {2047.5f, 2048.0f},                             // ties to even at a coarser step
  };
  std::vector<Row> all = rows;
  for (const Row& r : rows) all.push_back({-r.in, -r.out});
  for (const Row& r : all) EXPECT_TRUE(sameBits(roundHalfFlush(r.in), r.out)) << r.in;
  forEachTarget([&](int64_t) {
    // Every value at every lane position, and in the scalar tail.
    const size_t n = all.size() * 17;
    ExactBuffer<float> src(n), dst(n);
    for (size_t i = 0; i < n; ++i) src[i] = all[i % all.size()].in;
    a2x::roundHalfFlushed(src.data(), dst.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(sameBits(dst[i], all[i % all.size()].out)) << src[i] << " at " << i;
  });
}

TEST(A2xMeta, IntegerKeysAreFoundByTextSearch) {
  struct Row { const char* text; const char* key; int32_t fallback; int32_t want; };
  const Row rows[] = {
      {"{\"h\": 64}", "h", 256, 64},
      {"{\"x\": {\"h\": 3}, \"h\": 9}", "h", 256, 3},  // the first occurrence, nested or not
      {"{\"window\":-4}", "window", -1, -4},
      {"{\"window\": +7x}", "window", -1, 7},
      {"{\"window\": \"5\"}", "window", -1, 0},  // no digits after the colon
      {"{\"left\"}", "left", -1, -1},             // no colon after it
      {"{\"lefty\": 3}", "left", -1, -1},
      {"{\"h\": 99999999999}", "h", 0, INT32_MAX},
      {"{\"h\": -99999999999}", "h", 0, INT32_MIN},
      {"", "h", 256, 256},
  };
  for (const Row& r : rows) EXPECT_EQ(a2x::json_int(r.text, r.key, r.fallback), r.want) << r.text;
}

TEST(A2xMeta, WidthFlag) {
  struct Row { const char* text; int32_t want; };
  const Row rows[] = {
      {"{\"width\": true}", 1}, {"{\"width\":\tfalse}", 0}, {"{\"width\": 2}", 1}, {"{\"width\": 0}", 0},
      {"{\"width\": \"true\"}", 0}, {"{}", 0}, {"{\"width\" : truex}", 1},
  };
  for (const Row& r : rows) EXPECT_EQ(a2x::json_flag(r.text, "width", 0), r.want) << r.text;
}

}  // namespace
}  // namespace zo::test
