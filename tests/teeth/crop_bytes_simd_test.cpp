// The crop-to-bytes row kernel: every compiled target against the scalar rule on
// exact-size buffers, with the values where rounding and clamping decide.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/kernel_targets.h"
#include "teeth/zo_crop_bytes_simd.h"
#include "teeth/zo_pass_internal.h"

namespace zo::test {
namespace {

namespace pass = tessera::pass;

// Exact halves of a byte (k + 0.5) / 255 and their neighbours, 0 and the ends of
// the scale from either side, signed zeros, infinities and NaNs of every sign and
// payload.
std::vector<float> edgeValues() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f, -0.0f, 1.0f, 1.7f, -0.2f, inf, -inf, std::numeric_limits<float>::denorm_min(),
                          1e-30f, 0.5f, 0.501961f};
  for (size_t i = 0; i < kNaNCount; ++i) v.push_back(nanOf(i));
  for (int k = 0; k < 255; ++k) {
    const float half = (static_cast<float>(k) + 0.5f) / 255.0f;
    v.insert(v.end(), {half, std::nextafter(half, 0.0f), std::nextafter(half, 1.0f)});
  }
  v.insert(v.end(), {std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f), std::nextafter(0.0f, -1.0f)});
  return v;
}

TEST(TeethCropBytes, EveryTargetMatchesTheReferenceOnExactBuffers) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(-0.1f, 1.1f);
  const std::vector<float> edges = edgeValues();
  std::vector<size_t> lengths = sweepLengths();
  lengths.push_back(edges.size());
  for (const size_t n : lengths) {
    SCOPED_TRACE(n);
    ExactBuffer<float> r(n), g(n), b(n);
    size_t e = 0;
    for (ExactBuffer<float>* plane : {&r, &g, &b})
      for (float& v : *plane) v = (rng() % 2 == 0) ? edges[e++ % edges.size()] : u(rng);
    std::vector<uint8_t> want(3 * n);
    pass::ref::planarUnitToRgb8(r.data(), g.data(), b.data(), n, want.data());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(want[3 * i], pass::unitToByte(r[i]));
      ASSERT_EQ(want[3 * i + 2], pass::unitToByte(b[i]));
    }
    forEachTarget([&](int64_t) {
      ExactBuffer<uint8_t> got(3 * n);
      pass::planarUnitToRgb8(r.data(), g.data(), b.data(), n, got.data());
      for (size_t i = 0; i < 3 * n; ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
    });
  }
}

// The byte rule itself: round half to even after the clamp, as nearbyint does.
TEST(TeethCropBytes, ByteRuleRoundsHalvesToEven) {
  for (const float v : edgeValues()) {
    const uint8_t want = !(v > 0.0f) ? 0 : static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f));
    EXPECT_EQ(pass::unitToByte(v), want) << v;
  }
  EXPECT_EQ(pass::unitToByte(128.5f / 255.0f), 128);
  EXPECT_EQ(pass::unitToByte(129.5f / 255.0f), 130);
}

}  // namespace
}  // namespace zo::test
