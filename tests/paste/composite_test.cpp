// composite: every target against the paste rebuilt from its description, the
// round trip through an identity matrix in every mode, the cases that must leave
// the frame alone, the refused matrices, NaN pixels, and the blur itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "paste/paste_fixture.h"
#include "support/child_run.h"
#include "support/kernel_targets.h"
#include "zo/zo_pool.hpp"

namespace zo::test {
namespace {

// Checks Paste::composite and Paste::unsharpPlane against results obtained another way: a
// reference paste, an index formula, the frame as it was, or the same paste on one worker. A
// PasteEnv comes first in a test so that its settings cover both the building of the Paste and the
// calls on it. Crops, masks and frames typically come from a generator with a fixed seed, so a
// failure repeats. composite writes into the frame it is given, so the tests keep an untouched
// copy to compare with. Tests that depend on the worker count or on once-per-process output run in
// a child process.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Bytes of the frame that differ from before, as a count.
size_t changed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  // The length comes from a alone, so b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

// M maps crop pixel (x, y) to frame column M[0]x + M[1]y + M[2] and row M[3]x + M[4]y + M[5] on a
// canvas of W x H pixels.
struct EdgeCase {
  const char* name;
  int W, H;
  Matrix M;
};

// Boxes clipped at each canvas edge and corner, inside, and over the whole canvas,
// on canvases of odd widths; the crop is 24 pixels.
std::vector<EdgeCase> edgeCases() {
  // Mirrored has a negative determinant: crop column 0 of the top row lands at frame column 40 and
  // column 23 at 40 - 1.1 x 23 = 14.7, so the box's left edge comes from the crop's right.
  // OneColumnWide leaves a single frame column, which crop column 10 falls on.
  return {
      {"Inside", 61, 47, similarity(1.3, 7, 14, 6)},
      {"LeftEdge", 61, 47, similarity(1.1, -4, -9.3, 10)},
      {"RightEdge", 61, 47, similarity(0.9, 12, 47.6, 5.5)},
      {"TopEdge", 37, 45, similarity(1.0, 0, 6.25, -11.5)},
      {"BottomEdge", 37, 45, similarity(1.2, 3, 4, 30.2)},
      {"TopLeftCorner", 33, 29, similarity(1.7, 25, -12, -15)},
      {"BottomRightCorner", 33, 29, similarity(0.8, -30, 20, 19)},
      {"CoversTheCanvas", 21, 19, similarity(2.4, 10, -14, -16)},
      {"Shrunk", 45, 41, similarity(0.41, 45, 20, 9)},
      {"Mirrored", 45, 41, {-1.1f, 0.05f, 40.0f, 0.02f, 1.05f, 3.0f}},
      {"OneColumnWide", 1, 41, similarity(1.0, 0, -10, 4)},
  };
}

TEST(PasteComposite, EveryTargetMatchesTheReferenceAtTheCanvasEdges) {
  PasteEnv env;
  std::mt19937 rng(3);
  const int side = 24;
  Paste paste(featherMask(side, rng), side, {0.6f, 1.2f, 7});
  // Braced initializers are evaluated left to right, so the two crops draw from rng in a fixed
  // order.
  const std::vector<float> crops[] = {randomCrop(side, rng), blockCrop(side, 12, rng)};
  for (const EdgeCase& c : edgeCases()) {
    for (const std::vector<float>& crop : crops) {
      SCOPED_TRACE(::testing::Message() << c.name << (&crop == &crops[0] ? " random" : " blocks"));
      const std::vector<uint8_t> frame = randomFrame(c.W, c.H, rng);
      const std::vector<uint8_t> want = referenceLanczosPaste(paste, crop.data(), 255.0f, c.M, frame, c.W, c.H);
      // Without this, a matrix that misses the canvas would leave both frames untouched and the
      // comparison below would pass without testing anything.
      EXPECT_GT(changed(want, frame), 0u);
      forEachTarget([&](int64_t) {
        // A fresh copy per target, because composite blends in place and a second paste into the
        // same buffer would start from the first one's result.
        ExactBuffer<uint8_t> got(frame.size());
        std::copy(frame.begin(), frame.end(), got.begin());
        paste.composite(crop.data(), 255.0f, c.M.data(), got.data(), c.W, c.H);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
      });
    }
  }
}

// An identity matrix puts crop pixel (x, y) on frame pixel (x + dx, y + dy) at phase
// 0 in every mode: with a full mask and no sharpening the crop comes back exactly.
TEST(PasteComposite, IdentityRoundTripInEveryMode) {
  std::mt19937 rng(11);
  const int side = 20, W = 31, H = 27, dx = 6, dy = 4;
  std::vector<float> crop(3 * side * side);
  // Whole numbers from 0 to 255 survive the cast to a byte unchanged. They are already in byte
  // range, hence the scale of 1.0f below where the other tests pass 255.0f.
  for (float& v : crop) v = static_cast<float>(rng() % 256);
  Matrix M = identityMatrix();
  // The 20-pixel box covers columns 6 to 25 of 31 and rows 4 to 23 of 27, so a border of untouched
  // frame remains on all four sides to be checked.
  M[2] = dx, M[5] = dy;
  for (const char* fast : {"0", "1", "2"}) {
    SCOPED_TRACE(::testing::Message() << "ZO_PASTE_FAST=" << fast);
    PasteEnv env(fast);
    // With amount 0 the sharpening is v x 1 - blur x 0 = v, so the blur cannot disturb the exact
    // comparison.
    Paste paste(constantMask(side, 255), side, {0.0f, 1.0f, 5});
    forEachTarget([&](int64_t) {
      const std::vector<uint8_t> before = randomFrame(W, H, rng);
      std::vector<uint8_t> frame = before;
      paste.composite(crop.data(), 1.0f, M.data(), frame.data(), W, H);
      for (int Y = 0; Y < H; ++Y) {
        for (int X = 0; X < W; ++X) {
          const bool inside = X >= dx && X < dx + side && Y >= dy && Y < dy + side;
          for (int c = 0; c < 3; ++c) {
            const size_t at = (static_cast<size_t>(Y) * W + X) * 3 + c;
            // The crop is planar (channel, row, column) while the frame is interleaved. For X 7, Y
            // 5, c 1 the crop index is (1 x 20 + 1) x 20 + 1 = 421 and the frame index is (5 x 31
            // + 7) x 3 + 1 = 487.
            const uint8_t want =
                inside ? static_cast<uint8_t>(crop[(c * side + (Y - dy)) * side + (X - dx)]) : before[at];
            ASSERT_EQ(frame[at], want) << "X " << X << " Y " << Y << " c " << c;
          }
        }
      }
    });
  }
}

TEST(PasteComposite, CasesThatLeaveTheFrame) {
  std::mt19937 rng(5);
  const int side = 16, W = 40, H = 30;
  const std::vector<float> crop = randomCrop(side, rng);
  struct Case {
    const char* name;
    bool zeroMask;
    Matrix M;
  };
  // These must return quietly, not throw. An exactly singular matrix is skipped, unlike the nearly
  // singular ones refused in the next test. FarAway is shifted by more than 2^19 = 524288 pixels
  // and still counts as a plain miss, so a box outside the frame has to be recognised before
  // distance is treated as an error.
  const std::vector<Case> cases = {
      {"ZeroMask", true, similarity(1.2, 5, 8, 4)},
      {"Singular", false, {1, 2, 3, 2, 4, 5}},  // M0 x M4 = M1 x M3
      {"SingularZero", false, {0, 0, 10, 0, 0, 10}},
      {"RightOfTheFrame", false, similarity(1, 0, W + 4.5, 5)},  // the margin just misses
      {"BelowTheFrame", false, similarity(1, 0, 5, H + 4.5)},
      {"FarAway", false, similarity(1, 0, -1e6, 3e7)},
  };
  for (const char* fast : {"0", "1", "2"}) {
    PasteEnv env(fast);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " ZO_PASTE_FAST=" << fast);
      Paste paste(constantMask(side, c.zeroMask ? 0 : 255), side, {0.5f, 1.0f, 5});
      const std::vector<uint8_t> before = randomFrame(W, H, rng);
      std::vector<uint8_t> frame = before;
      paste.composite(crop.data(), 255.0f, c.M.data(), frame.data(), W, H);
      EXPECT_EQ(frame, before);
    }
  }
}

