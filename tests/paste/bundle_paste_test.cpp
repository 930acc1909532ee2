// The paste built from a synthetic bundle: the feather mask member read with its
// exact size, and a crop pasted into a driver frame through the identity's matrix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/zo_bundle.h"
#include "frame/zo_paste_mask.h"
#include "paste/paste_fixture.h"
#include "support/bundle_builder.h"
#include "zo/zo_identity.hpp"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

struct Built {
  TempDir tmp;
  BundlePlan plan;
  explicit Built(BundlePlan p) : plan(std::move(p)) { writeBundle(plan, dir()); }
  std::string dir() const { return tmp.path() + "/bundle"; }
  std::string path(const std::string& member) const { return dir() + "/" + member; }
};

BundlePlan smallPlan() {
  BundlePlan p;
  p.crop = 24;
  p.nt = 2;
  p.frames = 2;
  p.driverVideo = false;  // the paste reads no video
  return p;
}

TEST(PasteBundle, FeatherMaskIsReadWithItsExactSize) {
  for (MemberNames names : {MemberNames::legacy, MemberNames::canonical}) {
    BundlePlan plan = smallPlan();
    plan.names = names;
    Built b(plan);
    EXPECT_EQ(readFeatherMask(loadManifest(b.dir())), BundleContent(plan).mask());
  }
}

// A shorter member, or none, is refused; a longer one gives its first crop x crop
// bytes (the member's name is the same for every crop size).
TEST(PasteBundle, FeatherMaskIsTheFirstCropByCropBytesOfTheMember) {
  const std::string mask = "mask_512.u8";
  const size_t bytes = 24 * 24;
  struct Case {
    const char* name;
    std::function<void(const Built&)> damage;
    std::string error;  // empty: accepted, the exact-size mask
  };
  const auto grow = [&](const Built& b, size_t extra) {
    std::vector<uint8_t> longer = readFile(b.path(mask));
    for (size_t k = 0; k < extra; ++k) longer.push_back(static_cast<uint8_t>(255 - k % 7));
    writeFile(b.path(mask), longer.data(), longer.size());
  };
  const std::vector<Case> cases = {
      {"OneByteShort", [&](const Built& b) { fs::resize_file(b.path(mask), bytes - 1); }, "mask read failed"},
      {"Empty", [&](const Built& b) { fs::resize_file(b.path(mask), 0); }, "mask read failed"},
      {"Missing", [&](const Built& b) { fs::remove(b.path(mask)); }, "mask read failed"},
      {"AFifo",
       [&](const Built& b) {  // refused, never waited on
         fs::remove(b.path(mask));
         ASSERT_EQ(::mkfifo(b.path(mask).c_str(), 0644), 0);
       },
       "mask read failed"},
      {"ADirectory",
       [&](const Built& b) {
         fs::remove(b.path(mask));
         fs::create_directory(b.path(mask));
       },
       "mask read failed"},
      {"OneByteLong", [&](const Built& b) { grow(b, 1); }, ""},
      {"TheSizeOf512", [&](const Built& b) { grow(b, 512 * 512 - bytes); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b(smallPlan());
    c.damage(b);
    const Manifest man = loadManifest(b.dir());
    if (c.error.empty()) {
      EXPECT_EQ(readFeatherMask(man), BundleContent(b.plan).mask());
    } else {
      EXPECT_EQ(errorOf([&] { readFeatherMask(man); }), c.error);
    }
  }
}

// A white crop through frame 0's paste matrix: the face's middle turns white, the
// frame beyond the paste box stays the driver's.
TEST(PasteBundle, CropLandsWhereTheIdentitysMatrixPutsIt) {
  PasteEnv env;
  BundlePlan plan = smallPlan();
  plan.width = 80;
  plan.height = 60;
  Built b(plan);
  const Manifest man = loadManifest(b.dir());
  const Identity identity(man);
  Paste paste(readFeatherMask(man), man.crop, {man.amount, man.sigma, man.ksize});
  const BundleContent content(plan);
  const std::vector<uint8_t> driver = content.driverRgb(0);
  std::vector<uint8_t> frame = driver;
  const std::vector<float> white(3 * static_cast<size_t>(man.crop) * man.crop, 1.0f);
  const float* M = identity.M(0);
  paste.composite(white.data(), 255.0f, M, frame.data(), man.W, man.H);

  const float c = (man.crop - 1) / 2.0f;
  const int X = static_cast<int>(M[0] * c + M[1] * c + M[2]), Y = static_cast<int>(M[3] * c + M[4] * c + M[5]);
  for (int ch = 0; ch < 3; ++ch) EXPECT_GE(frame[(static_cast<size_t>(Y) * man.W + X) * 3 + ch], 254);
  for (int y = 0; y < man.H; ++y) {
    for (int x = 0; x < man.W; ++x) {
      const bool nearCrop = x > M[2] - 6 && x < M[2] + M[0] * man.crop + 6 && y > M[5] - 6 &&
                            y < M[5] + M[4] * man.crop + 6;
      if (nearCrop) continue;
      const size_t at = (static_cast<size_t>(y) * man.W + x) * 3;
      ASSERT_EQ(frame[at], driver[at]) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace zo::test
