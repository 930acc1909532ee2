/*
 * Holds the 3x3 convolution kernel to bitwise agreement with a reference implementation or with
 * values worked out in the test itself. A Problem owns random input, weights and bias; reference()
 * computes the expected output once, then run() is repeated inside forEachTarget on a fresh output
 * buffer. Output is addressed as N * Cout planes of H * W floats, and the kernel receives a
 * half-open range of plane indices. Buffers start filled with a sentinel NaN, so a plane that was
 * skipped and a write outside the range both show up in the comparison.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "compute/zo_simd_ref.h"
#include "support/kernel_targets.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"

namespace {

using zo::test::ExactBuffer;
using zo::test::forEachTarget;
using zo::test::sameBits;

// Output sentinel: a NaN with a payload no computation produces.
const float kUntouched = std::bit_cast<float>(0x7FA5A5A5u);

// The sizes multiply as size_t because the first factor is cast, so the product is not formed in
// int. C may be 0, which gives empty input and weight buffers.
struct Shape {
  int N, C, H, W, Cout;
  size_t inSize() const { return static_cast<size_t>(N) * C * H * W; }
  size_t outSize() const { return static_cast<size_t>(N) * Cout * H * W; }
  size_t weightSize() const { return static_cast<size_t>(Cout) * C * 9; }
};

// The buffers are sized from the shape and then filled from one generator in a fixed order: input,
// weights, bias. Changing that order or the seed changes the data of each test that builds a
// Problem.
struct Problem {
  Shape s;
  ExactBuffer<float> in, weight, bias;
  explicit Problem(Shape shape, uint32_t seed = 1)
      : s(shape), in(shape.inSize()), weight(shape.weightSize()), bias(static_cast<size_t>(shape.Cout)) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& v : in) v = u(rng);
    for (float& v : weight) v = u(rng) * 0.5f;
    for (float& v : bias) v = u(rng);
  }
  ExactBuffer<float> freshOut() const {
    ExactBuffer<float> out(s.outSize());
    std::fill(out.begin(), out.end(), kUntouched);
    return out;
  }
  // begin and end count output planes, where plane n * Cout + co belongs to image n and output
  // channel co. A full run is therefore [0, N * Cout).
  void run(float* out, int begin, int end) const {
    zo::simd::conv3x3Range(in.data(), s.N, s.C, s.H, s.W, weight.data(), bias.data(), s.Cout, out, begin, end);
  }
  ExactBuffer<float> reference() const {
    ExactBuffer<float> out = freshOut();
    zo::simd::ref::conv3x3Range(in.data(), s.N, s.C, s.H, s.W, weight.data(), bias.data(), s.Cout, out.data(), 0,
                                s.N * s.Cout);
    return out;
  }
};

::testing::AssertionResult sameOutput(const ExactBuffer<float>& got, const ExactBuffer<float>& want) {
  // The loop is bounded by got, so want must be at least as long. Comparing bits instead of using
  // == lets equal NaNs match and tells -0 from +0.
  for (size_t i = 0; i < got.size(); ++i) {
    if (!sameBits(got[i], want[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Conv3x3, MatchesTheReferenceOnEveryTargetAndShape) {
  std::vector<Shape> shapes;
  // The widths sit on both sides of 4, 8, 16, 32 and 64, where a vector loop would hand over to
  // its tail. Widths 1 and 2 leave no column with both neighbours.
  for (int W : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65}) {
    for (int H : {1, 2, 3, 6}) shapes.push_back({1, 3, H, W, 6});
  }
  for (Shape s : {Shape{2, 1, 5, 9, 1}, Shape{2, 5, 4, 13, 4}, Shape{1, 7, 8, 24, 16}, Shape{3, 2, 3, 3, 5},
                  Shape{1, 16, 9, 33, 9}, Shape{2, 0, 3, 4, 3}})
    shapes.push_back(s);
  std::vector<Problem> problems;
  std::vector<ExactBuffer<float>> expected;
  for (const Shape& s : shapes) {
    problems.emplace_back(s, static_cast<uint32_t>(s.W * 131 + s.H * 7 + s.C));
    // NaNs of every sign and payload, close enough that a window often sums two.
    ExactBuffer<float>& in = problems.back().in;
    // The NaNs must go in before reference() runs, so both implementations see the same input.
    // Inputs of five or fewer elements, such as 3 channels of 1x1, stay free of them.
    for (size_t i = 5; i < in.size(); i += 23) in[i] = zo::test::nanOf(i);
    expected.push_back(problems.back().reference());
  }
  forEachTarget([&](int64_t) {
    for (size_t k = 0; k < problems.size(); ++k) {
      const Shape& s = problems[k].s;
      SCOPED_TRACE(::testing::Message() << "N=" << s.N << " C=" << s.C << " H=" << s.H << " W=" << s.W
                                        << " Cout=" << s.Cout);
      ExactBuffer<float> out = problems[k].freshOut();
      problems[k].run(out.data(), 0, s.N * s.Cout);
      ASSERT_TRUE(sameOutput(out, expected[k]));
    }
  });
}

TEST(Conv3x3, AnySplitOfTheRangeGivesTheSameBitsAndWritesOnlyItsPlanes) {
  const Problem p({2, 3, 5, 19, 6});
  const ExactBuffer<float> whole = p.reference();
  const int total = p.s.N * p.s.Cout;
  const size_t plane = static_cast<size_t>(p.s.H) * p.s.W;
  forEachTarget([&](int64_t) {
    for (int cut1 = 0; cut1 <= total; ++cut1) {
      // cut2 starts at cut1, so empty middle ranges are covered too.
      for (int cut2 = cut1; cut2 <= total; cut2 += 3) {
        ExactBuffer<float> out = p.freshOut();
        p.run(out.data(), cut1, cut2);
        for (size_t i = 0; i < out.size(); ++i) {
          // With H 5 and W 19 a plane has 95 floats, so element 200 lies in plane 2 and must be
          // written just when cut1 <= 2 < cut2.
          const int idx = static_cast<int>(i / plane);
          const bool inRange = idx >= cut1 && idx < cut2;
          ASSERT_TRUE(sameBits(out[i], inRange ? whole[i] : kUntouched)) << "[" << cut1 << ", " << cut2 << ") " << i;
        }
        // The two outer ranges go into the same buffer, so the middle planes written earlier must
        // survive them.
        p.run(out.data(), 0, cut1);
        p.run(out.data(), cut2, total);
        ASSERT_TRUE(sameOutput(out, whole)) << "[0, " << cut1 << ") [" << cut1 << ", " << cut2 << ") [" << cut2
                                            << ", " << total << ")";
      }
    }
    ExactBuffer<float> out = p.freshOut();
    // An empty range and a reversed one must both leave the buffer alone.
    p.run(out.data(), 5, 5);
    p.run(out.data(), 7, 2);
    for (float v : out) ASSERT_TRUE(sameBits(v, kUntouched));
  });
}

TEST(Conv3x3, NoInputChannelsGiveTheBias) {
  const Problem p({2, 0, 3, 10, 5});
  forEachTarget([&](int64_t) {
    ExactBuffer<float> out = p.freshOut();
    p.run(out.data(), 0, 10);
    // A plane is 3 * 10 = 30 floats and there are 5 output channels. Element 170 is in plane 5,
    // the first plane of the second image, so it must equal bias[0].
    for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(sameBits(out[i], p.bias[(i / 30) % 5])) << i;
  });
}

TEST(Conv3x3, NegativeCountsWriteNothing) {
  // The output has room for the two 4x4 planes that range [0, 2) names, so a wrong write would
  // land inside the buffer and be seen.
  ExactBuffer<float> in(16), weight(9), bias(1), out(32);
  std::fill(in.begin(), in.end(), 1.0f);
  const struct {
    int C, Cout;
  } cases[] = {{-1, 1}, {-3, 2}, {2, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "C=" << c.C << " Cout=" << c.Cout);
    forEachTarget([&](int64_t) {
      std::fill(out.begin(), out.end(), kUntouched);
      zo::simd::conv3x3Range(in.data(), 1, c.C, 4, 4, weight.data(), bias.data(), c.Cout, out.data(), 0, 2);
      for (float v : out) ASSERT_TRUE(sameBits(v, kUntouched));
    });
    std::fill(out.begin(), out.end(), kUntouched);
    zo::simd::ref::conv3x3Range(in.data(), 1, c.C, 4, 4, weight.data(), bias.data(), c.Cout, out.data(), 0, 2);
    for (float v : out) ASSERT_TRUE(sameBits(v, kUntouched));
  }
}

TEST(Conv3x3, SinglePixelUsesTheCentreTapOnly) {
  Problem p({1, 3, 1, 1, 4});
  // Weights are stored as nine taps per channel pair, row by row, so index 4 is row 1, column 1. A
  // 1x1 image has no neighbours for the other eight.
  for (size_t i = 0; i < p.weight.size(); ++i) {
    if (i % 9 != 4) p.weight[i] = std::numeric_limits<float>::infinity();  // never reached
  }
  forEachTarget([&](int64_t) {
    ExactBuffer<float> out = p.freshOut();
    p.run(out.data(), 0, 4);
    for (int co = 0; co < 4; ++co) {
      float acc = 0.0f;
      // The comparison is bitwise, so the order of the sums matters: start at zero, add the
      // channels in ascending order, then add the bias last.
      for (int ci = 0; ci < 3; ++ci) acc = acc + p.in[ci] * p.weight[(co * 3 + ci) * 9 + 4];
      EXPECT_TRUE(sameBits(out[co], acc + p.bias[co])) << co;
    }
  });
}

TEST(Conv3x3, TapsOutsideTheImageAreSkippedNotMultipliedByZero) {
  // An infinite weight at kernel column 0 meets only padding in output column 0.
  for (int W : {5, 16, 17, 40}) {
    Problem p({1, 2, 4, W, 5});
    for (int co = 0; co < 5; ++co) p.weight[(co * 2 + 1) * 9 + 3] = std::numeric_limits<float>::infinity();  // ky 1, kx 0
    const ExactBuffer<float> want = p.reference();
    forEachTarget([&](int64_t) {
      ExactBuffer<float> out = p.freshOut();
      p.run(out.data(), 0, 5);
      ASSERT_TRUE(sameOutput(out, want)) << "W=" << W;
      for (int co = 0; co < 5; ++co) {
        for (int y = 0; y < 4; ++y) {
          const float* row = out.data() + (co * 4 + y) * W;
          // Column 0 has no left neighbour, so the infinite tap must drop out; multiplying it by a
          // zero pad would give NaN. Column 1 does have one, and infinity times any input is never
          // finite.
          EXPECT_TRUE(std::isfinite(row[0])) << "co " << co << " y " << y;
          EXPECT_FALSE(std::isfinite(row[1])) << "co " << co << " y " << y;
        }
      }
    });
  }
  // The same at kernel column 2 and the last output column.
  Problem p({1, 1, 3, 17, 4});
  // Index 5 is row 1, column 2: the tap that reads the right neighbour.
  for (int co = 0; co < 4; ++co) p.weight[co * 9 + 5] = -std::numeric_limits<float>::infinity();
  forEachTarget([&](int64_t) {
    ExactBuffer<float> out = p.freshOut();
    p.run(out.data(), 0, 4);
    for (int co = 0; co < 4; ++co) {
      // This is row 1 of plane co. Column 16 is the last and has nothing to its right, while
      // column 15 reads column 16 through the infinite tap.
      EXPECT_TRUE(std::isfinite(out[(co * 3 + 1) * 17 + 16]));
      EXPECT_FALSE(std::isfinite(out[(co * 3 + 1) * 17 + 15]));
    }
  });
}

TEST(Conv3x3, PartsOfAParallelRangeMayRunAtOnce) {
  const Problem p({2, 7, 12, 37, 16});
  const ExactBuffer<float> want = p.reference();
  for (int round = 0; round < 3; ++round) {
    ExactBuffer<float> out = p.freshOut();
    // The 32 planes may be split at any plane. The parts share the const inputs and write separate
    // planes, so they need no lock.
    zo::pool::parallelRange(static_cast<size_t>(p.s.N * p.s.Cout), 1, [&](size_t b, size_t e) {
      p.run(out.data(), static_cast<int>(b), static_cast<int>(e));
    });
    ASSERT_TRUE(sameOutput(out, want));
  }
}

}  // namespace
