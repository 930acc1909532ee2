// The stream borrow: crops to the pass's byte canvas, masks and shifts from the
// keypoints, the pass's results one push late, and windows written back as the
// change the pass made to each byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mouth/zo_lip_contour.h"
#include "mouth/zo_zizidav_pi.h"
#include "pass_fixture.h"
#include "pass_reference.h"
#include "support/bundle_director.h"
#include "support/fixture.h"
#include "teeth/zo_pass_internal.h"
#include "zo/zo_zizidav_stream.hpp"

namespace {

using zo::tessera::FrameResult;
using zo::tessera::GeometryStamp;
using zo::tessera::LipContour;
using zo::tessera::StreamBorrow;
using zo::tessera::UnifiedPi;
using zo::test::errorOf;
using zo::test::PassInputs;
using zo::test::StderrCapture;
using Bytes = std::vector<uint8_t>;
using Floats = std::vector<float>;
using Keypoints = std::array<float, 63>;

// The pass fixture's bank composes on a 32 x 32 canvas, so crops of this side match its stamp. A
// planar crop is then 3 * 1024 floats and an RGBA crop 4 * 1024 bytes.
constexpr int kSide = 32;
constexpr size_t kPixels = static_cast<size_t>(kSide) * kSide;
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Wraps the plan's unified section in a minimal manifest. The first stamp entry, the canvas width,
// is passed as the side, so the result describes a square canvas even when the plan's second entry
// differs.
UnifiedPi unifiedPi(const zo::test::TeethPlan& t) {
  return UnifiedPi::fromManifestJson("{\"unified\":" + zo::test::teethUnifiedJson(t) + "}", t.stamp[0]);
}

// A borrow over the pass fixture's bank (12 donors); the lip template's text or
// none. Its construction notice is kept out of the test's output.
std::unique_ptr<StreamBorrow> makeBorrow(const PassInputs& in, const std::string& lipTemplate = "") {
  // The return value is built before this local is destroyed, so the capture is still active while
  // the constructor prints its notice.
  StderrCapture quiet;
  return std::make_unique<StreamBorrow>(in.bank, in.head, in.cfg, unifiedPi(in.plan), lipTemplate);
}

// A planar crop of seeded noise on the 0..1 scale.
Floats noiseCrop(uint32_t seed) {
  // A fixed seed makes a crop repeatable within a run. The tests derive their expectations from
  // the crop itself, so they don't depend on which values the standard library's distribution
  // yields.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Floats crop(3 * kPixels);
  for (float& v : crop) v = u(rng);
  return crop;
}

// The planar crop of an interleaved byte canvas, each value byte / 255.
Floats cropOfCanvas(const Bytes& canvas) {
  Floats crop(3 * kPixels);
  // Channel c of pixel p moves from 3 * p + c to c * 1024 + p. Byte 128 becomes 128 / 255, which
  // the borrow must round back to 128; the comparison with the original canvas below relies on
  // this.
  for (size_t p = 0; p < kPixels; ++p)
    for (size_t c = 0; c < 3; ++c) crop[c * kPixels + p] = static_cast<float>(canvas[3 * p + c]) / 255.0f;
  return crop;
}

// Push and flush fill a caller's result in place. Starting from an empty one keeps values left by
// an earlier frame from satisfying a comparison.
FrameResult fresh() { return FrameResult{}; }

TEST(TeethStreamBorrow, RefusesWhatItCannotComposeOn) {
  // The variants below are copies with one thing changed, so each refusal has a single cause. The
  // wide variant only supplies a 64-sided pi and its bank is never rebuilt.
  PassInputs square = zo::test::passInputs();
  PassInputs tall = square;
  tall.plan.stamp[1] = 30;  // 32 x 30; the window still keeps pad rows inside
  tall.bank = zo::test::teethBankData(tall.plan);
  PassInputs wide = square;
  wide.plan.stamp[0] = wide.plan.stamp[1] = 64;
  const UnifiedPi pi32 = unifiedPi(square.plan), pi64 = unifiedPi(wide.plan);
  PassInputs shortBank = square;
  // One entry is dropped from the end, so the track is 5759 bytes where the stamp requires 5760.
  shortBank.bank.bands.pop_back();
  StderrCapture quiet;
  // The pi's side of 32 agrees with this bank's width, so the height of 30 is what must be
  // refused.
  EXPECT_EQ(errorOf([&] { StreamBorrow(tall.bank, tall.head, tall.cfg, pi32, ""); }),
            "teeth stream: non-square compose canvas 32x30 — zo_core renders a square crop");
  EXPECT_EQ(errorOf([&] { StreamBorrow(square.bank, square.head, square.cfg, pi64, ""); }),
            "teeth stream: manifest pi canvas 64 != bank compose canvas 32 — refusing to compose a mouth on a canvas the "
            "stamp does not name");
  // A search limited to position 0 returns 0 only when the message starts with this text, which
  // leaves the rest of the message free.
  EXPECT_EQ(errorOf([&] { StreamBorrow(shortBank.bank, square.head, square.cfg, pi32, ""); }).rfind(
                "teeth: reference track is 5759 bytes, the stamp requires 5760", 0),
            0u);
  EXPECT_EQ(errorOf([&] { StreamBorrow(square.bank, square.head, square.cfg, pi32, zo::test::lipTemplateJson(64)); }),
            "lip_template.v1.json: was baked on a 64 canvas but this bundle composes on 32 — refusing to deform a polygon "
            "onto a canvas it does not name");
}

TEST(TeethStreamBorrow, NamesItsDeliveryMaskOnceAtConstruction) {
  const PassInputs in = zo::test::passInputs();
  const UnifiedPi pi = unifiedPi(in.plan);
  {
    StderrCapture log;
    StreamBorrow borrow(in.bank, in.head, in.cfg, pi, "");
    const Floats crop = noiseCrop(1);
    const Keypoints kp = zo::test::teethMouthKeypoints(in.plan, 0, 0);
    FrameResult r;
    // Three pushes run inside the capture, and the whole captured text is compared, so a notice
    // repeated by a push would fail the test as surely as a missing one.
    for (int i = 0; i < 3; ++i) borrow.push(crop.data(), kp.data(), &r);
    EXPECT_EQ(log.take(),
              "[borrow] !!! delivery mask: ELLIPSE — this bundle carries no lip_template.v1.json, so it serves the "
              "over-covering elliptical mask the contour replaces. BACKFILL IT: models/lumenta-2/tools/bake_lip_templates\n");
    EXPECT_EQ(borrow.lip, nullptr);
  }
  StderrCapture log;
  StreamBorrow borrow(in.bank, in.head, in.cfg, pi, zo::test::lipTemplateJson(kSide));
  EXPECT_EQ(log.take(),
            "[borrow] delivery mask: LIP CONTOUR (4 verts, feather 2.0 px) — the ellipse is not reachable in this session\n");
  ASSERT_NE(borrow.lip, nullptr);
  EXPECT_EQ(borrow.side, kSide);
  EXPECT_EQ(borrow.refCentre, in.bank.c_canon);
  EXPECT_STREQ(borrow.backend(), "cpu");
  // The preset value shows that a false return leaves the caller's variable untouched.
  double fraction = 0.25;
  EXPECT_FALSE(borrow.hostSplit(&fraction));
  EXPECT_EQ(fraction, 0.25);
}

TEST(TeethStreamBorrow, CropBytesRoundHalfToEvenAndClamp) {
  const PassInputs in = zo::test::passInputs();
  auto borrow = makeBorrow(in);
  Floats crop = noiseCrop(2);
  const float inf = std::numeric_limits<float>::infinity();
  // Ties go to the even byte: 0.5 * 255 = 127.5 gives 128, 128.5 gives 128 and 129.5 gives 130.
  // Out-of-range values and infinities clamp to 0 or 255, and NaN becomes 0.
  const float edge[] = {0.5f, 0.501961f, 1.7f, -0.2f, kNan, 128.5f / 255.0f, 129.5f / 255.0f, 1.0f, inf, -inf, 0.0f};
  const uint8_t want[] = {128, 128, 255, 0, 0, 128, 130, 255, 255, 0, 0};
  // The values are spread over the three channels at neighbouring pixels. Value 5, for example,
  // goes to channel 2 of pixel 105, so a mix-up of planar and interleaved order would also show.
  for (size_t i = 0; i < std::size(edge); ++i) crop[(i % 3) * kPixels + 100 + i] = edge[i];
  const Keypoints kp = zo::test::teethMouthKeypoints(in.plan, 0, 0);
  FrameResult r;
  // The first push has no earlier frame to give out and returns false, yet the canvas must already
  // hold this crop's bytes.
  EXPECT_FALSE(borrow->push(crop.data(), kp.data(), &r));
  for (size_t i = 0; i < std::size(edge); ++i) EXPECT_EQ(borrow->canvas[3 * (100 + i) + i % 3], want[i]) << edge[i];
  // The rest of the canvas is compared with the reference rounding, so the noise around the chosen
  // values is covered too.
  for (size_t p = 0; p < kPixels; ++p)
    for (size_t c = 0; c < 3; ++c)
      ASSERT_EQ(borrow->canvas[3 * p + c], zo::test::passref::toByte(crop[c * kPixels + p])) << p << " " << c;
}

// The borrow is the pass fed the crop's bytes, the mouth geometry's mask and its
// shift: float and RGBA crops of the same bytes give the same results, frame k
// out of push k + 1, and frames keep their indices.
TEST(TeethStreamBorrow, PushesTheGeometrysMaskAndShiftIntoThePass) {
  const PassInputs in = zo::test::passInputs();
  for (const bool withLip : {false, true}) {
    SCOPED_TRACE(withLip ? "lip contour" : "mouth interior");
    const std::string lipText = withLip ? zo::test::lipTemplateJson(kSide) : "";
    auto floats = makeBorrow(in, lipText), rgba = makeBorrow(in, lipText);
    // This pass is driven by hand with the same canvas, mask and shift that the borrow should
    // derive, and its results are the expected ones.
    zo::tessera::TeethPass direct = zo::test::makePass(in);
    const UnifiedPi pi = unifiedPi(in.plan);
    const LipContour lip = LipContour::fromTemplateJson(zo::test::lipTemplateJson(kSide), kSide);
    // Six frames over five shifts: frame 5 uses the first shift again. The entries cover both
    // signs, both axes and no shift at all.
    const int shifts[][2] = {{0, 0}, {1, -1}, {-2, 2}, {0, 1}, {2, 0}};
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const int* s = shifts[i % 5];
      const Bytes canvas = zo::test::canvasWithDonor(direct, i % 12, s[0], s[1], 40u + static_cast<uint32_t>(i));
      const Keypoints kp = zo::test::teethMouthKeypoints(in.plan, s[0], s[1]);
      Bytes mask(kPixels);
      // No frame uses a shift of 99, so a geometry call that failed to write its outputs would be
      // caught by the comparisons below.
      int shift[2] = {99, 99};
      const bool placed = withLip ? lip.deliveredU8AndShift(kp.data(), pi, in.bank.c_canon.data(), mask.data(), &shift[0], &shift[1])
                                  : pi.piU8AndShift(kp.data(), in.bank.c_canon.data(), mask.data(), &shift[0], &shift[1]);
      ASSERT_TRUE(placed);
      // The keypoints were made for this shift, so recovering it from them checks the geometry
      // before the result is used as an input.
      EXPECT_EQ(shift[0], s[0]);
      EXPECT_EQ(shift[1], s[1]);

      Bytes rgbaCrop(4 * kPixels);
      for (size_t p = 0; p < kPixels; ++p) {
        std::memcpy(&rgbaCrop[4 * p], &canvas[3 * p], 3);
        // The alpha byte varies with the pixel, so a borrow that let it into the canvas would give
        // windows unlike those of the float crop.
        rgbaCrop[4 * p + 3] = static_cast<uint8_t>(p);  // ignored
      }
      const Floats crop = cropOfCanvas(canvas);
      FrameResult want = fresh(), a = fresh(), b = fresh();
      // The direct pass is told the frame index, while the borrow counts its own pushes. After
      // push i the counter must therefore be i + 1.
      const bool emitted = direct.push(i, canvas.data(), mask.data(), shift, &want);
      EXPECT_EQ(floats->push(crop.data(), kp.data(), &a), emitted);
      EXPECT_EQ(rgba->pushRgba(rgbaCrop.data(), kp.data(), &b), emitted);
      EXPECT_EQ(emitted, i > 0);
      // Mask and canvas belong to the frame just pushed, whereas the windows compared further down
      // belong to the frame before it.
      EXPECT_EQ(floats->mask, mask);
      EXPECT_EQ(floats->canvas, canvas);
      EXPECT_EQ(floats->frameNo, i + 1);
      if (!emitted) continue;
      ASSERT_FALSE(want.skipped);
      EXPECT_EQ(a.window, want.window);
      EXPECT_EQ(b.window, want.window);
      EXPECT_EQ(a.donors, want.donors);
    }
    FrameResult want = fresh(), a = fresh();
    // Six pushes gave five results, so the last frame is still held. The first flush releases it,
    // and a second one finds nothing and returns false.
    EXPECT_TRUE(direct.flush(&want));
    EXPECT_TRUE(floats->flush(&a));
    EXPECT_EQ(a.window, want.window);
    EXPECT_FALSE(floats->flush(&a));
    EXPECT_EQ(floats->pass.synthFrames, direct.synthFrames);
  }
}