TEST(PasteComposite, MatricesThatCannotBePastedAreRefusedBeforeTheFrameIsTouched) {
  PasteEnv env;
  std::mt19937 rng(8);
  const int side = 16, W = 40, H = 30;
  const std::vector<float> crop = randomCrop(side, rng);
  Paste paste(constantMask(side, 255), side, {0.5f, 1.0f, 5});
  const std::string notFinite = "paste: the paste matrix holds a value that is not finite";
  const std::string tooFar =
      "paste: the paste matrix is nearly singular or maps frame pixels too far from the crop (over 2^19 crop pixels)";
  const std::string overflow = "paste: the paste matrix places the crop beyond the range of single precision";
  struct Case {
    const char* name;
    Matrix M;
    std::string error;
  };
  std::vector<Case> cases;
  // Six matrix entries by three bad values give 18 cases, so the offsets M[2] and M[5] are covered
  // as well as the four linear terms.
  for (int k = 0; k < 6; ++k) {
    for (float bad : {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
      Matrix M = similarity(1, 0, 5, 5);
      M[static_cast<size_t>(k)] = bad;
      cases.push_back({"NotFinite", M, notFinite});
    }
  }
  // The inverse scales rows by 1e30. The offset 5.5 keeps whole frame rows off the exact zero: the
  // nearest ones are 0.5 away and still map to 5e29 crop pixels.
  cases.push_back({"NearlySingular", {1, 0, 5, 0, 1e-30f, 5.5f}, tooFar});
  // The nearest float to 1.0000001 is 1 + 2^-23, so the determinant is 2^-23 and the inverse has
  // entries near 2^23, past the limit of 2^19.
  cases.push_back({"NearlySingularSkew", {1, 1, 5, 1, 1.0000001f, 5}, tooFar});
  // Frame pixel (5, 5) maps to the crop's origin, but its neighbour one column on is already 1e7
  // crop pixels away.
  cases.push_back({"ShrunkToADot", {1e-7f, 0, 5, 0, 1e-7f, 5}, tooFar});
  // Crop column 2 would land at 6e38, above the largest float of about 3.4e38, although the matrix
  // entries themselves are finite.
  cases.push_back({"Huge", {3e38f, 0, 0, 0, 3e38f, 0}, overflow});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = randomFrame(W, H, rng);
    std::vector<uint8_t> frame = before;
    EXPECT_EQ(errorOf([&] { paste.composite(crop.data(), 255.0f, c.M.data(), frame.data(), W, H); }), c.error);
    EXPECT_EQ(frame, before);
  }
}

