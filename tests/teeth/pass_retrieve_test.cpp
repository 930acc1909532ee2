// Retrieval: the query and its weights, the pooled and exact distances and the
// selection, held bit for bit to the scalar restatement on every target (and, run
// again under other worker counts by CTest, on every thread count).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "pass_reference.h"
#include "support/kernel_targets.h"

namespace {

using zo::tessera::TeethPass;
using zo::test::canvasWithDonor;
using zo::test::mouthMask;
using zo::test::noiseCanvas;
using zo::test::PassInputs;
using zo::test::passInputs;
namespace passref = zo::test::passref;

// Compares bytes, not values: 0 and -0 differ, and a NaN equals one with the same bits, neither of
// which == on float vectors would give. The sizes are compared first, so memcmp stays within both.
template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

struct RetrieveFrame {
  std::vector<uint8_t> canvas, mask;
};

// A sequence whose query masks carry each other's decayed traces: donor 5's mouth
// at (1, -1), donor 8's at the centre, then a noise frame whose mouth holds too
// few teeth pixels (the mask fallback), and donor 2's at (-2, 2).
std::vector<RetrieveFrame> sequence(const TeethPass& pass) {
  return {{canvasWithDonor(pass, 5, 1, -1, 1), mouthMask(pass, 1, -1)},
          {canvasWithDonor(pass, 8, 0, 0, 2), mouthMask(pass, 0, 0, 6.0, 4.0)},
          {noiseCanvas(pass.stamp, 3), mouthMask(pass, 0, 1, 2.0, 1.5)},
          {canvasWithDonor(pass, 2, -2, 2, 4), mouthMask(pass, -2, 2, 4.0, 3.0, 180)}};
}

// Holds the 256 x 256 table to the formula and to symmetry in its two bytes. t[255] is the pair
// (0, 255), hence 1; t[1] is the pair (0, 1), whose difference from zero is already a binary16
// value, so the last rounding changes nothing.
TEST(TeethRetrievalTable, DifferencesOfRoundedHalfValues) {
  const float* t = TeethPass::dTable();
  ASSERT_EQ(t, TeethPass::dTable());
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(t[a * 256 + b], passref::Retrieval::table(static_cast<uint8_t>(a), static_cast<uint8_t>(b))) << a << " " << b;
      ASSERT_EQ(t[a * 256 + b], t[b * 256 + a]);
    }
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[255], 1.0f);
  EXPECT_EQ(t[1], zo::half::toFloat(zo::half::fromFloat(1.0f / 255.0f)));
}

// Three objects take the same frames: steps runs the stages one at a time, whole runs them in a
// single call and ref restates them. Each remembers its last query mask, so a frame must pass
// through all three exactly once and in order. Building them anew inside the lambda starts each
// target with an empty memory.
TEST(TeethRetrievalBits, EveryStepMatchesTheDefinitionOnEveryTarget) {
  const PassInputs in = passInputs(40);
  zo::test::forEachTarget([&](int64_t) {
    TeethPass steps(in.bank, in.head, in.cfg), whole(in.bank, in.head, in.cfg);
    passref::Retrieval ref(in.bank, in.cfg);
    int frameNo = 0;
    for (const RetrieveFrame& f : sequence(steps)) {
      SCOPED_TRACE(testing::Message() << "frame " << frameNo++);
      int row = 0, col = 0;
      std::string reason;
      ASSERT_TRUE(steps.deriveShift(f.mask.data(), nullptr, &row, &col, &reason));
      const passref::Query q = ref.prepare(f.canvas.data(), f.mask.data(), row, col);
      TeethPass::RetrieveWork w;
      steps.retrievePrepare(f.canvas.data(), f.mask.data(), row, col, &w);
      EXPECT_TRUE(sameBits(w.queryMask, q.mask));
      EXPECT_TRUE(sameBits(steps.prevMask, q.mask));
      EXPECT_TRUE(sameBits(w.pooledQuery, q.pooledQuery));
      EXPECT_TRUE(sameBits(w.pooledW, q.pooledW));
      EXPECT_TRUE(zo::test::sameBits(w.maskSum, q.maskSum));
      EXPECT_TRUE(zo::test::sameBits(w.pooledWSum, q.pooledWSum));
      EXPECT_EQ(w.spanR0, q.spanR0);
      EXPECT_EQ(w.spanR1, q.spanR1);
      EXPECT_EQ(w.row0, q.row0);
      EXPECT_EQ(w.col0, q.col0);
      const std::vector<float> coarse = steps.coarseDistances(w), refCoarse = ref.coarse(q);
      EXPECT_TRUE(sameBits(coarse, refCoarse));
      const std::vector<float> exact = steps.exactDistances(coarse, f.canvas.data(), w);
      EXPECT_TRUE(sameBits(exact, ref.exact(q, refCoarse, f.canvas.data())));
      // The restated selection gets the pass's own exact distances, which the check above has just
      // compared, and its answer then serves both the stepwise and the single call.
      const std::vector<int32_t> want = ref.select(refCoarse, exact);
      EXPECT_EQ(steps.retrieveSelect(coarse, exact), want);
      EXPECT_EQ(whole.retrieve(f.canvas.data(), f.mask.data(), row, col), want);
      EXPECT_TRUE(sameBits(whole.prevMask, q.mask));
    }
  });
}

