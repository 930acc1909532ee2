// The paste's tables, its refusals at construction, and the two variables it reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "paste/paste_fixture.h"

namespace zo::test {
namespace {

constexpr double kPi = std::numbers::pi;

// The mask is filled to exactly side * side bytes, so a refusal seen through this helper comes
// from the side or the unsharp settings, given in the order amount, sigma, ksize.
Paste makePaste(int side, Unsharp u) { return Paste(constantMask(side, 255), side, u); }

// The branch at 0 avoids 0 / 0: phase 0 puts tap 3 at a distance of exactly 0, and a NaN there
// would spread through the sum to every expected tap.
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x); }

TEST(PasteTables, PhaseRowsAsDescribed) {
  PasteEnv env;
  const Paste p = makePaste(8, {0.5f, 1.0f, 5});
  // Phase 0 must be an exact copy of one pixel, so this row is compared with equality, where the
  // other Lanczos rows get a tolerance.
  const std::vector<float> row0(p.lanczos().begin(), p.lanczos().begin() + 8);
  EXPECT_EQ(row0, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 0}));
  // Each phase holds two weights, so index 32 starts phase 16, where t = 16 / 32 and both
  // neighbours weigh 0.5.
  EXPECT_EQ(p.bilinear()[32], 0.5f);
  EXPECT_EQ(p.bilinear()[33], 0.5f);
  EXPECT_EQ(std::vector<float>(p.bicubic().begin(), p.bicubic().begin() + 4), (std::vector<float>{0, 1, 0, 0}));
  for (int r = 0; r < 32; ++r) {
    SCOPED_TRACE(::testing::Message() << "phase " << r);
    const double t = r / 32.0;
    double lanczosSum = 0, cubicSum = 0;
    for (int k = 0; k < 8; ++k) lanczosSum += p.lanczos()[8 * r + k];
    for (int k = 0; k < 4; ++k) cubicSum += p.bicubic()[4 * r + k];
    EXPECT_NEAR(lanczosSum, 1.0, 1e-6);
    EXPECT_NEAR(cubicSum, 1.0, 1e-6);
    EXPECT_FLOAT_EQ(p.bilinear()[2 * r], static_cast<float>(1 - t));
    EXPECT_FLOAT_EQ(p.bilinear()[2 * r + 1], static_cast<float>(t));

    // The angle-sum form equals sinc(d) sinc(d / 4) at the tap distances d = t + 3 - k.
    double direct[8], sum = 0;
    // Fills direct and adds it up in one pass. The windowed sinc does not sum to 1 by itself, so
    // the taps are divided by this sum before the comparison.
    for (int k = 0; k < 8; ++k) sum += direct[k] = sinc(t + 3 - k) * sinc((t + 3 - k) / 4);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(p.lanczos()[8 * r + k], direct[k] / sum, 2e-7) << "tap " << k;

    // Keys' cubic kernel with a = -0.75 at distances 1 + t, t, 1 - t, 2 - t.
    const auto keys = [](double d) {
      // The kernel is even, and its two pieces meet at 0 for d = 1. No case beyond 2 is needed:
      // the largest distance is 2 - t at t = 0, where the outer piece gives 0.
      d = std::fabs(d);
      return d <= 1 ? (1.25 * d - 2.25) * d * d + 1 : ((-0.75 * d + 3.75) * d - 6) * d + 3;
    };
    // Tap 1 is the pixel at or before the sample point. At t = 0 the distances are 1, 0, 1, 2,
    // which gives the row 0, 1, 0, 0 checked above.
    const double dist[4] = {1 + t, t, 1 - t, 2 - t};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p.bicubic()[4 * r + k], keys(dist[k]), 2e-7) << "tap " << k;
  }
}

TEST(PasteTables, GaussianTaps) {
  PasteEnv env;
  const Paste p = makePaste(16, {0.5f, 1.5f, 7});
  // An assertion that stops the test, since the loops below index seven taps.
  ASSERT_EQ(p.gauss().size(), 7u);
  double sum = 0;
  // The centre is (7 - 1) / 2 = 3 and the divisor 2 * 1.5 * 1.5 = 4.5, so the outermost taps are
  // exp(-2), about 0.135 before the division by the sum.
  for (int k = 0; k < 7; ++k) sum += std::exp(-(k - 3.0) * (k - 3.0) / (2 * 1.5 * 1.5));
  for (int k = 0; k < 7; ++k) {
    EXPECT_FLOAT_EQ(p.gauss()[k], static_cast<float>(std::exp(-(k - 3.0) * (k - 3.0) / (2 * 1.5 * 1.5)) / sum));
    // Mirrored taps must be equal to the bit, not just close.
    EXPECT_EQ(p.gauss()[k], p.gauss()[6 - k]);
  }
  // Only sigma's square counts; ksize 1 is the single tap 1; an infinite sigma is a box.
  EXPECT_EQ(makePaste(16, {0.5f, -1.5f, 7}).gauss(), p.gauss());
  EXPECT_EQ(makePaste(16, {0.5f, 0.3f, 1}).gauss(), std::vector<float>{1.0f});
  // Each exponent becomes 0, so five equal terms of 1 are divided by 5.
  EXPECT_EQ(makePaste(16, {0.5f, std::numeric_limits<float>::infinity(), 5}).gauss(), std::vector<float>(5, 0.2f));
}