// A crop whose keypoints put no mouth on the canvas is still pushed; the pass
// reports it skipped one push later and goes on.
TEST(TeethStreamBorrow, AFrameWithoutAMouthComesOutSkipped) {
  const PassInputs in = zo::test::passInputs();
  auto borrow = makeBorrow(in);
  Keypoints away{};
  for (size_t k = 0; k < away.size(); ++k) away[k] = 5.0f;  // every landmark far off the canvas
  const Keypoints mouth = zo::test::teethMouthKeypoints(in.plan, 0, 0);
  const Floats crop = noiseCrop(3);
  FrameResult r;
  EXPECT_FALSE(borrow->push(crop.data(), away.data(), &r));
  // With no mouth placed the mask must be all zeros, not the leftovers of another frame.
  EXPECT_EQ(std::count(borrow->mask.begin(), borrow->mask.end(), 0), static_cast<ptrdiff_t>(kPixels));
  EXPECT_TRUE(borrow->push(crop.data(), mouth.data(), &r));
  // The result now describes the first push, the one without a mouth, although the crop just
  // pushed has one.
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(r.reason, "empty-pi");
  EXPECT_TRUE(r.window.empty());
  // Cleared so that the skip flag and reason of the first frame can't be read as the second
  // frame's.
  r = fresh();
  EXPECT_TRUE(borrow->flush(&r));
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.window.size(), 16u * 12u * 3u);
}