TEST(TeethRetrievalBits, AFrameMadeOfADonorRetrievesItFirst) {
  const PassInputs in = passInputs(40);
  TeethPass pass(in.bank, in.head, in.cfg);
  for (int donor : {0, 17, 39}) {
    SCOPED_TRACE(donor);
    const std::vector<uint8_t> canvas = canvasWithDonor(pass, donor, -1, 2, 11);
    const std::vector<uint8_t> mask = mouthMask(pass, -1, 2);
    // A fresh pass has no previous mask, so these distances depend on this frame alone, while pass
    // carries the trace of the donors already tried.
    TeethPass fresh(in.bank, in.head, in.cfg);
    TeethPass::RetrieveWork w;
    fresh.retrievePrepare(canvas.data(), mask.data(), -1, 2, &w);
    const std::vector<float> coarse = fresh.coarseDistances(w);
    // The index holds binary16 windows, the query float ones: nearly, not exactly, 0.
    EXPECT_EQ(*std::min_element(coarse.begin(), coarse.end()), coarse[static_cast<size_t>(donor)]);
    EXPECT_LT(coarse[static_cast<size_t>(donor)], 1e-4f);
    // Equal bytes differ by 0 in the table, so the exact distance is 0 and not merely small.
    // Donors outside the shortlist read 0 as well; the coarse checks above put this donor at the
    // front, so its 0 is a measured one.
    EXPECT_EQ(fresh.exactDistances(coarse, canvas.data(), w)[static_cast<size_t>(donor)], 0.0f);
    const std::vector<int32_t> got = pass.retrieve(canvas.data(), mask.data(), -1, 2);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], donor);
  }
  const std::vector<uint8_t> canvas = noiseCanvas(pass.stamp, 1), mask = mouthMask(pass, 0, 0);
  // Shifts of 3 rows or -3 columns must be refused, while the frames above use up to 2 either way.
  EXPECT_THROW(pass.retrieve(canvas.data(), mask.data(), 3, 0), std::out_of_range);
  EXPECT_THROW(pass.retrieve(canvas.data(), mask.data(), 0, -3), std::out_of_range);
  const std::vector<float> weights(16 * 12);
  // Donor numbers run from 0 to 39 here, so 40 is the first one out of range.
  EXPECT_THROW(pass.exactTermFromBand(40, canvas.data(), 16, 8, 32, weights.data(), 0, 12), std::out_of_range);
}

// With no mouth at all the teeth map and its fallback are both empty, so the two sums sit at their
// floors and the row span covers the 12 window rows. The distances are then 0 and ties decide the
// selection.
TEST(TeethRetrievalQuery, AnEmptyMaskWalksTheDonorsInOrder) {
  const PassInputs in = passInputs(12);
  TeethPass pass(in.bank, in.head, in.cfg);
  const std::vector<uint8_t> canvas = noiseCanvas(pass.stamp, 5), mask(32 * 32, 0);
  TeethPass::RetrieveWork w;
  pass.retrievePrepare(canvas.data(), mask.data(), 0, 0, &w);
  EXPECT_EQ(w.maskSum, 1.0f);
  EXPECT_EQ(w.pooledWSum, 0.0001f);
  EXPECT_EQ(w.spanR0, 0);
  EXPECT_EQ(w.spanR1, 12);
  const std::vector<float> coarse = pass.coarseDistances(w);
  const std::vector<float> exact = pass.exactDistances(coarse, canvas.data(), w);
  EXPECT_EQ(coarse, std::vector<float>(12, 0.0f));
  EXPECT_EQ(exact, std::vector<float>(12, 0.0f));
  // Apertures 10 + d: from donor 0 a tolerance of 3.5 admits donors 0 to 3; K = 3.
  EXPECT_EQ(pass.retrieveSelect(coarse, exact), (std::vector<int32_t>{0, 1, 2}));
}