TEST(PasteComposite, NaNPixelsBecomeZeroInEveryMode) {
  const int side = 16, W = 20, H = 20;
  std::vector<float> crop(3 * side * side, 0.5f);
  // NaNs of both signs and of payloads, one above another, in every channel.
  for (int c = 0; c < 3; ++c) {
    crop[(c * side + 8) * side + 8] = nanOf(2 * c);
    crop[(c * side + 9) * side + 8] = nanOf(2 * c + 1);
  }
  const Matrix M = identityMatrix();
  for (const char* fast : {"0", "1", "2"}) {
    SCOPED_TRACE(::testing::Message() << "ZO_PASTE_FAST=" << fast);
    PasteEnv env(fast);
    Paste paste(constantMask(side, 255), side, {0.5f, 1.0f, 3});
    forEachTarget([&](int64_t) {
      // The fill of 200 differs from both expected values, so a pixel that was never written
      // cannot pass as 0 or 127.
      std::vector<uint8_t> frame(W * H * 3, 200);
      paste.composite(crop.data(), 255.0f, M.data(), frame.data(), W, H);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(frame[(8 * W + 8) * 3 + c], 0);
        EXPECT_EQ(frame[(1 * W + 1) * 3 + c], 127);  // far from the NaN: 0.5 x 255, truncated
      }
    });
  }
}

