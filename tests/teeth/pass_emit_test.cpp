// The teeth pass's temporal selection, blend head and composition: the one-frame
// hold of push and flush, the donor list and its hysteresis, skipped frames, the
// head and the emitted window, held bit for bit to the scalar restatement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "pass_reference.h"
#include "support/kernel_targets.h"
#include "teeth/zo_pass_internal.h"

namespace {

using zo::tessera::FrameResult;
using zo::tessera::TeethPass;
using zo::test::canvasWithDonor;
using zo::test::mouthMask;
using zo::test::noiseCanvas;
using zo::test::PassInputs;
using zo::test::passInputs;
namespace passref = zo::test::passref;
namespace pass = zo::tessera::pass;

// Drives TeethPass through short frame sequences and compares what comes out with a reference or
// with a second pass stepped by hand. A push finds the new frame's shift and candidates, emits the
// frame held before it with those candidates as look-ahead, and holds the new one; flush emits the
// last frame without look-ahead. Emission also leaves donors in retained, so held, retained and
// retainedFrame link one call to the next, and retention carries over only between consecutive
// frame indices. Results are often preset by sentinel so that a field written by mistake shows.
struct Frame {
  std::vector<uint8_t> canvas, mask;
  std::vector<int> shift;  // empty: derived from the mask
  const int* shiftPtr() const { return shift.empty() ? nullptr : shift.data(); }
};

// A mouth of 255 in its core, 100 in a ring around it and 0 outside.
std::vector<uint8_t> gradedMask(const TeethPass& p, int row, int col) {
  // The ring's 100 is below the 128 from which deriveShift counts a byte, so the shift comes from
  // the core alone, while the ring gives composition a partial mask value to blend with.
  std::vector<uint8_t> m = mouthMask(p, row, col, 6.0, 4.5, 100);
  const std::vector<uint8_t> core = mouthMask(p, row, col, 4.0, 2.5, 255);
  // The larger value wins, so the core lies over the ring.
  for (size_t i = 0; i < m.size(); ++i) m[i] = std::max(m[i], core[i]);
  return m;
}

// Donors 3, 9, 9, 14 and 20 are planted at the shift of the matching mask, each within pad 2. The
// bank therefore needs at least 21 donors; the callers build 24. The last argument seeds the
// noise, different for each frame.
std::vector<Frame> frames(const TeethPass& p) {
  return {{canvasWithDonor(p, 3, 0, 0, 1), gradedMask(p, 0, 0), {}},
          {canvasWithDonor(p, 9, 1, 1, 2), gradedMask(p, 1, 1), {}},
          {canvasWithDonor(p, 9, 1, 2, 3), gradedMask(p, 1, 2), {}},
          {canvasWithDonor(p, 14, -1, 0, 4), gradedMask(p, -1, 0), {}},
          {canvasWithDonor(p, 20, 0, -2, 5), gradedMask(p, 0, -2), {}}};
}

// A 3-byte window and 99 donors fit no emission of these tests, so a change to the result can be
// seen.
FrameResult sentinel() {
  FrameResult r;
  r.window = {1, 2, 3};
  r.reason = "untouched";
  r.donors = 99;
  r.synthMean = r.synthMax = 7.0f;
  return r;
}

// Floats are compared exactly, not within a tolerance, since both results should come from the
// same arithmetic.
void expectSame(const FrameResult& a, const FrameResult& b) {
  EXPECT_EQ(a.window, b.window);
  EXPECT_EQ(a.skipped, b.skipped);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(a.donors, b.donors);
  EXPECT_EQ(a.synthMean, b.synthMean);
  EXPECT_EQ(a.synthMax, b.synthMax);
}

// sentinel leaves skipped at its default, and that is compared too.
void expectUntouched(const FrameResult& r) { expectSame(r, sentinel()); }

TEST(TeethComposition, EmittedWindowsMatchTheDefinitionOnEveryTarget) {
  const PassInputs in = passInputs(24);
  zo::test::forEachTarget([&](int64_t) {
    TeethPass p(in.bank, in.head, in.cfg), shadow(in.bank, in.head, in.cfg);
    const std::vector<Frame> seq = frames(p);
    // One step more than there are frames: step 5 is the flush that releases frame 4.
    for (size_t i = 0; i <= seq.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "push " << i);
      const bool last = i == seq.size();
      // The shadow runs one push ahead: its held frame's candidates are the look-ahead.
      FrameResult ignored;
      if (!last) shadow.push(static_cast<int>(i), seq[i].canvas.data(), seq[i].mask.data(), nullptr, &ignored);
      // A copy, because the push below replaces p.held. The list is taken beforehand as well,
      // since emission overwrites the retention it depends on.
      const TeethPass::Pending held = p.held;
      const bool hadHeld = p.hasHeld;
      const std::vector<int32_t> list = p.temporalList(held, last ? nullptr : &shadow.held.candidates);
      FrameResult out = sentinel();
      const bool emitted = last ? p.flush(&out)
                                : p.push(static_cast<int>(i), seq[i].canvas.data(), seq[i].mask.data(), nullptr, &out);
      // Only the first push has nothing to release, so six steps give five windows.
      ASSERT_EQ(emitted, hadHeld);
      if (!emitted) {
        expectUntouched(out);
        continue;
      }
      // The reference receives the pass's own held frame and donor list, so this checks the blend,
      // the retained donors and the composition; the selection itself is covered by the list cases
      // below.
      const passref::Composed want = passref::compose(in.bank, in.head, in.cfg, held, list);
      EXPECT_FALSE(out.skipped);
      EXPECT_EQ(out.donors, static_cast<int32_t>(list.size()));
      EXPECT_EQ(out.window, want.window);
      EXPECT_EQ(p.retained, want.retained);
      EXPECT_EQ(p.retainedFrame, held.index);
      EXPECT_EQ(out.synthMean, 0.0f);
      EXPECT_EQ(out.synthMax, 0.0f);
      // A mask byte of 0 gives back the frame's own byte.
      for (int r = 0; r < p.H; ++r)
        for (int c = 0; c < p.W; ++c) {
          // 32 is the canvas width: window pixel (0, 0) is canvas pixel 16 * 32 + 8 = 520.
          const size_t at = static_cast<size_t>(p.stamp.window_y0 + r) * 32 + p.stamp.window_x0 + c;
          if (held.mask[at] != 0) continue;
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(out.window[(static_cast<size_t>(r) * p.W + c) * 3 + ch], held.canvas[at * 3 + ch]) << r << "," << c;
        }
    }
    // Frames are counted when they are emitted, so the first push adds nothing and the flush adds
    // one.
    EXPECT_EQ(p.synthFrames, 5);
    EXPECT_EQ(p.synthMeanSum, 0.0);
    EXPECT_EQ(p.synthMaxAll, 0.0);
  });
}

