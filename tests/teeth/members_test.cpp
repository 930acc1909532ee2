/*
 * Checks how a bundle's four teeth members are found, validated and loaded, down to the exact
 * wording of each refusal. Most tests build a temporary bundle from an edited plan, then call
 * zizidavCarriage, which reports missing and refused members in its result, or loadZizidavMembers,
 * which throws at the first failed check. Errors are captured as text with the bundle directory
 * shown as DIR, so the expected strings do not depend on where the bundle was built. The last test
 * needs no bundle and runs reorderTrackToDonor on small hand-made buffers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bundle/zo_bundle.h"
#include "support/wqx_writer.h"
#include "teeth_fixture.h"
#include "zo/zo_zizidav_members.hpp"

namespace {

using zo::ZizidavAttachInputs;
using zo::ZizidavCarriage;
using zo::test::BundlePlan;
using zo::test::errorOf;
using zo::test::TeethBundle;
using zo::test::TeethPlan;
using zo::test::teethOnlyPlan;
using zo::test::withDir;
using zo::test::writeFile;

const std::string kSidecar = "zizidav_bank.v1.json";
// Common tail of the missing-member messages. Tests compare it character by character, so a change
// of wording in the loader has to be made here too.
const std::string kOnePredicate =
    ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds without them (lumenta-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";

// Starts from the valid default plan and lets the callback edit only its teeth part, so a case
// differs from a loadable bundle in nothing but what it changes.
BundlePlan planWith(const std::function<void(TeethPlan&)>& change) {
  BundlePlan p = teethOnlyPlan();
  change(p.teethPlan);
  return p;
}

// Returns "(no exception)" when the load succeeds, so the same helper can assert success as well
// as an exact refusal.
std::string loadError(const TeethBundle& b) {
  return withDir(errorOf([&] { zo::loadZizidavMembers(b.dir); }), b.dir);
}

// Rebuilds the {key=value, key=value} form in which the loader prints a stamp, with keys in
// kStampKeys order. The geometry disagreement message holds two of these, one for each side.
std::string stampText(const std::array<int32_t, 12>& v) {
  std::string s = "{";
  for (size_t i = 0; i < 12; ++i) s += (i ? ", " : "") + std::string(zo::tessera::kStampKeys[i]) + "=" + std::to_string(v[i]);
  return s + "}";
}

// Also fixes the slot order the other tests index by: 0 bank_track, 1 bank_sidecar, 2
// head_weights, 3 head_config.
TEST(TeethCarriage, DefaultMembersOfADeclaringBundle) {
  TeethBundle b;
  const ZizidavCarriage c = zo::zizidavCarriage(b.dir);
  EXPECT_TRUE(c.complete);
  EXPECT_TRUE(c.declared);
  EXPECT_TRUE(c.missing.empty());
  EXPECT_TRUE(c.refused.empty());
  EXPECT_EQ(c.planes, (std::vector<std::string>{"session", "stream"}));
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(c.names[s], zo::zizidav::kDefaultNames[s]);
    EXPECT_EQ(c.paths[s], b.member(zo::zizidav::kDefaultNames[s]));
  }
  EXPECT_EQ(c.path("bank_sidecar"), b.member(kSidecar));
  // "bank" is a prefix of two real keys, so this also shows that a slot key must match in full.
  EXPECT_EQ(errorOf([&] { c.path("bank"); }), "teeth: no such member slot 'bank'");
  // Returns without throwing for a complete carriage; a throw here would fail the test.
  zo::requireZizidavMembers(c);
  EXPECT_EQ(zo::zizidavSlotCount(), 4);
  EXPECT_STREQ(zo::zizidavSlotKeys()[3], "head_config");
}

// The lookup is lenient: a damaged manifest or a malformed block falls back to default names
// instead of throwing. A block counts as declared once it is a JSON object, even if its members or
// planes inside are of the wrong type.
TEST(TeethCarriage, ManifestChoiceAndBlockReading) {
  struct Case {
    const char* name;
    std::string manifest;  // manifest.json, or none when empty
    std::string meta;      // meta.json, or none when empty
    bool declared;
    std::string sidecarName;
    std::vector<std::string> planes;
  };
  // Mixes one good rename with entries that must be ignored: an empty name, the unknown slot
  // "bank", and planes that are not strings. What remains is side.json for slot 1 and the planes a
  // and b.
  const std::string renamed = R"({"zizidav":{"members":{"bank_sidecar":"side.json","head_weights":"","bank":"x"},)"
                              R"("planes":["a",3,"b",null]}})";
  // In the unreadable row the JSON opens three braces and closes one, so its rename to side.json
  // must have no effect. In the row with two blocks the first is the number 7, and the valid
  // second block must not rescue it.
  const Case cases[] = {
      {"only meta.json", "", renamed, true, "side.json", {"a", "b"}},
      {"manifest.json wins over meta.json", R"({"zizidav":{}})", renamed, true, kSidecar, {}},
      {"not readable JSON", "{\"zizidav\":{\"members\":{\"bank_sidecar\":\"side.json\"}", "", false, kSidecar, {}},
      {"block that is no object", R"({"zizidav":[1]})", "", false, kSidecar, {}},
      {"first of two blocks counts", R"({"zizidav":7,"zizidav":{"members":{"bank_sidecar":"side.json"}}})", "", false,
       kSidecar, {}},
      {"members that is no object", R"({"zizidav":{"members":["side.json"],"planes":"p"}})", "", true, kSidecar, {}},
      {"non-string name", R"({"zizidav":{"members":{"bank_sidecar":5}}})", "", true, kSidecar, {}},
  };
  for (const Case& c : cases) {
    TeethBundle b(planWith([](TeethPlan&) {}));
    ::unlink(b.member("manifest.json").c_str());
    // The bundle's own manifest was just removed, so an empty string here means the file is
    // absent, which is what lets meta.json be consulted.
    if (!c.manifest.empty()) writeFile(b.member("manifest.json"), c.manifest);
    if (!c.meta.empty()) writeFile(b.member("meta.json"), c.meta);
    // Written for every row, so a rename to side.json finds a file. Rows that keep the default
    // name use the sidecar the plan already wrote, and so all rows expect a complete carriage.
    writeFile(b.member("side.json"), "{}");
    const ZizidavCarriage got = zo::zizidavCarriage(b.dir);
    EXPECT_EQ(got.declared, c.declared) << c.name;
    EXPECT_EQ(got.names[1], c.sidecarName) << c.name;
    EXPECT_EQ(got.paths[1], b.member(c.sidecarName)) << c.name;
    EXPECT_EQ(got.names[2], "zizidav_head.v1.pt") << c.name;  // an empty name keeps the default
    EXPECT_EQ(got.planes, c.planes) << c.name;
    EXPECT_TRUE(got.complete) << c.name;
  }
}

// Lookup and load differ here: default names are enough to find all four members, but loading
// still needs a manifest and refuses without one.
TEST(TeethCarriage, NoManifestStillFindsTheMembers) {
  TeethBundle b;
  ::unlink(b.member("manifest.json").c_str());
  const ZizidavCarriage c = zo::zizidavCarriage(b.dir);
  EXPECT_TRUE(c.complete);
  EXPECT_FALSE(c.declared);
  EXPECT_EQ(loadError(b),
            "DIR carries no manifest.json or meta.json — the compose descriptor (unified.pi) the pass places its window by lives there, and placing a borrow window without it is guessing.");
}

TEST(TeethCarriage, OnePredicateNamesTheMissingMembers) {
  {
    // Leaves out the file while the manifest block still declares the set, which is what adds the
    // "declares a manifest.zizidav block" clause to the message.
    TeethBundle b(planWith([](TeethPlan& t) { t.write[3] = false; }));
    const ZizidavCarriage c = zo::zizidavCarriage(b.dir);
    EXPECT_FALSE(c.complete);
    ASSERT_EQ(c.missing, std::vector<std::string>{"head_config"});
    EXPECT_EQ(c.paths[3], b.member("zizidav_head.v1.json"));  // set whether or not the file is there
    // A try block rather than errorOf, because the typed exception's list of missing slots is
    // checked as well as its text.
    try {
      zo::requireZizidavMembers(c);
      ADD_FAILURE() << "an incomplete carriage passed";
    } catch (const zo::MissingZizidavMember& e) {
      EXPECT_EQ(e.missing, std::vector<std::string>{"head_config"});
      EXPECT_EQ(std::string(e.what()), "missing teeth member(s): head_config (zizidav_head.v1.json) — carries 3 of 4 and declares a manifest.zizidav block the members do not keep" + kOnePredicate);
    }
    // The loader has to give the same refusal as the explicit requireZizidavMembers call above.
    EXPECT_EQ(loadError(b), "missing teeth member(s): head_config (zizidav_head.v1.json) — carries 3 of 4 and declares a manifest.zizidav block the members do not keep" + kOnePredicate);
  }
  // With no block declared, the clause about it disappears from the message. The two missing slots
  // are listed in slot order, and the count is 4 - 2 = 2.
  TeethBundle b(planWith([](TeethPlan& t) {
    t.declare = false;
    t.write[0] = t.write[2] = false;
  }));
  EXPECT_EQ(loadError(b),
            "missing teeth member(s): bank_track (zizidav_bank.v1.mp4), head_weights (zizidav_head.v1.pt) — carries 2 of 4" + kOnePredicate);
}

// A path that cannot be resolved throws from the lookup itself, rather than coming back as a
// carriage with missing members. Only the throw is checked, not its wording.
TEST(TeethCarriage, UnresolvableBundlePathThrows) {
  zo::test::TempDir t;
  const std::string container = t.file("bad.wqx");
  zo::test::WqxWriter().raw("manifest.json", 1u << 20, 10).write(container);
  EXPECT_NE(errorOf([&] { zo::zizidavCarriage(container); }), "(no exception)");
}

TEST(TeethMembers, LoadsEveryField) {
  const BundlePlan plan = teethOnlyPlan();
  TeethBundle b(plan);
  const ZizidavAttachInputs in = zo::loadZizidavMembers(b.dir);
  const TeethPlan& t = plan.teethPlan;
  EXPECT_EQ(in.n_donors, 3);
  EXPECT_EQ(in.track_order, (std::vector<int32_t>{2, 1, 0}));
  // Centres are stored flat as x,y pairs, so donor d sits at 2d and 2d + 1 and three donors need
  // six values. The assertion stops the test before the loop could index past a shorter vector.
  ASSERT_EQ(in.cent.size(), 6u);
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(in.cent[2 * d], zo::test::teethCentX(t, d));
    EXPECT_EQ(in.cent[2 * d + 1], zo::test::teethCentY(t, d));
    EXPECT_EQ(in.aperture[static_cast<size_t>(d)], zo::test::teethAperture(d));
  }
  EXPECT_EQ(in.c_canon[0], 16.0);
  EXPECT_EQ(in.c_canon[1], 22.0);
  EXPECT_EQ(in.stamp.fields(), t.stamp);
  // The weights arrive as raw bytes; they are turned into a string only to compare them with the
  // fixture's text.
  EXPECT_EQ(std::string(in.head_pt.begin(), in.head_pt.end()), zo::test::teethHeadPt(t));
  EXPECT_EQ(in.head_json, zo::test::teethHeadConfigJson());
  EXPECT_EQ(in.manifest_json, b.built.manifest);
  EXPECT_EQ(in.bank_track_path, b.member("zizidav_bank.v1.mp4"));
  EXPECT_EQ(in.bank_container, "mp4");
  EXPECT_EQ(in.bank_codec, "h264");
  EXPECT_EQ(in.bank_pix_fmt, "yuv444p");
  EXPECT_EQ(in.bank_packing, "rgb24_frames");
  // The stored patch is the band from the stamp plus padding on both sides. With a pad of 2, a
  // band 6 rows high becomes 6 + 2 * 2 = 10.
  EXPECT_EQ(in.band_w, 16);
  EXPECT_EQ(in.band_h, 10);
  // Donors times height times width times three bytes a pixel: 3 * 10 * 16 * 3 = 1440.
  EXPECT_EQ(in.bandBytes(), 3 * 10 * 16 * 3);

  // The overloads taking a Manifest must agree with those taking a path; here dir is the only
  // field filled in.
  zo::Manifest m;
  m.dir = b.dir;
  EXPECT_EQ(zo::loadZizidavMembers(m).track_order, in.track_order);
  EXPECT_TRUE(zo::zizidavCarriage(m).complete);
}

#ifdef ZO_MAKE_BUNDLE_TOOL
TEST(TeethMembers, MakeBundleToolWritesLoadableMembers) {
  zo::test::TempDir t;
  const std::string dir = t.file("b");
  std::string out;
  // Standard error is merged into the captured output, so a failing tool run shows its messages in
  // the test log.
  ASSERT_EQ(zo::test::runCommand(zo::test::toolCommand(ZO_MAKE_BUNDLE_TOOL) + " --teeth --out " +
                                     zo::test::shellQuote(dir) + " 2>&1",
                                 &out),
            0)
      << out;
  EXPECT_EQ(zo::loadZizidavMembers(dir).n_donors, 3);
}
#endif

// The track is handed on as a path, not as bytes, so for a packed bundle the path has to name a
// file inside a directory ending in .zobundle, not the container itself.
TEST(TeethMembers, PackedBundleLoadsFromItsContainer) {
  TeethBundle b;
  const std::string container = b.tmp.file("packed.wqx");
  zo::test::packBundle(b.dir, container);
  const ZizidavAttachInputs in = zo::loadZizidavMembers(container);
  EXPECT_EQ(in.n_donors, 3);
  EXPECT_NE(in.bank_track_path.find(".zobundle/zizidav_bank.v1.mp4"), std::string::npos) << in.bank_track_path;
}

// Inputs near the edge of what is refused that must still load. An edit replaces a key's raw JSON
// text, and empty text drops the key, so a value may even smuggle in a second key, as the
// duplicate format row does. 1024 donors is the highest accepted count; RefusalsInLoaderOrder
// covers 1025.
TEST(TeethMembers, AcceptedVariations) {
  struct Case {
    const char* name;
    std::function<void(TeethPlan&)> change;
    std::function<void(const ZizidavAttachInputs&)> check;
  };
  const Case cases[] = {
      {"n_donors 3.9 counts as 3", [](TeethPlan& t) { t.sidecarEdits = {{"n_donors", "3.9"}}; },
       [](const ZizidavAttachInputs& in) { EXPECT_EQ(in.n_donors, 3); }},
      {"1024 donors", [](TeethPlan& t) { t.donors = 1024; },
       [](const ZizidavAttachInputs& in) { EXPECT_EQ(in.n_donors, 1024); }},
      {"no manifest geometry", [](TeethPlan& t) { t.blockEdits = {{"geometry", ""}}; },
       [](const ZizidavAttachInputs& in) { EXPECT_EQ(in.stamp.pad, 2); }},
      {"no block at all", [](TeethPlan& t) { t.declare = false; },
       [](const ZizidavAttachInputs& in) { EXPECT_EQ(in.bank_pix_fmt, "yuv444p"); }},
      {"block overrides, an empty codec wins",
       [](TeethPlan& t) {
         // Values in the manifest block win over what the sidecar's codec says. An empty string
         // still counts as a given value, so bank_codec comes out empty instead of falling back.
         t.blockEdits = {{"bank_container", "\"mkv\""}, {"bank_codec", "\"\""}, {"bank_pix_fmt", "\"rgb24\""},
                         {"bank_packing", "\"planar\""}};
       },
       [](const ZizidavAttachInputs& in) {
         EXPECT_EQ(in.bank_container, "mkv");
         EXPECT_EQ(in.bank_codec, "");
         EXPECT_EQ(in.bank_pix_fmt, "rgb24");
         EXPECT_EQ(in.bank_packing, "planar");
       }},
      {"overrides of another type count as absent", [](TeethPlan& t) { t.blockEdits = {{"bank_pix_fmt", "5"}}; },
       [](const ZizidavAttachInputs& in) { EXPECT_EQ(in.bank_pix_fmt, "yuv444p"); }},
      {"non-numbers in arrays read as 0", [](TeethPlan& t) { t.sidecarEdits = {{"aperture", "[\"a\",null,2]"}, {"c_canon", "[1,{}]"}}; },
       [](const ZizidavAttachInputs& in) {
         // Only the number survives: "a" and null become 0 and 2 stays. The array keeps its
         // length, so the count check against n_donors still passes.
         EXPECT_EQ(in.aperture, (std::vector<double>{0, 0, 2}));
         EXPECT_EQ(in.c_canon[1], 0.0);
       }},
      {"members renamed into a subdirectory",
       [](TeethPlan& t) {
         // A slash inside a member name is allowed as long as the name stays a plain relative
         // path; HostileMemberNamesAreNeverRead holds the forms that are not.
         t.names[1] = "teeth/bank.json";
         t.names[2] = "teeth/head.pt";
       },
       [](const ZizidavAttachInputs& in) { EXPECT_EQ(in.n_donors, 3); }},
      {"duplicate keys: the first counts", [](TeethPlan& t) { t.sidecarEdits = {{"format", "\"zizidav_bank.v1\",\"format\":\"v9\""}}; },
       [](const ZizidavAttachInputs& in) { EXPECT_EQ(in.n_donors, 3); }},
  };
  for (const Case& c : cases) {
    TeethBundle b(planWith(c.change));
    ZizidavAttachInputs in;
    const std::string err = withDir(errorOf([&] { in = zo::loadZizidavMembers(b.dir); }), b.dir);
    // Stops before the check callback, which would otherwise look at an input that was never
    // loaded.
    ASSERT_EQ(err, "(no exception)") << c.name;
    c.check(in);
  }
}

// Each row changes one thing of a valid bundle; the loader reports the first
// failed check, in its order.
TEST(TeethMembers, RefusalsInLoaderOrder) {
  // Starts after the file name because each use puts kSidecar in front. The row beyond int32
  // reports another count, so it reuses only the part from ", over" onwards.
  const std::string cap =
      " carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than capping: the selector is the bank's BUILD-time cap selector, and a second one here would change which donors reach the mouth while every count-based check stayed green. Rebuild the bank.";
  const std::string pixFmt =
      "DIR: neither manifest.zizidav.bank_pix_fmt nor zizidav_bank.v1.json.codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference pixels IS the borrow degrading. Refusing rather than letting it guess.";
  const std::string arrays = kSidecar + " lacks one of track_order/cent/aperture/c_canon as an array";
  // Differs from the default stamp in a single field, which is enough for the manifest and the
  // sidecar to disagree.
  std::array<int32_t, 12> other = TeethPlan().stamp;
  other[6] = 3;
  // Equal column bounds and no padding give a width of 2 - 2 + 2 * 0 = 0, while the height stays
  // 6, hence the 0x6 in the message.
  std::array<int32_t, 12> flat = TeethPlan().stamp;
  flat[9] = flat[10] = 2;  // band columns [2, 2)
  flat[11] = 0;
  // Chosen so the sums overflow 32 bits: the width is 2147483647 - 0 + 2 * 1073741824 = 4294967295
  // and the height 6 + 2 * 1073741824 = 2147483654. The exact figures in the message show that the
  // loader computes them in a wider type.
  std::array<int32_t, 12> wide = TeethPlan().stamp;
  wide[9] = 0;
  wide[10] = std::numeric_limits<int32_t>::max();
  wide[11] = 1 << 30;

  struct Case {
    const char* name;
    std::function<void(TeethPlan&)> change;
    std::string want;
  };
  // Drops the manifest's own geometry along with the sidecar edit; otherwise a row that changes
  // the sidecar's stamp would trip the disagreement check before the one it is meant to reach. The
  // edits are captured by value because the returned lambda outlives this call.
  const auto sidecar = [](std::vector<std::pair<std::string, std::string>> edits) {
    return [edits](TeethPlan& t) {
      t.sidecarEdits = edits;
      t.blockEdits = {{"geometry", ""}};
    };
  };
  // Number conversion decides several rows. A NaN donor count becomes 0 and is refused as zero,
  // while 1e30 saturates at 2147483647 and is refused by the cap. In track_order, 2.9 truncates to
  // 2 and so collides with the real 2 after it. The row with both format and count wrong pins the
  // order of those checks.
  const Case cases[] = {
      {"sidecar not JSON", sidecar({{"format", "tru"}}),
       "teeth: " + kSidecar + " is not readable JSON: teeth: bad JSON number"},
      {"manifest not JSON", [](TeethPlan& t) { t.blockEdits = {{"planes", "[1 2]"}}; },
       "teeth: DIR/manifest.json is not readable JSON: teeth: malformed JSON array"},
      {"other format", sidecar({{"format", "\"zizidav_bank.v2\""}}),
       kSidecar + " declares format 'zizidav_bank.v2', not 'zizidav_bank.v1' — this reader does not know that generation and will not guess at its keys."},
      {"format not a string", sidecar({{"format", "1"}}),
       kSidecar + " declares format '', not 'zizidav_bank.v1' — this reader does not know that generation and will not guess at its keys."},
      {"format shown safely", sidecar({{"format", "\"a\\nb\""}}),
       kSidecar + " declares format 'a\\nb', not 'zizidav_bank.v1' — this reader does not know that generation and will not guess at its keys."},
      {"format and count both wrong: format first", sidecar({{"format", "\"x\""}, {"n_donors", "0"}}),
       kSidecar + " declares format 'x', not 'zizidav_bank.v1' — this reader does not know that generation and will not guess at its keys."},
      {"no geometry", sidecar({{"geometry", ""}}), kSidecar + " carries no `geometry` stamp"},
      {"geometry not an object", sidecar({{"geometry", "[]"}}), kSidecar + " carries no `geometry` stamp"},
      {"geometry field missing", sidecar({{"geometry", R"({"canvas_w":32})"}}),
       "teeth: " + kSidecar + ".geometry lacks numeric 'canvas_h'"},
      {"geometry field a string", sidecar({{"geometry", R"({"canvas_w":"32"})"}}),
       "teeth: " + kSidecar + ".geometry lacks numeric 'canvas_w'"},
      {"manifest geometry differs",
       [other](TeethPlan& t) { t.blockEdits = {{"geometry", zo::test::teethGeometryJson(other)}}; },
       "teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " + stampText(other) + " vs " +
           kSidecar + " " + stampText(TeethPlan().stamp) +
           "; refusing to place a window on a rectangle the two halves of the bundle do not agree on."},
      {"manifest geometry incomplete", [](TeethPlan& t) { t.blockEdits = {{"geometry", R"({"canvas_w":32})"}}; },
       "teeth: manifest.zizidav.geometry lacks numeric 'canvas_h'"},
      {"flat band", sidecar({{"geometry", zo::test::teethGeometryJson(flat)}}),
       "teeth stamp yields a non-positive stored patch (0x6)"},
      {"patch beyond int32", sidecar({{"geometry", zo::test::teethGeometryJson(wide)}}),
       "teeth stamp yields a stored patch of 4294967295x2147483654, beyond the 32-bit size range"},
      {"no n_donors", sidecar({{"n_donors", ""}}), "teeth: " + kSidecar + " lacks numeric 'n_donors'"},
      {"n_donors a string", sidecar({{"n_donors", "\"3\""}}), "teeth: " + kSidecar + " lacks numeric 'n_donors'"},
      {"zero donors", sidecar({{"n_donors", "0"}}), kSidecar + " says n_donors=0"},
      {"negative donors", sidecar({{"n_donors", "-5"}}), kSidecar + " says n_donors=-5"},
      {"NaN donors", sidecar({{"n_donors", "nan"}}), kSidecar + " says n_donors=0"},
      {"1025 donors", sidecar({{"n_donors", "1025"}}), kSidecar + cap},
      {"donors beyond int32", sidecar({{"n_donors", "1e30"}}),
       kSidecar + " carries n_donors=2147483647" + cap.substr(cap.find(", over"))},
      {"no track_order", sidecar({{"track_order", ""}}), arrays},
      {"cent an object", sidecar({{"cent", "{}"}}), arrays},
      {"no aperture", sidecar({{"aperture", ""}}), arrays},
      {"c_canon a number", sidecar({{"c_canon", "7"}}), arrays},
      {"counts disagree", sidecar({{"n_donors", "4"}}),
       kSidecar + " says n_donors=4 but carries track_order=3, cent=3, aperture=3 — a count mismatch silently mis-orders the donors."},
      {"one aperture short", sidecar({{"aperture", "[1,2]"}}),
       kSidecar + " says n_donors=3 but carries track_order=3, cent=3, aperture=2 — a count mismatch silently mis-orders the donors."},
      {"c_canon of three", sidecar({{"c_canon", "[1,2,3]"}}), kSidecar + " c_canon is not a pair"},
      {"order repeats", sidecar({{"track_order", "[1,0,1]"}}),
       kSidecar + " track_order is not a permutation (reference 1 appears twice) — the inverse permutation would leave a reference slot never written and the pass would blend uninitialised memory into a real mouth."},
      {"order out of range", sidecar({{"track_order", "[0,3,1]"}}), kSidecar + " track_order[1]=3 is outside [0,3)"},
      // NaN truncates to 0, 1e300 saturates: entry 1 is out of range.
      {"order NaN and huge", sidecar({{"track_order", "[nan,1e300,-1e300]"}}),
       kSidecar + " track_order[1]=2147483647 is outside [0,3)"},
      {"order negative", sidecar({{"track_order", "[0,-1,1]"}}), kSidecar + " track_order[1]=-1 is outside [0,3)"},
      {"order 2.9 truncates to 2", sidecar({{"track_order", "[2.9,2,0]"}}),
       kSidecar + " track_order is not a permutation (reference 2 appears twice) — the inverse permutation would leave a reference slot never written and the pass would blend uninitialised memory into a real mouth."},
      {"cent entry of one", sidecar({{"cent", "[[1,2],[10],[3,4]]"}}), kSidecar + " cent[1] is not an (x,y) pair"},
      {"cent entry a number", sidecar({{"cent", "[[1,2],[3,4],5]"}}), kSidecar + " cent[2] is not an (x,y) pair"},
      {"empty block pix_fmt wins", [](TeethPlan& t) { t.blockEdits = {{"bank_pix_fmt", "\"\""}}; }, pixFmt},
      {"codec not an object", sidecar({{"codec", "\"h264\""}}), pixFmt},
      {"codec without pix_fmt", sidecar({{"codec", R"({"codec":"h264"})"}}), pixFmt},
  };
  for (const Case& c : cases) {
    TeethBundle b(planWith(c.change));
    EXPECT_EQ(loadError(b), c.want) << c.name;
  }
}

// A name that is not a plain path inside the bundle leaves its slot missing with an empty path.
// The loader then reports the refused name, not the general missing-member message.
TEST(TeethMembers, HostileMemberNamesAreNeverRead) {
  struct Case {
    const char* name;
    std::string member;
  };
  const Case cases[] = {
      {"parent", "../outside.json"}, {"absolute", "/etc/passwd"},      {"inner parent", "teeth/../../x.json"},
      {"dot", "./bank.json"},        {"backslash", "teeth\\bank.json"}, {"trailing slash", "teeth/"},
      {"double slash", "a//b.json"}, {"dot dot", ".."},
  };
  for (const Case& c : cases) {
    BundlePlan plan = teethOnlyPlan();
    // With no sidecar under the default name, the slot can be filled only through the name under
    // test.
    plan.teethPlan.write[1] = false;
    std::string inJson;  // JSON escapes the backslash
    for (char ch : c.member) inJson += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    plan.teethPlan.blockEdits = {{"members", "{\"bank_sidecar\":\"" + inJson + "\"}"}};
    TeethBundle b(plan);
    // A valid sidecar is placed outside the bundle, so a reader that did follow a name to it would
    // load it and fail the expectations below.
    writeFile(b.tmp.file("outside.json"), zo::test::teethSidecarJson(plan.teethPlan));
    const ZizidavCarriage carriage = zo::zizidavCarriage(b.dir);
    EXPECT_FALSE(carriage.complete) << c.name;
    EXPECT_EQ(carriage.missing, std::vector<std::string>{"bank_sidecar"}) << c.name;
    EXPECT_EQ(carriage.paths[1], "") << c.name;
    // The message quotes the decoded name, so the backslash appears once here although the
    // manifest text holds it doubled.
    const std::string want = "teeth: manifest.zizidav.members.bank_sidecar names '" + c.member +
                             "', which is not a plain member name inside the bundle — refusing to read it";
    EXPECT_EQ(carriage.refused, std::vector<std::string>{want}) << c.name;
    EXPECT_EQ(loadError(b), want) << c.name;
  }
}

TEST(TeethMembers, LinksMustStayInsideTheBundle) {
  BundlePlan plan = teethOnlyPlan();
  // Both files are left unwritten because the test puts symbolic links under their names.
  plan.teethPlan.write[1] = plan.teethPlan.write[3] = false;
  TeethBundle b(plan);
  const std::string outside = b.tmp.file("outside.json");
  writeFile(outside, zo::test::teethSidecarJson(plan.teethPlan));
  // An absolute link to a valid sidecar outside the bundle: the content is good, so only its
  // location can cause the refusal.
  ASSERT_EQ(::symlink(outside.c_str(), b.member(kSidecar).c_str()), 0);
  ::mkdir(b.member("real").c_str(), 0755);
  writeFile(b.member("real/head.json"), zo::test::teethHeadConfigJson());
  // A relative target is resolved from the directory holding the link, so this one leads to
  // DIR/real/head.json.
  ASSERT_EQ(::symlink("real/head.json", b.member("zizidav_head.v1.json").c_str()), 0);  // inside: fine

  const ZizidavCarriage c = zo::zizidavCarriage(b.dir);
  // Only the sidecar is missing, which shows that the head_config link was accepted.
  EXPECT_EQ(c.missing, std::vector<std::string>{"bank_sidecar"});
  const std::string want = "teeth: member bank_sidecar (zizidav_bank.v1.json) leads out of the bundle directory DIR through a link — refusing to read it";
  ASSERT_EQ(c.refused.size(), 1u);
  EXPECT_EQ(withDir(c.refused[0], b.dir), want);
  EXPECT_EQ(loadError(b), want);

  // A link that stays inside is followed.
  ::unlink(b.member(kSidecar).c_str());
  writeFile(b.member("real/side.json"), zo::test::teethSidecarJson(plan.teethPlan));
  // The target contains ".." yet ends up inside the bundle. Links are judged by where they lead,
  // unlike member names in the manifest, which are refused for containing "..".
  ASSERT_EQ(::symlink("real/../real/side.json", b.member(kSidecar).c_str()), 0);
  EXPECT_EQ(loadError(b), "(no exception)");
}

// The lookup does not vouch that a member can be read. A FIFO counts as present, and it is the
// load that refuses it; the same goes for files over their size cap.
TEST(TeethMembers, SpecialFilesAndSizeCaps) {
  const std::string pt = "zizidav_head.v1.pt";
  {
    TeethBundle b(planWith([](TeethPlan& t) { t.write[2] = false; }));
    ASSERT_EQ(::mkfifo(b.member(pt).c_str(), 0644), 0);
    // Opened without blocking; a reader that blocked would be released and named.
    bool complete = false;
    EXPECT_EQ(zo::test::errorOfUnblocked(b.member(pt), [&] { complete = zo::zizidavCarriage(b.dir).complete; }),
              "(no exception)");
    EXPECT_TRUE(complete);
    EXPECT_EQ(withDir(zo::test::errorOfUnblocked(b.member(pt), [&] { zo::loadZizidavMembers(b.dir); }), b.dir),
              "teeth: cannot open DIR/" + pt);
  }
  {
    // A directory under the member's name also gets past the presence check, since the error is
    // about opening it and not about a missing member.
    TeethBundle b(planWith([](TeethPlan& t) { t.write[2] = false; }));
    ::mkdir(b.member(pt).c_str(), 0755);
    EXPECT_EQ(loadError(b), "teeth: cannot open DIR/" + pt);
  }
  // Grows an empty file to the given size without writing its contents. The assertion inside the
  // lambda leaves only the lambda on failure, not the test.
  const auto sized = [](const std::string& path, off_t bytes) {
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), bytes), 0);
  };
  {
    TeethBundle b;
    // Exactly 16 MiB, 16777216 bytes, is still accepted, and one byte more is refused. The file
    // holds nothing but zeros, so the load succeeding also shows that the weights are not parsed
    // at this stage.
    sized(b.member(pt), off_t{16} << 20);
    EXPECT_EQ(zo::loadZizidavMembers(b.dir).head_pt.size(), size_t{16} << 20);
    sized(b.member(pt), (off_t{16} << 20) + 1);
    EXPECT_EQ(loadError(b), "teeth: DIR/" + pt +
                                " holds 16777217 bytes, over the 16 MiB a teeth member of its kind may hold — refusing to read it");
  }
  TeethBundle b;
  // The head configuration has a smaller cap: 4 MiB is 4194304 bytes, and this file is one byte
  // over.
  sized(b.member("zizidav_head.v1.json"), (off_t{4} << 20) + 1);
  EXPECT_EQ(loadError(b), "teeth: DIR/zizidav_head.v1.json holds 4194305 bytes, over the 4 MiB a teeth member of its kind may hold — refusing to read it");
}

TEST(TeethMembers, ReorderPlacesEachPatchAtItsDonor) {
  ZizidavAttachInputs in;
  in.n_donors = 3;
  // Entry i names the donor that track patch i belongs to: patch 0 goes to donor 2, patch 1 to
  // donor 0 and patch 2 to donor 1.
  in.track_order = {2, 0, 1};
  in.band_w = 2;
  in.band_h = 1;
  // A patch is 2 * 1 * 3 = 6 bytes, and each byte holds its patch's track position. In donor order
  // the result is therefore six 1s, six 2s and six 0s.
  const std::vector<uint8_t> track = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  // Filled with 9, a value the track does not contain, so a byte left unwritten would show.
  std::vector<uint8_t> donor(track.size(), 9);
  zo::reorderTrackToDonor(in, track.data(), donor.data());
  EXPECT_EQ(donor, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0}));

  struct Case {
    const char* name;
    std::function<void(ZizidavAttachInputs&)> change;
    std::string want;
  };
  // With -2 by -1 the product is positive, so the sign of each side has to be checked, not just
  // the stride. Both bad orders start with a valid 2, which means that copying while checking
  // would already have written donor 2 before the fault at entry 1.
  const Case cases[] = {
      {"count mismatch", [](ZizidavAttachInputs& r) { r.n_donors = 4; }, "teeth: track_order does not match n_donors"},
      {"zero stride", [](ZizidavAttachInputs& r) { r.band_w = 0; }, "teeth: zero reference stride"},
      {"negative size", [](ZizidavAttachInputs& r) { r.band_w = -2, r.band_h = -1; },
       "teeth: a stored patch of -2x-1 has no byte size"},
      {"out of range", [](ZizidavAttachInputs& r) { r.track_order = {2, 3, 1}; },
       "teeth: track_order[1]=3 does not place a patch of a permutation of [0,3)"},
      {"repeat", [](ZizidavAttachInputs& r) { r.track_order = {2, 2, 1}; },
       "teeth: track_order[1]=2 does not place a patch of a permutation of [0,3)"},
  };
  for (const Case& c : cases) {
    ZizidavAttachInputs r = in;
    c.change(r);
    std::vector<uint8_t> out(track.size(), 9);
    EXPECT_EQ(errorOf([&] { zo::reorderTrackToDonor(r, track.data(), out.data()); }), c.want) << c.name;
    // All checks have to finish before the first copy, so a refused call leaves the caller's
    // buffer as it was.
    EXPECT_EQ(out, std::vector<uint8_t>(track.size(), 9)) << c.name << ": written before the refusal";
  }
  // The order and sizes are valid here, so the null source pointer is the only reason for the
  // refusal.
  EXPECT_EQ(errorOf([&] { zo::reorderTrackToDonor(in, nullptr, donor.data()); }), "teeth: null band buffer");
}

}  // namespace