// The blur and sharpening as described, pass by pass over the whole padded plane.
std::vector<float> describedUnsharp(const std::vector<float>& plane, int side, const std::vector<float>& g,
                                    float amount) {
  // P is the side of the plane with r extra pixels on each edge; ksize has to be odd for that.
  // With side 4 and ksize 7, r is 3 and P is 10.
  const int ksize = static_cast<int>(g.size()), r = ksize / 2, P = side + ksize - 1;
  // Mirrors about the last pixel without repeating it: for side 4, k = 4, 5, 6 give 2, 1, 0. The
  // largest k is side - 1 + r, so side must exceed r or the result goes negative.
  const auto refl = [&](int k) { return k < side ? k : 2 * (side - 1) - k; };
  std::vector<float> padded(static_cast<size_t>(P) * P), tmp(static_cast<size_t>(P) * P, 0.0f);
  for (int py = 0; py < P; ++py) {
    const int sy = refl(std::abs(py - r));
    for (int j = 0; j < P; ++j) {
      const int sx = j < r ? refl(r - j) : (j < r + side ? j - r : refl(j - r));
      padded[static_cast<size_t>(py) * P + j] = plane[static_cast<size_t>(sy) * side + sx];
    }
  }
  // The horizontal pass treats the plane as one flat array, so windows starting in a row's last
  // ksize - 1 columns run into the next row. Those results are harmless, as the vertical pass
  // reads columns below side only. The loop bound keeps the last window inside padded.
  for (size_t i = 0; i + (ksize - 1) < padded.size(); ++i) {
    for (int k = 0; k < ksize; ++k) tmp[i] = tmp[i] + g[k] * padded[i + k];
  }
  std::vector<float> out(plane.size());
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      float acc = 0.0f;
      // The window covers padded rows y to y + ksize - 1, centred on y + r, which is plane row y.
      // The taps are added in ascending order; float sums depend on order, so changing it could
      // break the exact match.
      for (int k = 0; k < ksize; ++k) acc = g[k] * tmp[static_cast<size_t>(y + k) * P + x] + acc;
      // With pixel 100, blur 80 and amount 0.5 this is 150 - 40 = 110. Pixel 250 over blur 200
      // gives 275, which the clamp brings to 255.
      const float v = plane[static_cast<size_t>(y) * side + x] * (amount + 1.0f) - acc * amount;
      out[static_cast<size_t>(y) * side + x] = std::min(std::max(v, 0.0f), 255.0f);
    }
  }
  return out;
}

TEST(PasteUnsharp, MatchesTheDescribedPassesBitForBit) {
  PasteEnv env;
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  // Side 4 with 7 taps is the tightest fit for the reflection, which then reaches the opposite
  // edge; side 1 with one tap has no neighbours at all.
  const struct {
    int side, ksize;
    float sigma, amount;
  } cases[] = {
      {16, 5, 1.0f, 0.5f}, {20, 13, 2.5f, 1.5f}, {4, 7, 3.0f, 0.8f}, {1, 1, 1.0f, 2.0f}, {130, 13, 2.0f, 0.7f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "side " << c.side << " ksize " << c.ksize);
    Paste paste(constantMask(c.side, 255), c.side, {c.amount, c.sigma, c.ksize});
    std::vector<float> plane(static_cast<size_t>(c.side) * c.side);
    for (float& v : plane) v = u(rng);
    // The weights come from the Paste itself, so this compares the passes and not how the kernel
    // is computed.
    const std::vector<float> want = describedUnsharp(plane, c.side, paste.gauss(), c.amount);
    paste.unsharpPlane(plane.data());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), plane.begin(), [](float a, float b) { return a == b; }));
  }
}

TEST(PasteUnsharp, OneTapLeavesThePlaneUpToRounding) {
  PasteEnv env;
  std::mt19937 rng(22);
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  Paste paste(constantMask(12, 255), 12, {0.8f, 0.7f, 1});
  ASSERT_EQ(paste.gauss(), std::vector<float>{1.0f});
  std::vector<float> plane(144);
  for (float& v : plane) v = u(rng);
  const std::vector<float> before = plane;
  paste.unsharpPlane(plane.data());
  // The blur equals the plane here, so the result is 1.8p - 0.8p, which is p apart from rounding.
  // The tolerance grows with the value, from 1e-4 at 0 to about 0.026 at 255.
  for (size_t i = 0; i < plane.size(); ++i) EXPECT_NEAR(plane[i], before[i], 1e-4f * (1 + before[i]));
}

