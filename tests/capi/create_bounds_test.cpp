// What a bundle's numbers and names may cost zo_create: counts are capped before
// anything of their size is read, and a refusal quotes a bounded part of its input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capi/capi_fixture.h"
#include "support/child_run.h"

namespace zo::test {
namespace {

// zo_create's result as a text ("(created)" or the refusal), the bundle's directory
// shown as DIR.
std::string createText(const CapiBundle& b) {
  zo_ctx* ctx = zo_create(b.dir().c_str(), "probe", 1, nullptr);
  zo_destroy(ctx);
  std::string text = ctx ? "(created)" : zo_last_error();
  for (size_t at; (at = text.find(b.dir())) != std::string::npos;) text.replace(at, b.dir().size(), "DIR");
  return text;
}

// The byte index of each value of top-level key "H" in manifest text.
std::vector<size_t> valuesOfH(const std::string& text) {
  std::vector<size_t> at;
  for (size_t k = text.find("\"H\""); k != std::string::npos; k = text.find("\"H\"", k + 1)) {
    size_t v = text.find(':', k) + 1;
    while (text[v] == ' ') ++v;
    at.push_back(v);
  }
  return at;
}

// A manifest of a million repeats, or a member name of 100 KB: the refusal names
// the first of them and counts or cuts the rest.
TEST(CreateBounds, RefusalsQuoteABoundedPartOfTheInput) {
  {
    SCOPED_TRACE("key written a million times");
    constexpr int kRepeats = 1000000;
    BundlePlan plan = capiPlan();
    plan.manifestFields.assign(1, "\"H\": 1");
    for (int k = 1; k < kRepeats; ++k) plan.manifestFields[0] += ", \"H\": 1";
    const CapiBundle b(plan);
    const std::vector<uint8_t> bytes = readFile(b.path("manifest.json"));
    const std::vector<size_t> at = valuesOfH(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(at.size(), static_cast<size_t>(kRepeats) + 1);
    std::string list;
    for (size_t k = 0; k < 16; ++k) list += (k ? ", byte " : "byte ") + std::to_string(at[k]);
    EXPECT_EQ(createText(b),
              "zo_create: manifest: key \"H\" is AMBIGUOUS — " + std::to_string(at.size()) + " scalar occurrences (" +
                  list + " and " + std::to_string(at.size() - 16) +
                  " more). A loader that picks one silently installs a number nobody checks. Rename the colliding "
                  "key (a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, "
                  "crop/crop_size, amount, sigma, ksize, frames, M_src_w/paste_source_width, "
                  "M_src_h/paste_source_height), or produce the bundle with the legacy manifest layout.");
  }
  {
    SCOPED_TRACE("member name of 100 KB");
    BundlePlan plan = capiPlan();
    plan.rawPrior = false;
    plan.streamedPrior = false;
    const std::string name(100000, 'p');
    plan.manifestFields.push_back("\"P_hevc\": \"" + name + "\"");
    const CapiBundle b(plan);
    // The path is cut at the same 4096 bytes: DIR and "/" come first.
    const std::string path = b.dir() + "/" + name;
    std::string shownPath = path.substr(0, 4096) + "... (" + std::to_string(path.size()) + " bytes)";
    shownPath.replace(0, b.dir().size(), "DIR");
    EXPECT_EQ(createText(b), "zo_create: this bundle's manifest names P_hevc '" + name.substr(0, 4096) +
                                 "... (100000 bytes)' and the file is not there (" + shownPath +
                                 ") — the renderer has no warp prior. REFUSING to create a session.");
  }
}

// Bytes a table reads stay resident once; ThreadSanitizer's shadow and meta shadow
// of memory written by a read measure some 6.5 times it.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kResidentPerTableByte = 7;
#else
constexpr int64_t kResidentPerTableByte = kResidentPerReadByte;
#endif

// Frame counts are capped before any member of their size is read, and each table
// is read once into its own array. Each case runs in a child, which measures its
// peak growth; the members grown to a count's sizes are sparse.
TEST(CreateBounds, FrameCountsAreCappedAndTablesReadOnce) {
  constexpr int64_t kCap = 65536;
  constexpr int64_t kKeypointRow = 63 * 4;  // 21 keypoints x (x, y, z), float32
  struct Row {
    const char* name;
    const char* key;  // manifest key set to `count`; none for the control
    int64_t count;
    std::vector<std::pair<std::string, int64_t>> members;  // grown to these sizes
    std::string want;
    int64_t readKiB = 0;  // what the case holds on purpose on top of the control
  };
  const int64_t nt = 20000000, frames = 2000000;
  const std::vector<Row> rows = {
      {"valid control", nullptr, 0, {}, "(created)"},
      {"NT of 2e7 with members of its sizes", "NT", nt,
       {{"pooled64.f16", nt * 131072}, {"P.f16", nt * 32 * 32 * 6}, {"M.f32", nt * 24}},
       "zo_create: manifest: NT 20000000 is more than the 65536 source frames a bundle may declare"},
      {"NT one past its cap", "NT", kCap + 1, {},
       "zo_create: manifest: NT 65537 is more than the 65536 source frames a bundle may declare"},
      {"frames of 2e6 with members of its sizes", "frames", frames,
       {{"drive/xs.f32", frames * kKeypointRow}, {"drive/xd.f32", frames * kKeypointRow}, {"drive/si.i32", frames * 4}},
       "zo_create: manifest: frames 2000000 is more than the 65536 idle-loop frames a bundle may declare"},
      {"frames one past its cap", "frames", kCap + 1, {},
       "zo_create: manifest: frames 65537 is more than the 65536 idle-loop frames a bundle may declare"},
      // Both keypoint tables and the indices held once: a copy of one table on the
      // way would add 16 MiB.
      {"frames at its cap", "frames", kCap,
       {{"drive/xs.f32", kCap * kKeypointRow}, {"drive/xd.f32", kCap * kKeypointRow}, {"drive/si.i32", kCap * 4}},
       "(created)", (2 * kCap * kKeypointRow + kCap * 4) >> 10},
  };
  int64_t controlKiB = -1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CapiBundle b;  // built again in each child
    if (r.key) setManifestValue(b.dir(), r.key, std::to_string(r.count));
    for (const auto& [member, bytes] : r.members) {
      ASSERT_EQ(::truncate(b.path(member).c_str(), static_cast<off_t>(bytes)), 0) << member;
    }
    const ChildRun run = inChild([&] { return createText(b); });
    // No ASSERT here: the child runs the rows before its own to reach it.
    EXPECT_EQ(run.text, r.want);
    EXPECT_GE(run.peakGrowthKiB, 0);
    if (controlKiB < 0) controlKiB = run.peakGrowthKiB;
    EXPECT_LT(run.peakGrowthKiB, controlKiB + kResidentPerTableByte * (r.readKiB + (4 << 10)));
  }
}

// A crop the paste would refuse at the first paste is refused when the bundle opens.
TEST(CreateBounds, ACropThePasteRefusesIsRefusedAtCreate) {
  struct Case {
    int crop;
    std::string want;
  };
  for (const Case& c : {Case{1024, "(created)"},
                        Case{1025, "zo_create: manifest: crop 1025 is larger than the 1024 a bundle may declare (the "
                                   "largest side the paste takes)"}}) {
    SCOPED_TRACE(c.crop);
    BundlePlan plan = capiPlan();
    plan.nt = 1;
    plan.crop = c.crop;
    plan.streamedPrior = false;
    const CapiBundle b(plan);
    EXPECT_EQ(createText(b), c.want);
  }
}

// The files of the bundle that this process maps, by their names in it.
std::set<std::string> mappedMembers(const std::string& dir) {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(dir + "/");
    if (at != std::string::npos) names.insert(line.substr(at + dir.size() + 1));
  }
  return names;
}

// Only the per-frame priors are mapped (zo/zo.h: members must not change while a
// context is open); every other member, the director and the driver video included,
// is read, so a member cut short after zo_create can cost nothing but a refusal.
TEST(CreateBounds, OnlyThePerFramePriorsAreMapped) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  const std::array<float, 63> kp = keypoints(3);
  const float* crop = zo_render_kp_crop(ctx.get(), 1, kp.data(), kp.data());
  ASSERT_NE(crop, nullptr) << zo_last_error();
  std::vector<uint8_t> frame(rgbBytes(ctx.get()));
  ASSERT_EQ(zo_paste_crop(ctx.get(), 1, crop, frame.data(), frame.size()), 1) << zo_last_error();
  ASSERT_NE(zo_target_frame(ctx.get(), 2), nullptr) << zo_last_error();
  EXPECT_EQ(mappedMembers(b.dir()), (std::set<std::string>{"P.f16", "pooled64.f16"}));
}

}  // namespace
}  // namespace zo::test