TEST(PasteConstruction, Refusals) {
  PasteEnv env;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The mask's byte count is held apart from the side so that a case can make them disagree.
  struct Case {
    const char* name;
    size_t maskBytes;
    int side;
    Unsharp u;
    std::string error;
  };
  // Some rows also pin the order of the checks. Side -2 squares to the 4 bytes given, so the sign
  // needs its own test. Side 0 with ksize 1 also breaks the kernel limit, yet the mask is
  // reported. Ksize 0 is both even and below 1 and is reported as even, while -3 is odd and
  // reaches the minimum check.
  const std::vector<Case> cases = {
      {"MaskOneShort", 63, 8, {0.5f, 1, 5}, "paste: mask size"},
      {"MaskOneLong", 65, 8, {0.5f, 1, 5}, "paste: mask size"},
      {"SideZero", 0, 0, {0.5f, 1, 1}, "paste: mask size"},
      {"SideNegative", 4, -2, {0.5f, 1, 1}, "paste: mask size"},
      {"KsizeEven", 64, 8, {0.5f, 1, 4}, "paste: ksize must be odd"},
      {"KsizeZero", 64, 8, {0.5f, 1, 0}, "paste: ksize must be odd"},
      {"KsizeNegative", 64, 8, {0.5f, 1, -3}, "paste: ksize must be at least 1"},
      {"KsizeTwiceTheSide", 64, 8, {0.5f, 1, 17}, "paste: ksize must be below twice the crop side"},
      {"KsizeHuge", 64, 8, {0.5f, 1, 2147483647}, "paste: ksize must be below twice the crop side"},
      {"SigmaZero", 64, 8, {0.5f, 0.0f, 5}, "paste: sigma must be a number other than 0"},
      {"SigmaNegativeZero", 64, 8, {0.5f, -0.0f, 5}, "paste: sigma must be a number other than 0"},
      {"SigmaNaN", 64, 8, {0.5f, nan, 5}, "paste: sigma must be a number other than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { Paste(std::vector<uint8_t>(c.maskBytes, 255), c.side, c.u); }), c.error);
  }
  // The largest kernel the single reflection allows, and the smallest crop.
  EXPECT_EQ(makePaste(8, {0.5f, 1, 15}).paddedSide(), 22);
  // At side 1 the kernel must stay below 2, so 1 is the only size left and no padding is added: 1
  // + 1 - 1 = 1.
  EXPECT_EQ(makePaste(1, {0.5f, 1, 1}).paddedSide(), 1);
}

TEST(PasteConstruction, Side1025BuildsAndEveryCompositeRefuses) {
  PasteEnv env;
  Paste p = makePaste(1025, {0.5f, 1, 5});
  const std::vector<float> crop(3 * 1025 * 1025, 0.5f);
  std::vector<uint8_t> frame(16 * 16 * 3, 9);
  const Matrix M = identityMatrix();
  // The second call shows that a refusal leaves no state behind that would let a later composite
  // through.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(errorOf([&] { p.composite(crop.data(), 255.0f, M.data(), frame.data(), 16, 16); }), "paste: side > 1024");
    EXPECT_EQ(frame, std::vector<uint8_t>(16 * 16 * 3, 9));
  }
}

TEST(PasteEnvironment, FastModes) {
  // Only 1 and 2 choose another mode; an unset variable, other numbers and text fall back to
  // Lanczos without an error.
  const struct {
    const char* value;
    PasteMode mode;
  } cases[] = {{nullptr, PasteMode::lanczos8}, {"0", PasteMode::lanczos8},   {"7", PasteMode::lanczos8},
               {"-1", PasteMode::lanczos8},    {"abc", PasteMode::lanczos8}, {"", PasteMode::lanczos8},
               {"1", PasteMode::bicubic4},     {"2", PasteMode::bilinear2},  {"3", PasteMode::lanczos8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Has to exist before the paste is built, because the variable is read during construction.
    PasteEnv env(c.value);
    EXPECT_EQ(makePaste(8, {0.5f, 1, 5}).mode(), c.mode);
  }
}

TEST(PasteEnvironment, KsizeOnlyShrinksToAnOddSizeOfThreeOrMore) {
  // The manifest asks for 13 each time. A value counts only if it is odd, at least 3 and smaller
  // than that: 15 would grow the kernel, 4 is even, and 1 is odd but too small.
  const struct {
    const char* value;
    int ksize;
  } cases[] = {{nullptr, 13}, {"3", 3},  {"11", 11}, {"13", 13}, {"15", 13},
               {"4", 13},     {"2", 13}, {"1", 13},  {"-3", 13}, {"x", 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    PasteEnv env(nullptr, c.value);
    const Paste p = makePaste(32, {0.5f, 2.0f, 13});
    EXPECT_EQ(p.ksize(), c.ksize);
    // The padding must follow the shrunk kernel, not the requested one: a value of 3 gives 32 + 3
    // - 1 = 34 instead of 44.
    EXPECT_EQ(p.paddedSide(), 32 + c.ksize - 1);
    EXPECT_EQ(p.gauss().size(), static_cast<size_t>(c.ksize));
  }
  // The manifest's own value is checked before the variable can shrink it.
  PasteEnv env(nullptr, "3");
  EXPECT_EQ(errorOf([] { makePaste(32, {0.5f, 2.0f, 14}); }), "paste: ksize must be odd");
}

TEST(PasteConstruction, NoGpuPath) {
  PasteEnv env;
  Paste p = makePaste(8, {0.5f, 1, 5});
  const std::vector<float> crop(3 * 64, 0.5f);
  const std::vector<uint8_t> frame(8 * 8 * 3, 1);
  const Matrix M = identityMatrix();
  // The inputs are well formed, so false here means that the path is declined, not that an
  // argument was refused; it is reported by the return value, without an exception.
  EXPECT_FALSE(p.compositeGpuRgba(crop.data(), 255.0f, M.data(), frame.data(), 8, 8, nullptr, 0));
}

}  // namespace
}  // namespace zo::test
