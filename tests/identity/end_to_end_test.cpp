// Across the bundle subsystem: a synthetic bundle is built, packed, resolved and
// loaded, and two loops of driver and prior frames are checked against references
// computed here from the content's YUV planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "bundle/zo_expand.h"
#include "identity/identity_fixture.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_identity.hpp"

namespace zo::test {
namespace {

int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Driver pixels: BT.601 limited range, 8 fraction bits, floor shifts.
std::vector<uint8_t> referenceRgb(const Yuv& f) {
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(f.w) * f.h * 3);
  for (int y = 0; y < f.h; ++y) {
    for (int x = 0; x < f.w; ++x) {
      const int Y = f.y[static_cast<size_t>(y * f.w + x)];
      // Each chroma sample covers a 2x2 block of pixels and is repeated without interpolation:
      // pixel x=5, y=3 reads column 2 of chroma row 1.
      const int U = f.u[static_cast<size_t>((y >> 1) * f.cw + (x >> 1))];
      const int V = f.v[static_cast<size_t>((y >> 1) * f.cw + (x >> 1))];
      // The 128 is half of 256 and rounds the later shift by 8. White, Y=235 with neutral chroma,
      // gives 298 * 219 + 128 = 65390, and the shift makes that 255. Clamping has to come before
      // the cast, which would otherwise wrap out-of-range values.
      const int c = 298 * (Y - 16) + 128;
      rgb.push_back(static_cast<uint8_t>(clamp255((c + 409 * (V - 128)) >> 8)));
      rgb.push_back(static_cast<uint8_t>(clamp255((c - 100 * (U - 128) - 208 * (V - 128)) >> 8)));
      rgb.push_back(static_cast<uint8_t>(clamp255((c + 516 * (U - 128)) >> 8)));
    }
  }
  return rgb;
}

// The binary16 nearest to v / 255 (ties to the even pattern), found by search over
// the patterns of [0, 1], so no conversion routine of the library is involved.
const std::array<uint16_t, 256>& nearestHalves() {
  // Built once on first use, since the search tries 15361 patterns for each of the 256 values.
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
      // The quotient is rounded to float before it is widened. Dividing in double would move the
      // target slightly and could pick another neighbour near a tie.
      const double want = static_cast<float>(v) / 255.0f;  // the division in single precision
      uint16_t best = 0;
      double bestErr = INFINITY;
      // 0x3C00 is 1.0 in binary16, so the loop covers every pattern from 0 to 1.
      for (uint16_t h = 0; h <= 0x3C00; ++h) {
        const int e = h >> 10, m = h & 0x3FF;
        // Exponent 0 means subnormal, m * 2^-24; otherwise the hidden bit adds 1024. For 0x3C00, e
        // is 15 and m is 0, giving 1024 * 2^-10 = 1.
        const double value = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
        const double err = std::fabs(value - want);
        if (err < bestErr || (err == bestErr && (h & 1) == 0)) {
          best = h;
          bestErr = err;
        }
      }
      t[static_cast<size_t>(v)] = best;
    }
    return t;
  }();
  return table;
}

// Prior pixels: BT.601 limited range, 16 fraction bits, then the nearest binary16.
std::vector<uint16_t> referencePrior(const Yuv& f) {
  const size_t plane = f.y.size();
  // Planar output, all R, then G, then B, unlike the interleaved driver pixels. Chroma is indexed
  // like luma, so the prior must have full-resolution chroma planes.
  std::vector<uint16_t> out(plane * 3);
  for (size_t p = 0; p < plane; ++p) {
    const int c = (f.y[p] - 16) * 76312, d = f.u[p] - 128, e = f.v[p] - 128;
    out[p] = nearestHalves()[static_cast<size_t>(clamp255((c + 104600 * e + 32768) >> 16))];
    out[plane + p] = nearestHalves()[static_cast<size_t>(clamp255((c - 25672 * d - 53280 * e + 32768) >> 16))];
    out[2 * plane + p] = nearestHalves()[static_cast<size_t>(clamp255((c + 132200 * d + 32768) >> 16))];
  }
  return out;
}

struct Layout {
  const char* name;
  MemberNames names;
  bool streamedPrior;
  bool frameDir;  // PNG frames instead of the driver video
};

// Lets gtest print a failing parameter by name. It is found through Layout's namespace and so must
// stay in it.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class EndToEnd : public ::testing::TestWithParam<Layout> {};

