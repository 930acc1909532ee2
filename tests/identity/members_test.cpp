// Refusals of missing, wrong-size and unplayable identity and idle-loop members.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "identity/identity_fixture.h"
#include "zo/zo_identity.hpp"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// Damages one aspect of a synthetic bundle at a time and checks the exact refusal from the
// Identity constructor, loadDrive or ensureIdentityMembers. Most cases sit in a table that one
// test walks: adjust the plan, write the bundle, damage its files, load the manifest, call the
// loader, compare the text. The remaining tests change manifest fields in memory or check the
// boundary where empty files are accepted.
void resizeBy(const std::string& path, int delta) {
  // The sum is signed so that -1 shortens the file. An empty file must not be shortened, as -1
  // would turn into a huge unsigned size. A file that grows is filled with zero bytes.
  fs::resize_file(path, static_cast<uintmax_t>(static_cast<intmax_t>(fs::file_size(path)) + delta));
}

// Leaves a file of 4 bytes, the right size for si.i32 only when the plan has one frame. The two
// index cases therefore set frames to 1, so that the values NT and -1, just outside 0 to NT - 1,
// reach the range check.
void writeInt32(const std::string& path, int32_t v) { writeFile(path, &v, sizeof v); }

// Chooses the loader under test: the Identity constructor or loadDrive.
enum class Call { identity, drive };

// One row of the table. The expected text is a function because it often holds the scratch path,
// which is known only once the bundle has been built.
struct RefusalCase {
  const char* name;
  std::function<void(BundlePlan&)> tweak;           // before the bundle is written
  std::function<void(const BuiltDir&)> damage;      // after
  Call call;
  std::function<std::string(const BuiltDir&)> expected;
};

// The part of the refusal after the raw prior's name. That name varies with the manifest: P.f16 by
// default, rgb.f16 when P_rgb says so.
const char kNoPriorTail[] =
    " nor fs_red.f16, and its manifest names no P_hevc member to play one from — the renderer has no warp prior and "
    "zo::Identity would hand it a null pointer. REFUSING to create a session.";