// The passes fan out over the pool; running them all on one thread gives the same
// bytes. A call from inside a pool part runs its passes inline.
TEST(PasteThreads, PoolAndInlineGiveTheSameBytes) {
  std::mt19937 rng(31);
  const int side = 200, W = 301, H = 277;
  const std::vector<float> crop = randomCrop(side, rng);
  const std::vector<uint8_t> mask = featherMask(side, rng);
  const Matrix M = similarity(1.25, 8, 30, 12);
  for (const char* fast : {"0", "1", "2"}) {
    SCOPED_TRACE(::testing::Message() << "ZO_PASTE_FAST=" << fast);
    PasteEnv env(fast);
    Paste paste(mask, side, {0.6f, 2.0f, 13});
    const std::vector<uint8_t> before = randomFrame(W, H, rng);
    std::vector<uint8_t> pooled = before, inlined = before;
    paste.composite(crop.data(), 255.0f, M.data(), pooled.data(), W, H);
    pool::parallelRange(2, 1, [&](size_t begin, size_t) {
      // Only the part that starts at 0 pastes. If both did, they would blend into the same frame
      // at once.
      if (begin == 0) paste.composite(crop.data(), 255.0f, M.data(), inlined.data(), W, H);
    });
    EXPECT_GT(changed(pooled, before), 0u);
    EXPECT_EQ(pooled, inlined);
  }
}

// A box of more than four parts' rows, cut by the frame's bottom (and side) edges,
// pasted over 2 and 4 workers again and again gives the bytes of one worker, which
// runs the box in one piece: every block is claimed once, and the box's last row,
// the frame's last, is pasted. The worker count is fixed once per process, so each
// count runs in a child of its own.
TEST(PasteThreads, ABoxCutByTheBottomEdgeGivesOneWorkersBytesOnMore) {
  const int side = 150, W = 48, H = 268;
  const Matrix M = similarity(2.0, 0, -20, 4);  // box rows 4 .. 303, cut at 267
  // Seeding anew on each call yields the same frame in the parent and in every child, so it need
  // not be passed between processes.
  const auto frameBefore = [&] {
    std::mt19937 rng(47);
    return randomFrame(W, H, rng);
  };
  // The three modes' frames, one after another, or what went wrong.
  const auto pasted = [&](int workers, int repeats) -> std::string {
    // Confirms that the requested count took effect; otherwise the comparison could pass with all
    // children running the same number of workers.
    if (pool::threads() != workers) return "the child runs " + std::to_string(pool::threads()) + " workers";
    std::mt19937 rng(48);
    const std::vector<float> crop = randomCrop(side, rng);
    const std::vector<uint8_t> mask = featherMask(side, rng);
    std::string frames;
    for (const char* fast : {"0", "1", "2"}) {
      PasteEnv env(fast);
      Paste paste(mask, side, {0.6f, 2.0f, 5});
      std::vector<uint8_t> first;
      for (int r = 0; r < repeats; ++r) {
        std::vector<uint8_t> frame = frameBefore();
        paste.composite(crop.data(), 255.0f, M.data(), frame.data(), W, H);
        if (r == 0) first = frame;
        // A mismatch between repeats is reported as text, which is far shorter than the frames, so
        // the size checks below fail and print it.
        if (frame != first) return std::string("mode ") + fast + ": paste " + std::to_string(r) + " differs from the first";
      }
      frames.append(first.begin(), first.end());
    }
    return frames;
  };
  std::vector<std::string> byWorkers;
  for (const int workers : {1, 2, 4}) {
    // The variables are set before the child starts because its pool has to come up with this
    // count.
    ScopedEnv core("ZO_CORE_THREADS", std::to_string(workers).c_str()), paste("ZO_PASTE_THREADS", nullptr);
    // One worker runs once as the baseline. The others paste 60 times per mode to give a
    // timing-dependent error more chances to show.
    byWorkers.push_back(inChild([&] { return pasted(workers, workers == 1 ? 1 : 60); }).text);
  }
  const size_t frameBytes = static_cast<size_t>(W) * H * 3;
  ASSERT_EQ(byWorkers[0].size(), 3 * frameBytes) << byWorkers[0].substr(0, 200);
  const std::vector<uint8_t> before = frameBefore();
  for (size_t mode = 0; mode < 3; ++mode) {
    const uint8_t* one = reinterpret_cast<const uint8_t*>(byWorkers[0].data()) + mode * frameBytes;
    // A frame is 48 x 268 x 3 = 38592 bytes, so its last row starts at byte 38448. Checking the
    // baseline there matters, since a row skipped by all worker counts would still compare equal.
    const size_t lastRow = frameBytes - static_cast<size_t>(W) * 3;
    EXPECT_GT(changed(std::vector<uint8_t>(one + lastRow, one + frameBytes),
                      std::vector<uint8_t>(before.begin() + static_cast<std::ptrdiff_t>(lastRow), before.end())),
              0u)
        << "mode " << mode << ": the frame's last row is pasted";
  }
  for (size_t k = 1; k < byWorkers.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << (k == 1 ? 2 : 4) << " workers");
    ASSERT_EQ(byWorkers[k].size(), byWorkers[0].size()) << byWorkers[k].substr(0, 200);
    size_t differ = 0, firstAt = 0;
    for (size_t i = 0; i < byWorkers[0].size(); ++i) {
      if (byWorkers[k][i] == byWorkers[0][i]) continue;
      // Keeps the first differing byte, from which the message derives mode and row: byte 77328 is
      // 2 x 38592 + 144, so mode 2, row 1.
      if (differ++ == 0) firstAt = i;
    }
    EXPECT_EQ(differ, 0u) << "first in mode " << firstAt / frameBytes << " at frame row "
                          << firstAt % frameBytes / (static_cast<size_t>(W) * 3);
  }
}