TEST_P(EndToEnd, PackedBundleLoadsAndPlaysTwoLoops) {
  const Layout& layout = GetParam();
  BundlePlan plan;
  plan.seed = 7;
  // The loop length nt is 8 but the drive has 12 frames, so mixing up the two counts shows in the
  // checks below. The 48x32 stamp is half the frame size on both axes.
  plan.nt = 8;
  plan.crop = 32;
  plan.width = 96;
  plan.height = 64;
  plan.frames = 12;
  plan.stampW = 48;
  plan.stampH = 32;
  plan.names = layout.names;
  plan.rawPrior = !layout.streamedPrior;
  plan.fsRed = !layout.streamedPrior;
  plan.streamedPrior = layout.streamedPrior;
  plan.priorKey = layout.streamedPrior;
  plan.driverVideo = !layout.frameDir;
  plan.frameDir = layout.frameDir;
  plan.frameFiles = FrameFiles::png;
  // Made from the same plan as the files, so the expected values never pass through the packed
  // bundle.
  const BundleContent content(plan);

  TempDir tmp;
  writeBundle(plan, tmp.file("src"));
  const std::string container = tmp.file("avatar.wqx");
  packBundle(tmp.file("src"), container);
  // With the source gone, everything loaded later must come from the container or its unpacked
  // directory.
  std::filesystem::remove_all(tmp.file("src"));

  // Capture has to start before the bundle is resolved, because the unwrap message checked at the
  // end is printed then.
  StderrCapture err;
  const std::string dir = resolveBundlePath(container);
  EXPECT_EQ(dir, tmp.file("avatar.zobundle"));
  // Given the container path again, loadManifest must arrive at the directory that was already
  // unpacked.
  const Manifest man = loadManifest(container);
  EXPECT_EQ(man.dir, dir);
  EXPECT_EQ(man.NT, 8);
  EXPECT_EQ(man.W, 96);
  EXPECT_EQ(man.H, 64);
  EXPECT_EQ(man.crop, 32);
  EXPECT_EQ(man.frames, 12);
  EXPECT_EQ(man.M_src_w, 48);
  EXPECT_EQ(man.M_src_h, 32);

  Identity id(man);
  const Drive drive = loadDrive(man);
  std::unique_ptr<DriverCursor> driver = DriverCursor::open(man, 2, 11);
  ASSERT_EQ(driver->frameBytes, 96u * 64 * 3);

  ASSERT_EQ(drive.frames, 12);
  for (int f = 0; f < 12; ++f) {
    const std::array<float, 63> xs = content.driveXs(f), xd = content.driveXd(f);
    // The drive arrays are flat with 63 floats per frame, so frame 2 starts at element 126. The
    // match must be exact.
    ASSERT_TRUE(std::equal(xs.begin(), xs.end(), drive.xs.begin() + 63 * f)) << f;
    ASSERT_TRUE(std::equal(xd.begin(), xd.end(), drive.xd.begin() + 63 * f)) << f;
    ASSERT_EQ(drive.si[static_cast<size_t>(f)], content.driveSi(f));
  }
  for (int si = 0; si < 8; ++si) {
    const std::vector<uint16_t> pooled = content.pooled64(si);
    ASSERT_EQ(std::memcmp(id.pooled64(si), pooled.data(), pooled.size() * 2), 0) << si;
    const std::array<float, 6> m = content.pasteMatrix(si);
    for (int k = 0; k < 6; ++k) ASSERT_EQ(id.M(si)[k], m[static_cast<size_t>(k)] * 2.0f) << si;  // 48x32 -> 96x64
  }
  // rfind with position 0 is a prefix test, so whatever follows the backend name is left open.
  EXPECT_EQ(id.priorBackend().rfind(layout.streamedPrior ? "hevc444/libavcodec " : "mmap P.f16", 0), 0u);

  std::vector<uint8_t> frame(driver->frameBytes);
  // Sixteen pulls make two loops. At k=8 the driver must return frame 0 again, and both streams
  // must give the same pixels as the first time.
  for (int k = 0; k < 2 * 8; ++k) {
    SCOPED_TRACE(k);
    const int si = k % 8;
    ASSERT_EQ(driver->pull(frame.data()), si);
    ASSERT_EQ(frame, referenceRgb(content.driverYuv(si)));
    id.walkP(si);
    const std::vector<uint16_t> prior = referencePrior(content.priorYuv(si));
    ASSERT_EQ(std::memcmp(id.P(si), prior.data(), prior.size() * 2), 0);
  }
  // Random access after the loops: a jump back and one forward.
  for (int si : {5, 1, 6}) {
    // The loops end on frame 7, so 5 and 1 are steps back and 6 a step forward. P is called here
    // without walkP and must still deliver the requested frame.
    ASSERT_EQ(driver->pullAt(si, frame.data()), si);
    ASSERT_EQ(frame, referenceRgb(content.driverYuv(si)));
    const std::vector<uint16_t> prior = referencePrior(content.priorYuv(si));
    ASSERT_EQ(std::memcmp(id.P(si), prior.data(), prior.size() * 2), 0);
  }
  const std::string log = err.take();
  EXPECT_NE(log.find("[zo] unwrapped " + container + " -> " + dir), std::string::npos) << log;
}

// Both naming schemes run with a streamed prior and driver video; the third layout covers the
// mapped prior and PNG frames together.
INSTANTIATE_TEST_SUITE_P(Layouts, EndToEnd,
                         ::testing::Values(Layout{"LegacyStreamed", MemberNames::legacy, true, false},
                                           Layout{"CanonicalStreamed", MemberNames::canonical, true, false},
                                           Layout{"LegacyMappedFrameDir", MemberNames::legacy, false, true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zo::test