// A result window written back into a float crop: unchanged bytes keep their
// exact values (clamped to [0, 1]), changed bytes move the value by the change,
// nothing outside the window is touched.
TEST(TeethStreamBorrow, WindowDeltaMovesValuesByTheByteChange) {
  const PassInputs in = zo::test::passInputs();
  const GeometryStamp& s = in.bank.stamp;
  Floats crop = noiseCrop(4);
  // The index of row 3, column 5 of the window. Its three channels get a value above 1, one below
  // 0 and a NaN, so all three clamping cases lie inside the written area.
  const size_t inWindow = static_cast<size_t>(s.window_y0 + 3) * kSide + s.window_x0 + 5;
  crop[inWindow] = 1.7f;
  crop[kPixels + inWindow] = -0.2f;
  crop[2 * kPixels + inWindow] = kNan;
  Bytes bytes(3 * kPixels);
  // The window is copied from the crop's own bytes, so the change at each byte is zero and only
  // the clamping can alter a value.
  zo::tessera::pass::cropToCanvas(crop.data(), kPixels, bytes.data());
  FrameResult same;
  for (int i = 0; i < s.window_h; ++i)
    for (int j = 0; j < s.window_w; ++j)
      for (int c = 0; c < 3; ++c)
        same.window.push_back(bytes[3 * (static_cast<size_t>(s.window_y0 + i) * kSide + s.window_x0 + j) + c]);

  Floats kept = crop;
  StreamBorrow::writeWindowDelta(kept.data(), kSide, same, s);
  for (size_t c = 0; c < 3; ++c)
    for (size_t p = 0; p < kPixels; ++p) {
      const float v = crop[c * kPixels + p];
      const int y = static_cast<int>(p / kSide), x = static_cast<int>(p % kSide);
      const bool inside = y >= s.window_y0 && y < s.window_y0 + s.window_h && x >= s.window_x0 && x < s.window_x0 + s.window_w;
      // NaN > 0 is false, so a NaN inside the window becomes 0, just as -0.2 does, while 1.7
      // becomes 1. Outside it the value must stay as it was.
      const float want = !inside ? v : (v > 0.0f ? std::min(v, 1.0f) : 0.0f);
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(kept[c * kPixels + p]));
      else ASSERT_EQ(kept[c * kPixels + p], want) << c << " " << p;
    }

  FrameResult moved = same;
  // No byte equals its own complement, since that would need 127.5, so the whole window changes,
  // by as much as 255 in either direction.
  for (uint8_t& b : moved.window) b = static_cast<uint8_t>(255 - b);
  Floats changed = crop;
  StreamBorrow::writeWindowDelta(changed.data(), kSide, moved, s);
  // The nearest float to 1 / 255. The comparison below is exact, so the expected value must use
  // this factor and the same order of operations rather than a division.
  constexpr float kUnit = 0.003921569f;
  for (int i = 0; i < s.window_h; ++i)
    for (int j = 0; j < s.window_w; ++j)
      for (int c = 0; c < 3; ++c) {
        const size_t at = static_cast<size_t>(c) * kPixels + static_cast<size_t>(s.window_y0 + i) * kSide + s.window_x0 + j;
        const float p = crop[at];
        const float q = std::isnan(p) || p <= 0.0f ? 0.0f : static_cast<float>(zo::test::passref::toByte(p)) * kUnit;
        // The byte change is added to the unrounded value, then clamped. For 1.7 the old byte is
        // 255 and the new one 0, giving (0 - 1) + 1.7 = 0.7. For -0.2 the old byte is 0 and the
        // new one 255, giving 1 - 0.2 = 0.8.
        const float v = (static_cast<float>(moved.window[(static_cast<size_t>(i) * s.window_w + j) * 3 + c]) * kUnit - q) + p;
        ASSERT_EQ(changed[at], v > 0.0f ? std::min(v, 1.0f) : 0.0f) << i << " " << j << " " << c;
      }
}