// A window whose mask covers 80 pixels: 40 of colour `a` and 40 of a dark colour
// that is never teeth. Returns the query mask's pixel count.
float queryPixels(const PassInputs& in, const std::array<uint8_t, 3>& a, int teethPixels, uint8_t maskByte) {
  // A new pass per call has no previous mask, so the query mask holds just 0s and 1s and its sum
  // is a pixel count.
  TeethPass pass(in.bank, in.head, in.cfg);
  std::vector<uint8_t> canvas(32 * 32 * 3, 20), mask(32 * 32, 0);
  int painted = 0;
  // Five rows of 16 give the 80 pixels, and painted counts them in row order, so the first 40 end
  // halfway along row 20. Of those, the ones past teethPixels keep the dark background of 20.
  for (int y = 18; y < 23; ++y)
    for (int x = 8; x < 24; ++x) {
      const size_t p = static_cast<size_t>(y) * 32 + x;
      const bool first = painted < 40;
      mask[p] = first ? maskByte : 255;
      if (first && painted < teethPixels)
        for (int ch = 0; ch < 3; ++ch) canvas[p * 3 + ch] = a[ch];
      ++painted;
    }
  TeethPass::RetrieveWork w;
  pass.retrievePrepare(canvas.data(), mask.data(), 0, 0, &w);
  float sum = 0.0f;
  for (float v : w.queryMask) sum += v;
  return sum;
}

TEST(TeethRetrievalQuery, TeethMapRulesAndTheFallback) {
  const PassInputs in = passInputs(3);
  struct Case {
    const char* name;
    std::array<uint8_t, 3> colour;
    int teethPixels;
    uint8_t maskByte;
    float want;
  };
  // A want of 80 means the fallback took the whole mouth: 31 teeth are one short of 32, so the
  // mask grows to 80. Some cases sit on both sides of a limit, such as green-red differences of 24
  // and 25.
  const Case cases[] = {
      {"bright grey teeth", {200, 200, 200}, 40, 255, 40.0f},
      {"exactly 32 teeth pixels keep the teeth map", {200, 200, 200}, 32, 255, 32.0f},
      {"31 fall back to the whole mouth", {200, 200, 200}, 31, 255, 80.0f},
      {"green minus red of 24 is teeth", {200, 224, 200}, 40, 255, 40.0f},
      {"green minus red of 25 is not", {200, 225, 200}, 40, 255, 80.0f},
      {"red minus green counts the same", {224, 200, 200}, 40, 255, 40.0f},
      {"too dark", {90, 90, 90}, 40, 255, 80.0f},
      {"mask byte 128 is mouth", {200, 200, 200}, 40, 128, 40.0f},
      // 127 is outside the mouth: no teeth, and the fallback keeps the other 40.
      {"mask byte 127 is not", {200, 200, 200}, 40, 127, 40.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryPixels(in, c.colour, c.teethPixels, c.maskByte), c.want);
  }
}

// The later frames have empty masks, so what remains is the trace: a weight of 1 becomes 0.6 and
// then about 0.36. The calls must run in this order on one pass, and the masks are copied out
// because the next call refills w.
TEST(TeethRetrievalQuery, TheQueryMaskKeepsADecayedTraceOfTheLastOne) {
  const PassInputs in = passInputs(3);
  TeethPass pass(in.bank, in.head, in.cfg);
  const std::vector<uint8_t> canvas = noiseCanvas(pass.stamp, 9);
  TeethPass::RetrieveWork w;
  pass.retrievePrepare(canvas.data(), mouthMask(pass, 0, -2, 3.0, 2.0).data(), 0, 0, &w);
  const std::vector<float> first = w.queryMask;
  pass.retrievePrepare(canvas.data(), std::vector<uint8_t>(32 * 32, 0).data(), 0, 0, &w);
  const std::vector<float> second = w.queryMask;
  pass.retrievePrepare(canvas.data(), std::vector<uint8_t>(32 * 32, 0).data(), 0, 0, &w);
  for (size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(second[k], first[k] * 0.6f) << k;
    EXPECT_EQ(w.queryMask[k], second[k] * 0.6f) << k;
  }
  EXPECT_GT(w.spanR0, 0);  // the trace alone sets the row span
  EXPECT_LT(w.spanR1, 12);
}