std::vector<RefusalCase> refusalCases() {
  auto none = [](BundlePlan&) {};
  auto noPriors = [](BundlePlan& s) {
    s.rawPrior = false;
    s.fsRed = false;
  };
  auto canonical = [](BundlePlan& s) { s.names = MemberNames::canonical; };
  auto keep = [](const BuiltDir&) {};
  // The returned closure keeps m by value, and m points at a string literal, so both stay valid
  // after this function returns. The makers below rely on the same thing.
  auto mismatch = [](const char* m) { return [m](const BuiltDir& b) { return "size mismatch " + b.path(m); }; };
  auto cannotOpen = [](const char* m) { return [m](const BuiltDir& b) { return "cannot open " + b.path(m); }; };
  // One byte is the smallest possible error, so a check that rounds to whole values or frames
  // would let it through.
  auto shorten = [](const char* m) { return [m](const BuiltDir& b) { resizeBy(b.path(m), -1); }; };
  auto lengthen = [](const char* m) { return [m](const BuiltDir& b) { resizeBy(b.path(m), +1); }; };
  auto drop = [](const char* m) { return [m](const BuiltDir& b) { fs::remove(b.path(m)); }; };
  return {
      {"PooledOneByteShort", none, shorten("pooled64.f16"), Call::identity, mismatch("pooled64.f16")},
      {"PooledIsAFifo", none,
       [](const BuiltDir& b) {  // must be refused, not waited on
         fs::remove(b.path("pooled64.f16"));
         // mkfifo fails on an existing path, hence the removal first. A failed ASSERT_EQ leaves
         // only this lambda; the case itself goes on.
         ASSERT_EQ(::mkfifo(b.path("pooled64.f16").c_str(), 0644), 0);
       },
       Call::identity, mismatch("pooled64.f16")},
      {"PooledMissing", none, drop("pooled64.f16"), Call::identity, cannotOpen("pooled64.f16")},
      {"CanonicalPooledOneByteLong", canonical, lengthen("pooled_features.f16"), Call::identity,
       mismatch("pooled_features.f16")},
      {"PriorOneByteShort", none, shorten("P.f16"), Call::identity, mismatch("P.f16")},
      {"PriorReplacedByADirectory", none,
       [](const BuiltDir& b) {
         fs::remove(b.path("P.f16"));
         // A directory exists under the right name, so the expected refusal is a size mismatch and
         // not "cannot open".
         fs::create_directory(b.path("P.f16"));
       },
       Call::identity, mismatch("P.f16")},
      {"FeatureSynthOneByteLong", [](BundlePlan& s) { s.fsRed = true; }, lengthen("fs_red.f16"), Call::identity,
       mismatch("fs_red.f16")},
      {"PasteMatricesOneByteLong", none, lengthen("M.f32"), Call::identity, mismatch("M.f32")},
      {"PasteMatricesMissing", none, drop("M.f32"), Call::identity, cannotOpen("M.f32")},
      {"CanonicalPasteMatricesShort", canonical, shorten("paste_transform.f32"), Call::identity,
       mismatch("paste_transform.f32")},
      {"NoPriorAtAllAndNoVideoKey", noPriors, keep, Call::identity,
       [&](const BuiltDir&) { return std::string("this bundle carries neither P.f16") + kNoPriorTail; }},
      {"NoPriorAndTheVideoKeyIsEmpty",
       [&](BundlePlan& s) {
         noPriors(s);
         s.manifestFields.push_back("\"P_hevc\": \"\"");
       },
       keep, Call::identity, [&](const BuiltDir&) { return std::string("this bundle carries neither P.f16") + kNoPriorTail; }},
      {"NoPriorAndTheNamedVideoIsMissing",
       [&](BundlePlan& s) {
         noPriors(s);
         // No such file is written, so the refusal has to quote both the name from the manifest
         // and the full path it led to.
         s.manifestFields.push_back("\"P_hevc\": \"gone.mov\"");
       },
       keep, Call::identity,
       [](const BuiltDir& b) {
         return "this bundle's manifest names P_hevc 'gone.mov' and the file is not there (" + b.path("gone.mov") +
                ") — the renderer has no warp prior. REFUSING to create a session.";
       }},
      {"RawPriorUnderAnotherName",
       [&](BundlePlan& s) {
         noPriors(s);
         s.manifestFields.push_back("\"P_rgb\": \"rgb.f16\"");
         // The file is really there, so the refusal is about its name and not about a missing
         // member.
         s.extraMembers.push_back({"rgb.f16", std::string(64, '\0')});
       },
       keep, Call::identity,
       [](const BuiltDir&) {
         return std::string(
             "this bundle's manifest names its raw warp prior 'rgb.f16' (P_rgb) but zo::Identity maps the welded name "
             "P.f16 and would find nothing — it maps NOTHING silently and Identity::P(si) is then an offset from a "
             "null pointer. REFUSING rather than rendering off a prior nothing will read.");
       }},
      {"RawPriorNameOfAMissingFile",
       [&](BundlePlan& s) {
         noPriors(s);
         // Unlike the case above, the named file is not written. The result is the general
         // no-prior refusal, with rgb.f16 in place of P.f16.
         s.manifestFields.push_back("\"P_rgb\": \"rgb.f16\"");
       },
       keep, Call::identity, [&](const BuiltDir&) { return std::string("this bundle carries neither rgb.f16") + kNoPriorTail; }},
      {"IdleSourceKeypointsShort", none, shorten("drive/xs.f32"), Call::drive, mismatch("drive/xs.f32")},
      {"IdleDrivenKeypointsLong", none, lengthen("drive/xd.f32"), Call::drive, mismatch("drive/xd.f32")},
      {"IdleSourceIndexMissing", none, drop("drive/si.i32"), Call::drive, cannotOpen("drive/si.i32")},
      {"CanonicalIdleSourceIndexShort", canonical, shorten("idle_loop/source_index.i32"), Call::drive,
       mismatch("idle_loop/source_index.i32")},
      {"IdleSourceIndexEqualToNT", [](BundlePlan& s) { s.frames = 1; },
       [](const BuiltDir& b) { writeInt32(b.path("drive/si.i32"), b.plan.nt); }, Call::drive,
       [](const BuiltDir&) { return std::string("drive: si out of range"); }},
      {"IdleSourceIndexNegative", [](BundlePlan& s) { s.frames = 1; },
       [](const BuiltDir& b) { writeInt32(b.path("drive/si.i32"), -1); }, Call::drive,
       [](const BuiltDir&) { return std::string("drive: si out of range"); }},
  };
}