TEST(TeethEmit, PushHoldsEachFrameBackByOneAndFlushReleasesIt) {
  const PassInputs in = passInputs(24);
  // a is the pass under test, twin has emit called on it directly, and ahead only runs one frame
  // further to supply frame 1's candidates.
  TeethPass a(in.bank, in.head, in.cfg), twin(in.bank, in.head, in.cfg), ahead(in.bank, in.head, in.cfg);
  const std::vector<Frame> seq = frames(a);
  FrameResult out = sentinel(), scratch;
  EXPECT_FALSE(a.flush(&out));
  expectUntouched(out);
  EXPECT_FALSE(a.push(0, seq[0].canvas.data(), seq[0].mask.data(), nullptr, &out));
  expectUntouched(out);
  EXPECT_TRUE(a.hasHeld);
  EXPECT_EQ(a.held.index, 0);

  // Frame 0 comes out of the second push with frame 1's candidates as look-ahead.
  twin.push(0, seq[0].canvas.data(), seq[0].mask.data(), nullptr, &scratch);
  ahead.push(0, seq[0].canvas.data(), seq[0].mask.data(), nullptr, &scratch);
  ahead.push(1, seq[1].canvas.data(), seq[1].mask.data(), nullptr, &scratch);
  const std::vector<int32_t>& next = ahead.held.candidates;
  const std::vector<int32_t> list = twin.temporalList(twin.held, &next);
  // Nothing is retained yet, so with a look-ahead of 2 the list begins with the next frame's first
  // two candidates.
  EXPECT_EQ(std::vector<int32_t>(list.begin(), list.begin() + 2), std::vector<int32_t>(next.begin(), next.begin() + 2));
  FrameResult want;
  twin.emit(twin.held, &next, &want);
  ASSERT_TRUE(a.push(1, seq[1].canvas.data(), seq[1].mask.data(), nullptr, &out));
  expectSame(out, want);
  EXPECT_EQ(a.retained, twin.retained);

  // The flush emits frame 1 without look-ahead, retaining frame 0's donors.
  twin.push(1, seq[1].canvas.data(), seq[1].mask.data(), nullptr, &scratch);
  twin.emit(twin.held, nullptr, &want);
  ASSERT_TRUE(a.flush(&out));
  expectSame(out, want);
  EXPECT_FALSE(a.hasHeld);
  // Reset so that the second flush, which finds nothing held, can be seen to leave the result
  // alone.
  out = sentinel();
  EXPECT_FALSE(a.flush(&out));
  expectUntouched(out);
  // The retention outlives the flush: frame 2 continues it.
  EXPECT_EQ(a.retainedFrame, 1);
  a.push(2, seq[2].canvas.data(), seq[2].mask.data(), nullptr, &out);
  // Frame 2 directly follows retainedFrame 1, so the retained donors lead its list.
  EXPECT_EQ(a.temporalList(a.held, nullptr).front(), a.retained.front());
}