// Two pastes and several calls, in a fresh process: one executor line, and none
// for calls that stop before resampling.
TEST(PasteExecutorLineDeathTest, PrintedOncePerProcess) {
  // This style starts the test binary afresh for the child, so earlier pastes in this process
  // cannot have used up the one line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ZO_SKIP_UNDER_EMULATION("the death test runs the test binary again, which the emulator cannot start");
  const auto run = [] {
    // The 3 is what the expected line reports as ksize, although the two pastes are built with 5
    // and 7.
    PasteEnv env(nullptr, "3");
    const std::vector<float> crop(3 * 8 * 8, 0.5f);
    std::vector<uint8_t> frame(12 * 12 * 3, 0);
    Paste a(constantMask(8, 255), 8, {0.5f, 1, 5}), b(constantMask(8, 255), 8, {0.5f, 1, 7});
    const Matrix singular = {1, 2, 3, 2, 4, 5}, outside = similarity(1, 0, 100, 0), M = identityMatrix();
    // The singular matrix and then the box 100 columns to the right must print nothing. The first
    // identity paste prints the line, and the two after it, one on another Paste, stay silent.
    a.composite(crop.data(), 255.0f, singular.data(), frame.data(), 12, 12);
    a.composite(crop.data(), 255.0f, outside.data(), frame.data(), 12, 12);
    a.composite(crop.data(), 255.0f, M.data(), frame.data(), 12, 12);
    b.composite(crop.data(), 255.0f, M.data(), frame.data(), 12, 12);
    a.composite(crop.data(), 255.0f, M.data(), frame.data(), 12, 12);
    // EXPECT_EXIT needs the statement to end the process; returning from it would fail the test.
    std::exit(0);
  };
  // The pattern is anchored at both ends, so a second line or other output on stderr fails the
  // match. The thread count is left open because it depends on the machine.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "^\\[zo-paste\\] executor=cpu \\(side=8, ksize=3, threads=[0-9]+\\) — 1080p frame\n$");
}

}  // namespace
}  // namespace zo::test