TEST(TeethRetrievalSelect, OrdersTiesAndApertures) {
  struct Case {
    const char* name;
    int kshort, cut, K;
    std::vector<double> aperture;
    std::vector<float> coarse, exact;
    std::vector<int32_t> want;
  };
  // Equal apertures take the aperture filter out of play, leaving order, cut and K to decide.
  const std::vector<double> close = {10, 10, 10, 10, 10, 10};
  // The tolerance is 0.35 of the best aperture. In the relative case donor 1 is best at 20, so the
  // limit is 7: donor 2 at 26 is admitted, while 50, 10.5, 10 and 12 are too far. With a best
  // aperture of 0 the limit is 0.35 x 1e-6, which admits 1e-7 and refuses 5e-6.
  const Case cases[] = {
      {"all ties keep donor order", 8, 6, 3, close, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 1, 2}},
      {"equal exact keeps coarse order", 3, 6, 3, close, {5, 4, 3, 2, 1, 0}, {0, 0, 0, 0.1f, 0.1f, 0.2f}, {4, 3, 5}},
      {"shortlist beyond the bank", 50, 50, 6, close, {5, 4, 3, 2, 1, 0}, {6, 5, 4, 3, 2, 1}, {5, 4, 3, 2, 1, 0}},
      {"one compatible donor, three times", 6, 6, 3, {10, 20, 30, 10.5, 50, 60}, {0, 1, 2, 3, 4, 5},
       {0.5f, 0.1f, 0.4f, 0.3f, 0.2f, 0.6f}, {1, 1, 1}},
      {"tolerance is relative to the best", 6, 6, 3, {10, 20, 26, 10.5, 50, 12}, {0, 1, 2, 3, 4, 5},
       {0.5f, 0.1f, 0.4f, 0.3f, 0.2f, 0.6f}, {1, 2}},
      {"cut 0 repeats the best", 6, 0, 3, close, {0, 1, 2, 3, 4, 5}, {0.3f, 0.2f, 0.1f, 0.4f, 0.5f, 0.6f}, {2, 2, 2}},
      {"cut stops the walk", 6, 2, 3, close, {0, 1, 2, 3, 4, 5}, {0.3f, 0.2f, 0.1f, 0.4f, 0.5f, 0.6f}, {2, 1, 1}},
      {"K 1", 6, 6, 1, close, {0, 1, 2, 3, 4, 5}, {0.3f, 0.2f, 0.1f, 0.4f, 0.5f, 0.6f}, {2}},
      {"a zero best aperture allows 1e-6", 6, 6, 3, {0, 1e-7, 5e-6, 0, 1, 1}, {0, 1, 2, 3, 4, 5}, {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
       {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in = passInputs(6);
    in.bank.aperture = c.aperture;
    in.cfg.kshort = c.kshort;
    in.cfg.cut = c.cut;
    in.cfg.K = c.K;
    const TeethPass pass(in.bank, in.head, in.cfg);
    // A case may stop at its last distinct pick; repeating that one up to K turns {1, 2} into {1,
    // 2, 2}.
    std::vector<int32_t> want = c.want;
    while (static_cast<int>(want.size()) < c.K) want.push_back(want.back());
    EXPECT_EQ(pass.retrieveSelect(c.coarse, c.exact), want);
    // The restatement faces the same handwritten answers, so in these cases agreement between it
    // and the pass is not the sole evidence.
    EXPECT_EQ(passref::Retrieval(in.bank, in.cfg).select(c.coarse, c.exact), want);
  }
  const PassInputs in = passInputs(6);
  const TeethPass pass(in.bank, in.head, in.cfg);
  EXPECT_THROW(pass.retrieveSelect(std::vector<float>(5), std::vector<float>(6)), std::invalid_argument);
}

}  // namespace