TEST(TeethStreamBorrow, WindowWritesRefuseBeforeWriting) {
  const PassInputs in = zo::test::passInputs();
  const GeometryStamp& s = in.bank.stamp;
  const Floats crop = noiseCrop(5);
  FrameResult skipped;
  skipped.skipped = true;
  FrameResult small;
  small.window.assign(5, 7);
  FrameResult whole;
  // This window has the right size, so the crop's side is the only thing left to refuse.
  whole.window.assign(static_cast<size_t>(s.window_w * s.window_h * 3), 7);
  Floats f = crop;
  StreamBorrow::writeWindowDelta(f.data(), kSide, skipped, s);
  // A skipped frame has no window bytes, but it is accepted without an error and leaves the crop
  // as it was.
  EXPECT_EQ(std::memcmp(f.data(), crop.data(), f.size() * sizeof(float)), 0);
  EXPECT_EQ(errorOf([&] { StreamBorrow::writeWindowDelta(f.data(), kSide, small, s); }),
            "teeth stream: window 5 bytes does not match the stamp window 12x16 — refusing to write back");
  // A crop smaller than the stamp's canvas would be written past its end.
  EXPECT_EQ(errorOf([&] { StreamBorrow::writeWindowDelta(f.data(), 24, whole, s); }),
            "teeth stream: stamp window 12x16 at (8,16) escapes the 24x24 crop — refusing to write back");
  // Both refusals must come before the first write, so the crop is still bit for bit the original.
  // On the 24-sided crop the window starts at 16 along one axis and is at least 12 long, reaching
  // 28.
  EXPECT_EQ(std::memcmp(f.data(), crop.data(), f.size() * sizeof(float)), 0);

  // The RGBA form sets every alpha byte first, whatever follows.
  Bytes rgba(4 * kPixels, 9);
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), kSide, skipped, s);
  for (size_t p = 0; p < kPixels; ++p) ASSERT_EQ(rgba[4 * p + 3], 255);
  // The colour bytes keep their 9, which leaves 3 * 1024 of them once the alpha bytes are 255.
  EXPECT_EQ(std::count(rgba.begin(), rgba.end(), 9), static_cast<ptrdiff_t>(3 * kPixels));
  Bytes refused(4 * kPixels, 9);
  EXPECT_EQ(errorOf([&] { StreamBorrow::writeWindowDeltaRgba(refused.data(), kSide, small, s); }),
            "teeth stream: window 5 bytes does not match the stamp window 12x16 — refusing to write back");
  // The refused call left the same state as the skipped one: alpha set, colours untouched.
  EXPECT_EQ(refused, rgba);
}