TEST(IdentityMembers, EachMissingOrWrongSizedMemberIsRefusedWithItsText) {
  for (const RefusalCase& c : refusalCases()) {
    SCOPED_TRACE(c.name);
    BundlePlan plan;
    plan.driverVideo = false;  // no video is read here
    c.tweak(plan);
    const BuiltDir b(plan);
    c.damage(b);
    // Loaded after the damage but outside errorOf, so a throw from the manifest loader would fail
    // the test instead of passing for the loader's refusal.
    const Manifest man = b.manifest();
    const std::string got = errorOf([&] {
      if (c.call == Call::identity) {
        Identity id(man);
      } else {
        loadDrive(man);
      }
    });
    // The whole text is compared. If nothing was thrown, errorOf gives "(no exception)", so an
    // accepted bad member shows up here as well.
    EXPECT_EQ(got, c.expected(b));
  }
}

TEST(IdentityMembers, TheMemberCheckAloneRefusesABundleWithoutPrior) {
  BundlePlan plan;
  plan.rawPrior = false;
  plan.driverVideo = false;
  const BuiltDir b(plan);
  EXPECT_EQ(errorOf([&] { ensureIdentityMembers(b.manifest()); }),
            std::string("this bundle carries neither P.f16") + kNoPriorTail);
  // fs_red.f16 alone is a warp prior as far as the check goes.
  writeFile(b.path("fs_red.f16"), "");
  // The file is empty and still passes, so this check looks at presence and not at size.
  EXPECT_EQ(errorOf([&] { ensureIdentityMembers(b.manifest()); }), "(no exception)");
}

TEST(IdentityMembers, SizeProductsThatOverflowAreRefusedNotWrapped) {
  BundlePlan plan;
  plan.nt = 1;
  plan.driverVideo = false;
  const BuiltDir b(plan);
  Manifest man = b.manifest();
  // 3 x crop x crop values, and NT x crop x crop x 6 bytes, do not fit in 64 bits.
  man.crop = 2147483647;
  const std::string got = errorOf([&] { Identity id(man); });
  // Only the start of the message is compared, so the factors printed after the path are left
  // open.
  EXPECT_EQ(got.rfind("size out of range " + b.path("P.f16"), 0), 0u) << got;

  // A fresh manifest drops the huge crop, leaving the negative frame count as the one bad value.
  man = b.manifest();
  man.frames = -1;
  const std::string drive = errorOf([&] { loadDrive(man); });
  // The message shows the factors as given, -1 and 63, not a converted or multiplied value.
  EXPECT_EQ(drive, "size out of range " + b.path("drive/xs.f32") + " (-1 x 63)");
}

TEST(IdentityMembers, AManifestWithoutPasteSpaceStampIsRefused) {
  BundlePlan plan;
  plan.driverVideo = false;
  const BuiltDir b(plan);
  Manifest man = b.manifest();
  // Zeroing one side is enough. The paste scale divides the canvas size by the stamp, so a zero
  // has to be refused before any matrix is rescaled.
  man.M_src_h = 0;  // loadManifest never yields this; a hand-built manifest can
  EXPECT_EQ(errorOf([&] { Identity id(man); }),
            "zo::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without "
            "knowing the space it was authored in");
}

TEST(IdentityMembers, NoIdleLoopFramesNeedThreeEmptyFiles) {
  BundlePlan plan;
  plan.frames = 0;
  plan.driverVideo = false;
  const BuiltDir b(plan);
  const Drive d = loadDrive(b.manifest());
  // Zero frames is a valid idle loop: the expected sizes are all 0 and the empty files match them.
  EXPECT_EQ(d.frames, 0);
  EXPECT_TRUE(d.xs.empty() && d.xd.empty() && d.si.empty());
  // One byte where zero are expected is a mismatch, so an empty loop does not skip the size check.
  writeFile(b.path("drive/si.i32"), "x");
  EXPECT_EQ(errorOf([&] { loadDrive(b.manifest()); }), "size mismatch " + b.path("drive/si.i32"));
}

}  // namespace
}  // namespace zo::test