TEST(TeethEmit, AFrameWithoutShiftComesOutSkippedAndBreaksTheRetention) {
  const PassInputs in = passInputs(24);
  TeethPass a(in.bank, in.head, in.cfg), twin(in.bank, in.head, in.cfg);
  const std::vector<Frame> seq = frames(a);
  // 3 is one past pad 2. The explicit shift takes precedence over frame 1's mask, which alone
  // would give a valid (1, 1).
  const int pastPad[2] = {3, 0};
  FrameResult out = sentinel(), want;
  a.push(0, seq[0].canvas.data(), seq[0].mask.data(), nullptr, &out);
  // The frame before the bad one has no look-ahead.
  twin.push(0, seq[0].canvas.data(), seq[0].mask.data(), nullptr, &want);
  twin.emit(twin.held, nullptr, &want);
  // The push returns true although its own frame is bad, because the return value concerns frame
  // 0, which is released here.
  ASSERT_TRUE(a.push(1, seq[1].canvas.data(), seq[1].mask.data(), pastPad, &out));
  expectSame(out, want);
  EXPECT_EQ(a.synthFrames, 1);

  out = sentinel();
  // Frame 1's failure surfaces one push late, when that frame is released.
  ASSERT_TRUE(a.push(2, seq[2].canvas.data(), seq[2].mask.data(), nullptr, &out));
  EXPECT_TRUE(out.skipped);
  EXPECT_EQ(out.reason, "shift-out-of-range");
  EXPECT_TRUE(out.window.empty());
  EXPECT_EQ(out.donors, 0);
  // A skip empties the window and sets donors to 0 but leaves the two synth values as the caller
  // had them.
  EXPECT_EQ(out.synthMean, 7.0f);
  EXPECT_EQ(out.synthMax, 7.0f);
  // retainedFrame stays at 0, so frame 2, which looks for frame 1, finds no retention to continue.
  EXPECT_EQ(a.retainedFrame, 0);
  EXPECT_EQ(a.synthFrames, 1);

  // Frame 2 follows a skipped frame: its list starts afresh from its candidates.
  const std::vector<int32_t> own(a.held.candidates.begin(), a.held.candidates.begin() + 3);
  EXPECT_EQ(a.temporalList(a.held, nullptr), own);
  ASSERT_TRUE(a.flush(&out));
  EXPECT_FALSE(out.skipped);
  // out still carried the skipped frame's reason, so a good emission has to clear it.
  EXPECT_TRUE(out.reason.empty());
  EXPECT_EQ(out.window.size(), 16u * 12u * 3u);
  EXPECT_EQ(a.retainedFrame, 2);
  EXPECT_EQ(a.synthFrames, 2);

  // An empty delivered mask skips with "empty-pi".
  const std::vector<uint8_t> empty(32 * 32, 0);
  // The flush above left nothing held, so this push emits nothing and the bad frame waits for the
  // flush that follows.
  a.push(3, seq[3].canvas.data(), empty.data(), nullptr, &out);
  ASSERT_TRUE(a.flush(&out));
  EXPECT_TRUE(out.skipped);
  EXPECT_EQ(out.reason, "empty-pi");
}