// In RGBA every byte pair lands on the result byte exactly: the delta from the
// crop's own byte to the result's, added back, rounds to the result.
TEST(TeethStreamBorrow, RgbaWindowTakesTheResultBytes) {
  const PassInputs in = zo::test::passInputs();
  GeometryStamp s = in.bank.stamp;
  // A copy of the stamp is widened until canvas and window are both 256 x 256. Its 65536 pixels
  // are just enough for all 256 * 256 byte pairs.
  s.canvas_w = s.canvas_h = 256;
  s.window_x0 = s.window_y0 = 0;
  s.window_w = s.window_h = 256;
  Bytes rgba(4 * 256 * 256);
  FrameResult r;
  r.window.resize(3 * 256 * 256);
  for (size_t p = 0; p < 256 * 256; ++p)
    for (size_t c = 0; c < 3; ++c) {
      // The low and high byte of p are the pair. For p = 4660 they are 52 and 18: channels 0 and 2
      // go from 52 to 18, and channel 1 goes from 18 to 52.
      rgba[4 * p + c] = static_cast<uint8_t>(c == 1 ? p >> 8 : p & 255);  // every (crop, result) byte pair
      r.window[3 * p + c] = static_cast<uint8_t>(c == 1 ? p & 255 : p >> 8);
    }
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), 256, r, s);
  for (size_t p = 0; p < 256 * 256; ++p) {
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(rgba[4 * p + c], r.window[3 * p + c]) << p << " " << c;
    ASSERT_EQ(rgba[4 * p + 3], 255);
  }
}

}  // namespace
