// The teeth pass's construction, donor placement, index and mouth shift.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "pass_reference.h"
#include "support/fixture.h"
#include "support/kernel_targets.h"

namespace {

using zo::tessera::TeethPass;
using zo::test::errorOf;
using zo::test::mouthMask;
using zo::test::PassInputs;
using zo::test::passInputs;
namespace passref = zo::test::passref;

// Builds teeth passes from small synthetic banks and checks the constructor's refusals and derived
// fields, the donor windows and index, and the shift found from a mouth mask. Tests start from
// passInputs, may change the stamp, bank, head or configuration, and only then construct a
// TeethPass, because construction is where the offsets, band mask and index are made. Windows and
// index are compared with passref, which works them out from the same bank. On the default fixture
// the 16 x 12 window sits at column 8, row 16 of a 32 x 32 canvas, with pad 2.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Errors are compared word for word, and cases with several faults pin the order of the checks.
// With the bank one byte too long, an aperture missing and kshort 0, only the byte count is
// reported.
TEST(TeethPassBuild, RefusesWhatItCannotRunInOrder) {
  struct Case {
    const char* name;
    std::function<void(PassInputs&)> change;
    std::string want;
  };
  // The left-edge case moves the window to column 1 - 2 = -1, and the bottom-edge case ends it at
  // row 19 + 12 + 2 = 33 of 32. The bank's 5760 bytes are 12 donors of 10 x 16 x 3, the 6 x 12
  // band widened by a margin of 2 on each side.
  const Case cases[] = {
      {"incoherent stamp", [](PassInputs& in) { in.bank.stamp.pad = 0; },
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
      {"stamp before bank", [](PassInputs& in) { in.bank.stamp.pad = 0, in.bank.bands.pop_back(); },
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
      {"odd window height", [](PassInputs& in) { in.bank.stamp.window_h = 11; },
       "teeth: mouth window 16x11 cannot be halved by the blend head — both sides must be even and at least 2"},
      {"odd window width", [](PassInputs& in) { in.bank.stamp.window_w = 15; },
       "teeth: mouth window 15x12 cannot be halved by the blend head — both sides must be even and at least 2"},
      {"window within pad of the left edge", [](PassInputs& in) { in.bank.stamp.window_x0 = 1; },
       "teeth: mouth window 16x12 at (1, 16) moved by pad 2 leaves the 32x32 canvas — a shifted query window would "
       "read outside the frame"},
      {"window within pad of the bottom edge", [](PassInputs& in) { in.bank.stamp.window_y0 = 19; },
       "teeth: mouth window 16x12 at (8, 19) moved by pad 2 leaves the 32x32 canvas — a shifted query window would "
       "read outside the frame"},
      {"no donors", [](PassInputs& in) { in.bank.n_donors = 0, in.bank.bands.clear(), in.bank.cent.clear(), in.bank.aperture.clear(); },
       "teeth: the bank holds n_donors=0 — a pass needs at least one donor to select"},
      {"negative donors", [](PassInputs& in) { in.bank.n_donors = -1; },
       "teeth: the bank holds n_donors=-1 — a pass needs at least one donor to select"},
      {"bank one byte short", [](PassInputs& in) { in.bank.bands.pop_back(); },
       "teeth: reference track is 5759 bytes, the stamp requires 5760 (n * stored_h * stored_w * 3) — a decoder that "
       "delivered a different pixel format would land here"},
      {"bank before arrays and configuration",
       [](PassInputs& in) { in.bank.bands.push_back(0), in.bank.aperture.pop_back(), in.cfg.kshort = 0; },
       "teeth: reference track is 5761 bytes, the stamp requires 5760 (n * stored_h * stored_w * 3) — a decoder that "
       "delivered a different pixel format would land here"},
      {"apertures short", [](PassInputs& in) { in.bank.aperture.pop_back(); }, "teeth: bank sidecar arrays disagree with n_donors"},
      {"centres long", [](PassInputs& in) { in.bank.cent.push_back(1.0); }, "teeth: bank sidecar arrays disagree with n_donors"},
      {"kshort 0", [](PassInputs& in) { in.cfg.kshort = 0; },
       "teeth: serve configuration kshort=0 — the exact ranking needs a shortlist of at least 1"},
      {"K 0", [](PassInputs& in) { in.cfg.K = 0; }, "teeth: serve configuration K=0 — a frame needs at least 1 donor"},
      {"K past the donor cap", [](PassInputs& in) { in.cfg.K = 1025; },
       "teeth: serve configuration K=1025 asks for more donors per frame than a bank may hold (1024)"},
      {"head of another shape", [](PassInputs& in) { in.head.cand2_b.pop_back(); },
       "teeth: head weights cand.2.bias hold 15 values, 16 expected — not the BlendHead(16) candidate branch"},
      {"NaN centre", [](PassInputs& in) { in.bank.cent[7] = kNaN; },
       "teeth: donor 3 mouth centre y=nan is no finite offset from c_canon y=22"},
      {"infinite canonical centre", [](PassInputs& in) { in.bank.c_canon[0] = kInf; },
       "teeth: donor 0 mouth centre x=14.5 is no finite offset from c_canon x=inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh inputs for each case, since change edits them in place and a leftover fault could hide
    // the next one.
    PassInputs in = passInputs();
    c.change(in);
    EXPECT_EQ(errorOf([&] { TeethPass pass(in.bank, in.head, in.cfg); }), c.want);
  }
}

TEST(TeethPassBuild, TheSmallestHeadWindowAndACandidateOnlyHeadBuild) {
  PassInputs in = passInputs(2);
  // Set before teethHeadPt, which writes the head file from the plan.
  in.plan.fullHead = false;
  const std::string pt = zo::test::teethHeadPt(in.plan);
  in.head = zo::tessera::loadHeadPt(std::vector<uint8_t>(pt.begin(), pt.end()));
  // A 2 x 2 window with a one-pixel band: the index pools to nothing, the head to 1 x 1.
  in.plan.stamp = {32, 32, 8, 16, 2, 2, 2, 0, 1, 0, 1, 0};
  // The bank is rebuilt because the pass takes its geometry from in.bank.stamp, which still holds
  // the old window.
  in.bank = zo::test::teethBankData(in.plan);
  const TeethPass pass(in.bank, in.head, in.cfg);
  // 2 / 4 is 0 in whole numbers, so the index has no rows; the fixture's 12 rows give 3.
  EXPECT_EQ(pass.Hq, 0);
  EXPECT_TRUE(pass.index.empty());
  EXPECT_EQ(pass.bandMask, (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST(TeethPassBuild, OffsetsRoundHalfToEvenAndSaturate) {
  PassInputs in = passInputs(7);
  const double cx = in.bank.c_canon[0], cy = in.bank.c_canon[1];
  const double dx[7] = {0.0, 2.5, 3.5, -2.5, 0.5, 1e300, -1e12};
  const double dy[7] = {0.0, -0.5, 1.5, 2.5, -3.5, -1e300, 0.0};
  // cent holds x, y pairs: entry 2d sets donor d's column offset and entry 2d + 1 its row offset.
  for (int d = 0; d < 7; ++d) in.bank.cent[2 * d] = cx + dx[d], in.bank.cent[2 * d + 1] = cy + dy[d];
  const TeethPass pass(in.bank, in.head, in.cfg);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2 and 0.5 gives 0.
  // Offsets beyond int32, such as 1e300 and -1e12, stop at its ends, since converting them
  // directly would be undefined.
  EXPECT_EQ(pass.colOff, (std::vector<int32_t>{0, 2, 4, -2, 0, kMax, kMin}));
  EXPECT_EQ(pass.rowOff, (std::vector<int32_t>{0, 0, 2, 2, -4, kMin, 0}));
  EXPECT_EQ(pass.nDonors, 7);
  // -2 and not -1: retention counts only when it stems from the frame just before, and for frame 0
  // that would be -1.
  EXPECT_EQ(pass.retainedFrame, -2);
  EXPECT_FALSE(pass.hasHeld);
  EXPECT_FALSE(pass.prevMaskSet);
  // A donor moved past pad moves by pad only, both ways, at any frame shift.
  for (int d = 0; d < 7; ++d)
    for (const auto& [dr, dc] : {std::pair{0, 0}, std::pair{2, -2}, std::pair{-1, 1}}) {
      SCOPED_TRACE(testing::Message() << "donor " << d << " shift " << dr << "," << dc);
      // Donor 5 has a column offset of INT32_MAX, so adding a shift of 1 in int32 would overflow;
      // its window must still equal the reference.
      EXPECT_EQ(pass.gatherWindowsU8({d}, dr, dc), passref::window(in.bank, d, dr, dc));
    }
}

TEST(TeethPassBuild, BandMaskMarksTheBandOnly) {
  const PassInputs in = passInputs(1);
  const TeethPass pass(in.bank, in.head, in.cfg);
  // A wrong size ends the test here, before the loops index 192 entries.
  ASSERT_EQ(pass.bandMask.size(), 16u * 12u);
  // The band is half-open, rows 4 to 9 and columns 2 to 13, and the mask is stored row by row with
  // 16 entries to a row.
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 16; ++c) EXPECT_EQ(pass.bandMask[r * 16 + c], (r >= 4 && r < 10 && c >= 2 && c < 14) ? 1 : 0);
  EXPECT_EQ(pass.H, 12);
  EXPECT_EQ(pass.W, 16);
  EXPECT_EQ(pass.Hq, 3);
  EXPECT_EQ(pass.Wq, 4);
}

TEST(TeethPassWindows, WithoutMarginAnOffsetDonorLeavesBlackColumns) {
  PassInputs in = passInputs(2);
  in.plan.stamp[11] = 0;  // shift_margin 0: the stored patch is the band alone
  in.bank = zo::test::teethBankData(in.plan);
  // Set after teethBankData, which would otherwise replace the centres.
  in.bank.cent[0] = in.bank.c_canon[0] + 1.0;  // donor 0 one pixel right of canonical
  in.bank.cent[1] = in.bank.c_canon[1];
  const TeethPass pass(in.bank, in.head, in.cfg);
  const std::vector<uint8_t> w = pass.gatherWindowsU8({0}, 0, 0);
  EXPECT_EQ(w, passref::window(in.bank, 0, 0, 0));
  // Band rows 4..9: column 13 (stored column 12 = past the patch) is black, column 2 is not.
  for (int r = 4; r < 10; ++r) {
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(w[(r * 16 + 13) * 3 + ch], 0) << r;
    // The channels are summed, as ints, because a single channel of a pixel that is not black may
    // still be 0.
    EXPECT_NE(w[(r * 16 + 2) * 3] + w[(r * 16 + 2) * 3 + 1] + w[(r * 16 + 2) * 3 + 2], 0) << r;
  }
}

TEST(TeethPassWindows, CanonicalWindowsAndIndexMatchTheDefinitionOnEveryTarget) {
  const PassInputs in = passInputs(9);
  // The expected index is computed once, outside the loop, so each target is held to the same
  // values.
  const passref::Retrieval ref(in.bank, in.cfg);
  const size_t plane = 16 * 12;
  zo::test::forEachTarget([&](int64_t) {
    // Built inside the loop because construction computes the index, which is thereby tested on
    // the current target.
    const TeethPass pass(in.bank, in.head, in.cfg);
    EXPECT_EQ(pass.index, ref.index);
    for (int d = 0; d < 9; ++d) {
      const std::vector<uint8_t> bytes = passref::window(in.bank, d, 0, 0);
      zo::test::ExactBuffer<uint16_t> full(3 * plane), rows(3 * plane);
      pass.canonicalWindowF16(d, full.data());
      // The bytes are interleaved while the output has one plane per channel: pixel k of channel
      // ch goes from k * 3 + ch to ch * 192 + k.
      for (size_t k = 0; k < plane; ++k)
        for (size_t ch = 0; ch < 3; ++ch)
          ASSERT_EQ(full[ch * plane + k], zo::half::fromFloat(bytes[k * 3 + ch] / 255.0f)) << d << " " << k;
      // 0xABCD has the sign bit set, so no half made from byte / 255 can equal it and a write
      // outside the requested rows shows.
      std::fill(rows.begin(), rows.end(), uint16_t{0xABCD});
      // Asks for rows 3 to 6, the end being exclusive. They land at their full-window positions,
      // not packed at the start of the buffer.
      pass.canonicalWindowF16Rows(d, rows.data(), 3, 7);
      for (size_t ch = 0; ch < 3; ++ch)
        for (size_t k = 0; k < plane; ++k) {
          const size_t r = k / 16;
          ASSERT_EQ(rows[ch * plane + k], r >= 3 && r < 7 ? full[ch * plane + k] : uint16_t{0xABCD}) << d << " " << k;
        }
    }
  });
}

TEST(TeethPassWindows, DonorIndicesOutsideTheBankAreRefused) {
  const PassInputs in = passInputs(3);
  const TeethPass pass(in.bank, in.head, in.cfg);
  std::vector<uint16_t> out(3 * 16 * 12);
  // Index 3 is the first one past a bank of 3, and the valid 0 before it must not hide it.
  EXPECT_THROW(pass.gatherWindowsU8({0, 3}, 0, 0), std::out_of_range);
  EXPECT_THROW(pass.canonicalWindowF16(-1, out.data()), std::out_of_range);
  EXPECT_THROW(pass.canonicalWindowF16Rows(3, out.data(), 0, 12), std::out_of_range);
}

// An explicit shift is used as given and refused if it is past pad, without falling back on the
// mask. A derived one is the centroid of the mask bytes of at least 128, less the canonical
// centre, rounded to whole pixels and held to the same limit.
TEST(TeethPassShift, ExplicitAndDerivedShifts) {
  const PassInputs in = passInputs(1);
  const TeethPass pass(in.bank, in.head, in.cfg);
  std::vector<uint8_t> none(32 * 32, 0), dim(32 * 32, 127);
  // Two pixels a row apart: the centroid falls on a half row, rounded to even.
  const auto pair = [](int y0, int x) {
    std::vector<uint8_t> m(32 * 32, 0);
    m[y0 * 32 + x] = m[(y0 + 1) * 32 + x] = 200;
    return m;
  };
  // The same pixels at 128 among bytes of 127, and at the last byte of an 8-byte word.
  const auto dimPair = [](int y0, int x) {
    std::vector<uint8_t> m(32 * 32, 127);
    // Row 23, column 15 is byte 23 * 32 + 15 = 751, and 751 mod 8 is 7, the last place in its
    // word; row 22, column 16 is byte 720, the first place.
    m[y0 * 32 + x] = m[(y0 + 1) * 32 + x] = 128;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> mask;
    std::vector<int> shift;  // empty: derive
    bool ok;
    int row, col;
    std::string reason;
  };
  // Its absolute value does not fit an int, so a range check made with abs would go wrong on it.
  constexpr int kIntMin = std::numeric_limits<int>::min();
  // The canonical centre is row 22, column 16. Pixels in rows 22 and 23 average 22.5, an offset of
  // 0.5 that rounds to 0; rows 23 and 24 give 1.5, which rounds to 2. If the bytes of 127 counted,
  // the centroid would be drawn to about row 15.5, far past pad.
  const Case cases[] = {
      {"explicit at pad", none, {2, -2}, true, 2, -2, "old"},
      {"explicit past pad", none, {3, 0}, false, 9, 9, "shift-out-of-range"},
      {"explicit most negative", none, {kIntMin, 0}, false, 9, 9, "shift-out-of-range"},
      {"empty mask", none, {}, false, 9, 9, "empty-pi"},
      {"bytes of 127 do not count", dim, {}, false, 9, 9, "empty-pi"},
      {"ellipse off centre", mouthMask(pass, 1, -1), {}, true, 1, -1, "old"},
      {"ellipse at pad", mouthMask(pass, -2, 2), {}, true, -2, 2, "old"},
      {"ellipse past pad", mouthMask(pass, 3, 0), {}, false, 9, 9, "shift-out-of-range"},
      {"half row rounds down to even", pair(22, 16), {}, true, 0, 0, "old"},
      {"half row rounds up to even", pair(23, 17), {}, true, 2, 1, "old"},
      {"bytes of 128 among 127s count", dimPair(22, 16), {}, true, 0, 0, "old"},
      {"at the end of a word", dimPair(23, 15), {}, true, 2, -1, "old"},
      {"explicit wins over the mask", mouthMask(pass, 1, 1), {0, 0}, true, 0, 0, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Presets that show what was written: a success leaves reason at "old", and a refusal leaves
    // row and col at 9.
    int row = 9, col = 9;
    std::string reason = "old";
    // An empty shift becomes a null pointer, which selects derivation from the mask.
    EXPECT_EQ(pass.deriveShift(c.mask.data(), c.shift.empty() ? nullptr : c.shift.data(), &row, &col, &reason), c.ok);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(col, c.col);
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