TEST(TeethEmit, HysteresisOfKKeepsTheSameDonors) {
  PassInputs in = passInputs(24);
  // With hysteresis equal to K, the three retained donors fill the whole list and leave no room
  // for look-ahead or new candidates.
  in.cfg.hysteresis = 3;
  TeethPass a(in.bank, in.head, in.cfg);
  const std::vector<Frame> seq = frames(a);
  std::vector<int32_t> first;
  FrameResult out;
  for (size_t i = 0; i < seq.size(); ++i) {
    // The first push releases nothing and no flush follows the loop, so frames 0 to 3 are the ones
    // checked.
    if (!a.push(static_cast<int>(i), seq[i].canvas.data(), seq[i].mask.data(), nullptr, &out)) continue;
    EXPECT_EQ(out.donors, 3);
    std::vector<int32_t> kept = a.retained;
    // Sorted because only the set has to stay the same, not the order within retained.
    std::sort(kept.begin(), kept.end());
    if (first.empty()) first = kept;
    EXPECT_EQ(kept, first) << i;
  }
  // Without this the test would also pass if no frame had been emitted.
  EXPECT_FALSE(first.empty());
}

TEST(TeethEmit, TemporalListMergesRetentionLookAheadAndOwnCandidates) {
  struct Case {
    const char* name;
    std::vector<int32_t> candidates, next, retained;
    int retainedFrame, K, lookahead;
    bool merge, hasNext;
    std::vector<int32_t> want;
  };
  // The first look-ahead entries of next lead, own candidates not among them follow, retained
  // donors then go in front and drop out of the rest, and the list is cut at K. For candidates 4,
  // 4, 7, next 7, 1, 3 and retained 9, 4, the merge is 7, 1, 4, 4 and the result 9, 4, 7. A
  // look-ahead of 9 is limited to the two entries next has, and -5 acts as 0.
  const Case cases[] = {
      {"own candidates, repeats kept", {4, 4, 7}, {}, {}, -2, 3, 2, true, false, {4, 4, 7}},
      {"look-ahead first", {4, 4, 7}, {7, 1, 3}, {}, -2, 3, 2, true, true, {7, 1, 4}},
      {"merge off ignores the next frame", {4, 4, 7}, {7, 1, 3}, {}, -2, 3, 2, false, true, {4, 4, 7}},
      {"retention of the frame before", {4, 4, 7}, {7, 1, 3}, {9, 4}, 4, 3, 2, true, true, {9, 4, 7}},
      {"retention tests membership against itself only", {5, 5, 6}, {7, 7, 3}, {9}, 4, 5, 2, true, true, {9, 7, 7, 5, 5}},
      {"retention two frames back is dropped", {4, 4, 7}, {7, 1, 3}, {9, 4}, 3, 3, 2, true, true, {7, 1, 4}},
      {"repeats inside the look-ahead stay", {7, 3, 3}, {7, 7, 2}, {}, -2, 3, 2, true, true, {7, 7, 3}},
      {"look-ahead 0", {4, 4, 7}, {7, 1, 3}, {}, -2, 3, 0, true, true, {4, 4, 7}},
      {"negative look-ahead", {4, 4, 7}, {7, 1, 3}, {}, -2, 3, -5, true, true, {4, 4, 7}},
      {"K above the candidates", {2, 8}, {8, 5}, {}, -2, 6, 9, true, true, {8, 5, 2}},
  };
  const PassInputs in = passInputs(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeethPass p(in.bank, in.head, in.cfg);
    // The list reads cfg when it is called, so settings can change after construction; retained
    // and retainedFrame are planted in place of an earlier emission.
    p.cfg.K = c.K;
    p.cfg.lookahead = c.lookahead;
    p.cfg.temporal_merge = c.merge;
    p.retained = c.retained;
    p.retainedFrame = c.retainedFrame;
    TeethPass::Pending held;
    // Index 5 makes retainedFrame 4 the frame just before and 3 too old.
    held.index = 5;
    held.candidates = c.candidates;
    EXPECT_EQ(p.temporalList(held, c.hasNext ? &c.next : nullptr), c.want);
  }
}

// The fixture's 16 x 12 window keeps the head's row stage in one part; windows of
// 16 rows and more split it over the pool (this suite also runs with 1, 3 and 8
// workers), so a part that shares its row buffer or writes another part's rows
// shows in the bits, and to ThreadSanitizer.
TEST(TeethHeadBits, TheHeadMatchesTheDefinitionOnEveryTarget) {
  struct Window {
    int canvasW, canvasH, w, h;
  };
  for (const Window& win : {Window{32, 32, 16, 12}, Window{32, 48, 16, 24}, Window{48, 48, 32, 40}}) {
    SCOPED_TRACE(testing::Message() << win.w << " x " << win.h);
    zo::test::TeethPlan plan;
    plan.donors = 4;
    // The band grows with the window, and the canvas leaves room for pad 2: the tallest window,
    // moved down by pad, ends at row 4 + 40 + 2 = 46 of 48.
    plan.stamp = {win.canvasW, win.canvasH, 8, 4, win.w, win.h, 2, 4, win.h - 2, 2, win.w - 2, 2};
    const PassInputs in = passInputs(plan);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const size_t hw = static_cast<size_t>(win.w) * win.h;
    for (int n : {1, 2, 4}) {
      SCOPED_TRACE(n);
      std::vector<float> cand(n * 3 * hw), target(3 * hw);
      std::vector<uint8_t> cover(hw);
      for (float& v : cand) v = unit(rng);
      for (float& v : target) v = unit(rng);
      // About a third of the pixels are left out of the cover, so the head meets both kinds.
      for (uint8_t& v : cover) v = rng() % 3 != 0;
      std::vector<float> wantBlend, wantWeights;
      // Computed once per n, outside the target loop, so each target answers to the same bits.
      passref::head(in.head, cand, n, target, cover, win.h, win.w, &wantBlend, &wantWeights);
      zo::test::forEachTarget([&](int64_t) {
        const TeethPass p(in.bank, in.head, in.cfg);
        ASSERT_EQ(p.H, win.h);
        ASSERT_EQ(p.W, win.w);
        std::vector<float> blend, weights;
        // Twice: the second call runs on the buffers the first one left.
        for (int call = 0; call < 2; ++call) {
          p.headForward(cand, n, target, cover, &blend, &weights);
          ASSERT_EQ(blend.size(), wantBlend.size());
          ASSERT_EQ(weights.size(), wantWeights.size());
          // Bytes are compared because float equality would let -0 pass for 0 and would reject
          // identical NaNs.
          EXPECT_EQ(std::memcmp(blend.data(), wantBlend.data(), blend.size() * sizeof(float)), 0);
          EXPECT_EQ(std::memcmp(weights.data(), wantWeights.data(), weights.size() * sizeof(float)), 0);
          // weights holds one more plane after those of the n donors, and here it has to be zero
          // throughout.
          for (size_t k = 0; k < hw; ++k) EXPECT_EQ(weights[n * hw + k], 0.0f);
        }
      });
    }
  }
  const PassInputs in = passInputs(4);
  const size_t hw = 16 * 12;
  const TeethPass p(in.bank, in.head, in.cfg);
  std::vector<float> blend, weights;
  // One float short of 2 * 3 * 192 = 1152.
  EXPECT_THROW(p.headForward(std::vector<float>(2 * 3 * hw - 1), 2, std::vector<float>(3 * hw),
                             std::vector<uint8_t>(hw), &blend, &weights),
               std::invalid_argument);
  // The negative count is refused even though the candidate vector is empty.
  EXPECT_THROW(p.headForward({}, -1, std::vector<float>(3 * hw), std::vector<uint8_t>(hw), &blend, &weights),
               std::invalid_argument);
}

TEST(TeethHeadBits, ANaNHeadBlackensTheMaskedCoverAndNothingElse) {
  PassInputs in = passInputs(24);
  // NaN in this bias spreads into the blend and so marks the output bytes that take anything from
  // it.
  in.head.cand4_b[0] = std::numeric_limits<float>::quiet_NaN();
  TeethPass a(in.bank, in.head, in.cfg);
  const std::vector<Frame> seq = frames(a);
  FrameResult out;
  a.push(0, seq[0].canvas.data(), seq[0].mask.data(), nullptr, &out);
  ASSERT_TRUE(a.flush(&out));
  EXPECT_EQ(out.donors, 3);
  // Retention still keeps two donors, the configured hysteresis, when the head yields NaN.
  EXPECT_EQ(a.retained.size(), 2u);
  // The band is in the cover: NaN there gives byte 0 wherever the mask takes any
  // of the blend; a mask byte of 0 gives back the frame's byte, in the band too.
  int blackened = 0, kept = 0;
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 16; ++c) {
      const size_t at = static_cast<size_t>(16 + r) * 32 + 8 + c;
      const bool band = r >= 4 && r < 10 && c >= 2 && c < 14;
      for (int ch = 0; ch < 3; ++ch) {
        const uint8_t got = out.window[(static_cast<size_t>(r) * 16 + c) * 3 + ch];
        if (seq[0].mask[at] == 0) {
          EXPECT_EQ(got, seq[0].canvas[at * 3 + ch]) << r << "," << c;
          kept += band ? 1 : 0;
        } else if (band) {
          // A ring byte of 100 blackens as fully as the core's 255, because NaN times any share is
          // still NaN and turns into byte 0.
          EXPECT_EQ(got, 0) << r << "," << c;
          ++blackened;
        }
      }
    }
  // Both counts must be positive, or one of the branches above was never tried. The band's corner
  // at canvas row 20, column 10 lies outside the ellipse and supplies kept bytes.
  EXPECT_GT(blackened, 0);
  EXPECT_GT(kept, 0);
}

TEST(TeethPassMath, OrderingAndRounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ascending, with NaN after the numbers and ties in input order: -1 at 5, 1 at 2, the 2s at 0
  // and 3, then the NaNs at 1 and 4. A plain < is no valid sort order once NaN is present.
  EXPECT_EQ(pass::stableArgsort({2.0f, nan, 1.0f, 2.0f, nan, -1.0f}), (std::vector<int32_t>{5, 2, 0, 3, 1, 4}));
  EXPECT_TRUE(pass::stableArgsort({}).empty());

  struct ByteCase {
    float v;
    uint8_t want;
  };
  // 128.5 / 255 and 129.5 / 255 times 255 are exact halves: ties go to even.
  for (const ByteCase& c : {ByteCase{0.5f, 128}, {0.501961f, 128}, {1.7f, 255}, {-0.2f, 0}, {nan, 0}, {0.0f, 0},
                            {-0.0f, 0}, {128.5f / 255.0f, 128}, {129.5f / 255.0f, 130}, {1.0f, 255}}) {
    // 0.5 * 255 = 127.5 is a tie as well and goes to 128. Values out of range stop at 0 or 255,
    // and NaN gives 0.
    EXPECT_EQ(pass::unitToByte(c.v), c.want) << c.v;
    // The reference meets the same table, since the window comparisons are only as good as its
    // rounding.
    EXPECT_EQ(passref::toByte(c.v), c.want) << c.v;
  }
}

}  // namespace
