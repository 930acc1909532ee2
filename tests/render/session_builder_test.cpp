// The director session builder: provider texts, the environment switches, the
// notes of the rewrites in their order, one read of the model member, and the
// profile written beside its prefix.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/zo_text.h"
#include "render/zo_director_ep.h"
#include "render/zo_renderer_impl.h"
#include "renderer_fixture.h"

namespace {

using zo::test::Build;
using zo::test::ProbeDirector;
using zo::test::SourceCone;

TEST(DirectorEp, ProviderTextsAndCoremlUnits) {
  struct Case {
    const char* ep;
    bool isCpu;
    // The units are kept as written even when coremlComputeUnits has no match for them: "GPU" and
    // "gpus" stay as they are and give ALL, because the match is exact and respects case.
    const char* units;
    const char* computeUnits;
  } cases[] = {
      {"", true, "", "ALL"},
      {"coreml", false, "all", "ALL"},
      {"coreml:", false, "all", "ALL"},
      {"coreml:cpu", false, "cpu", "CPUOnly"},
      {"coreml:gpu", false, "gpu", "CPUAndGPU"},
      {"coreml:ane", false, "ane", "CPUAndNeuralEngine"},
      {"coreml:GPU", false, "GPU", "ALL"},
      {"coreml:gpus", false, "gpus", "ALL"},
      {"coremlXane", false, "ane", "CPUAndNeuralEngine"},
      {"coreml:all", false, "all", "ALL"},
  };
  // The table also pins the edges of the parser. "coreml" and "coreml:" both mean the units "all",
  // and the one character after "coreml" is not examined, so "coremlXane" gives the same as
  // "coreml:ane".
  for (const Case& c : cases) {
    const zo::DirectorEp ep = zo::parseDirectorEp(c.ep);
    EXPECT_EQ(ep.isCpu, c.isCpu) << c.ep;
    EXPECT_EQ(ep.units, c.units) << c.ep;
    EXPECT_STREQ(zo::coremlComputeUnits(ep.units), c.computeUnits) << c.ep;
  }
  // The CPU is asked for with the empty text, so "cpu" is refused like any other unknown name. A
  // leading blank or capitals are not forgiven either.
  for (const char* ep : {"xnnpack", "xnnpackX", "cuda", "neon", "cpu", " coreml", "CoreML"}) {
    EXPECT_NE(zo::test::errorOf([&] { zo::parseDirectorEp(ep); }), "(no exception)") << ep;
  }
  // The message carries a backslash and an n in place of the line break, so a refused text cannot
  // spread over two lines of a log.
  EXPECT_EQ(zo::test::errorOf([] { zo::parseDirectorEp("cu\nda"); }), "Renderer: unknown ep 'cu\\nda'");
}

TEST(SessionBuilder, OnCoremlTheConeIsSplitOffOnlyWhereTheGpuCannotTakeTheDirector) {
  const auto b = zo::test::probeBundle({{.key = "split", .cone = SourceCone::split}});
  const std::vector<uint8_t> bytes = zo::test::readFile(b->dir() + "/model_split.onnx");
  struct Case {
    const char* units;
    bool split;
  } cases[] = {{"cpu", true}, {"ane", true}, {"all", false}, {"gpu", false}, {"GPU", true}};
  zo::ort::api();
  for (const Case& c : cases) {
    // A new Impl for each case, because a successful split leaves its prepSession in the Impl and
    // the next case would find it there.
    zo::Renderer::Impl d(*b->identity, "split", 1, zo::test::kCrop);
    d.options = zo::rendererSessionOptions(1, false);
    zo::test::StderrCapture capture;
    const bool split = zo::hoistSourceCone(d, bytes, zo::DirectorEp{false, c.units}, false);
    const Build shown{nullptr, "", capture.take()};
    EXPECT_EQ(split, c.split) << c.units;
    // The return value and the session must agree: true comes with a session for the cone, false
    // with none, as callers would otherwise run a graph whose boundary input nobody computes.
    EXPECT_EQ(bool(d.prepSession), c.split) << c.units;
    const std::string refused = std::string("[zo] source-cone hoist NOT applied (split): CoreML unit set '") + c.units +
                                "' can place the director on the GPU and the 12.58 MB boundary input would cross that "
                                "partition every frame (measured 0.61x on an M4) — the cone stays in the graph";
    // One comparison for both outcomes: the first line must be the refusal where the cone stays,
    // and must be something else where it is split. at(0) throws when nothing was printed, so
    // silence fails as well.
    EXPECT_EQ(shown.lines().at(0) == refused, !c.split) << shown.log;
  }
}

TEST(SessionBuilder, NotesComeInTheOrderOfTheRewrites) {
  zo::test::BundlePlan plan = zo::test::rendererPlan();
  plan.directors = {{.key = "zoo", .gridSample = true, .studentBlend = true, .headResize = true}};
  // A lip template whose compose-v2 block the reader refuses.
  std::string lip = zo::test::lipTemplateJson(zo::test::kCrop);
  // Placed before the last character, which has to be the closing brace of the template's JSON.
  // The text then stays valid JSON with one more member at its end.
  lip.insert(lip.size() - 1, ", \"compose_v2\": {\"schema\": \"compose-v2-structure-v0\", \"graphs\": {}}");
  // The altered text goes in as an extra member under the template's file name, and
  // plan.lipTemplate is not set here.
  plan.extraMembers = {{"lip_template.v1.json", lip}};
  const zo::test::DirectorBundle b(plan);
  // Asks for the single warp node on a director that has no warp block, so that the refusal of
  // that rewrite appears among the notes too.
  zo::test::ScopedEnv warp("ZO_WARP_NODE", "yes");
  const Build built = zo::test::buildRenderer(b, "zoo");
  ASSERT_EQ(built.error, "") << built.log;
  // The three refusals come first (compose v2, warp, source cone), then the three rewrites with
  // their node counts, then the contour bind that steps in for the refused compose v2, and the
  // provider last.
  const std::vector<std::string> want = {
      "[zo] !!! compose v2 NOT spliced (zoo): lip_template.v1.json compose_v2 schema 'compose-v2-structure-v0' is not "
      "'compose-v2-structure-v1' — this session falls back to the load-time lip-contour bind (staged rollout)",
      "[zo] director warp NOT moved to one node (not one Concat consuming P_rgb) — the graph loads exactly as it did "
      "before",
      "[zo] source-cone hoist NOT applied (zoo): expected exactly one Concat consuming P_rgb, found 0",
      "[zo] std GridSample -> com.zentrova::GridSampleFast load-time rewrite: 1 node(s) (zoo)",
      "[zo] L3 student blend MatMul -> Gemm load-time normalisation: 1 node(s) (zoo) — a pre-2026-09-11 student; as "
      "MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes the GPU",
      "[zo] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: 1 node(s) (zoo) — the "
      "same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP and no "
      "CoreML/NNAPI EP can claim it",
      "[zo] compose alpha: LIP CONTOUR (zoo) — Min(a, lip_delivery) bound at load, 4 verts, feather 2.0 px; the "
      "graph's ellipse is not reachable in this session",
      "[zo] director ep=cpu (ORT CPU EP)",
  };
  // The whole list is compared, so a note that is missing, doubled or out of place fails, and so
  // does a new one. Changing a note's text or the order of the rewrites means changing this list.
  EXPECT_EQ(built.lines(), want);
}

TEST(SessionBuilder, AComposeV2StructureIsSplicedAndFedTheContour) {
  const auto b = zo::test::probeBundle({{.key = "cv2", .batch = 2, .composeV2 = true}}, true);
  const Build built = zo::test::buildRenderer(*b, "cv2");
  ASSERT_EQ(built.error, "") << built.log;
  // A single COMPOSE V2 note takes the place of the "compose alpha" note, and here it comes before
  // the source-cone note.
  const std::vector<std::string> want = {
      "[zo] source-cone hoist NOT applied (cv2): expected exactly one Concat consuming P_rgb, found 0",
      "[zo] compose: COMPOSE V2 (cv2) — lip contour + mouth-window compose + seam match, spliced at load from the "
      "structure lip_template.v1.json carries (sha-bound to this member); lip_delivery fed from the plate-template-v1 "
      "contour, 4 verts, feather 2.0 px",
      "[zo] director ep=cpu (ORT CPU EP)",
  };
  EXPECT_EQ(built.lines(), want);
  // The structure's compose: the probe's planes plus 4 x the contour.
  const int src[2] = {3, 1};
  std::vector<float> ks, kd;
  for (uint32_t i = 0; i < 2; ++i) {
    const auto s = zo::test::keypointFrame(40 + i), d = zo::test::keypointFrame(50 + i);
    ks.insert(ks.end(), s.begin(), s.end());
    kd.insert(kd.end(), d.begin(), d.end());
  }
  const float* out = built.renderer->render(src, ks.data(), kd.data(), 2);
  for (int i = 0; i < 2; ++i) {
    std::vector<float> want = zo::test::probePlanes(b->plan, src[i], &ks[63 * i], &kd[63 * i]);
    const std::vector<float> lip = zo::test::lipContour(b->manifest, &kd[63 * i]);
    // composed() is not used because it cuts the contour at 1, while this structure adds 4 times
    // the contour as it is. The remainder gives each of the three planes the same contour: p =
    // 1024 starts again at lip[0].
    for (size_t p = 0; p < want.size(); ++p) want[p] += 4.0f * lip[p % zo::test::kPlane];
    EXPECT_LT(zo::test::maxDiff(out + zo::test::kCropFloats * i, want.data(), want.size()), 1e-6) << "item " << i;
  }
}

TEST(SessionBuilder, WithoutALipTemplateTheEllipseIsNoted) {
  const auto b = zo::test::probeBundle({{.key = "plain", .compose = false}});
  const Build built = zo::test::buildRenderer(*b, "plain");
  ASSERT_EQ(built.error, "");
  // The ELLIPSE note stands before the source-cone note, whereas the LIP CONTOUR note of a bound
  // contour comes after the rewrites.
  const std::vector<std::string> want = {
      "[zo] !!! compose alpha: ELLIPSE (plain) — this bundle carries no lip_template.v1.json, so the director "
      "generates the over-covering elliptical region the contour replaces. BACKFILL IT: "
      "models/lumenta-2/tools/carry_lip_template_fleet",
      "[zo] source-cone hoist NOT applied (plain): expected exactly one Concat consuming P_rgb, found 0",
      "[zo] director ep=cpu (ORT CPU EP)",
  };
  EXPECT_EQ(built.lines(), want);
}

// Matches the beginning of a line, so a case can name a note without the details at its end. It
// sees what lines() keeps, so text that does not start with "[zo" is not found.
bool hasLine(const Build& b, const std::string& start) {
  for (const std::string& line : b.lines()) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

TEST(SessionBuilder, EnvironmentSwitches) {
  const auto b = zo::test::probeBundle(
      {{.key = "warp", .cone = SourceCone::warpBlock}, {.key = "zoo", .gridSample = true}}, true);
  // The count is part of the expected text: replacing the probe's warp block has to remove 17
  // nodes.
  const std::string moved = "[zo] director warp -> com.zentrova::WarpDirector (17 nodes removed";
  const std::string notMoved = "[zo] director warp NOT moved to one node (";
  const std::string hoisted = "[zo] source-cone hoist: ";
  const std::string skipped = "[zo] source-cone hoist SKIPPED (warp)";
  const std::string gsNote = "[zo] std GridSample -> com.zentrova::GridSampleFast";
  const std::string gsOff = "[zo] ZO_GS_REWRITE=0: load-time std GridSample";
  struct Case {
    const char* key;
    // Null leaves the variable unset. By the cases, unset, empty and anything that starts with 0,
    // such as "0x", mean off, while "1" and "yes" mean on. When the warp is moved, the source-cone
    // hoist is skipped.
    const char* warpNode;
    // A value that starts with 0 takes the com.zentrova domain away. This switch wins over the
    // other two: the warp node is refused with a note, and the grid-sample rewrite stays silent
    // even when ZO_GS_REWRITE is "0".
    const char* gsFast;
    // Turns off just the GridSample rewrite, and unlike ZO_GS_FAST it says so in the log. "0" and
    // "0x" are off, "1" and unset are on.
    const char* gsRewrite;
    // Starts of lines that must appear and starts that must not. The absent list matters as much,
    // since an outcome and its opposite could otherwise both be printed unnoticed.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"warp", nullptr, nullptr, nullptr, {hoisted, gsNote}, {moved, notMoved, skipped}},
      {"warp", "", nullptr, nullptr, {hoisted}, {moved, notMoved}},
      {"warp", "0", nullptr, nullptr, {hoisted}, {moved, notMoved}},
      {"warp", "0x", nullptr, nullptr, {hoisted}, {moved, notMoved}},
      {"warp", "1", nullptr, nullptr, {moved, skipped}, {hoisted}},
      {"warp", "yes", nullptr, nullptr, {moved, skipped}, {hoisted}},
      // No WarpDirector without its domain: a note, and the graph loads as it was.
      {"warp",
       "1",
       "0",
       nullptr,
       {notMoved + "ZO_GS_FAST=0 leaves the com.zentrova domain unregistered, so no WarpDirector node is inserted)",
        hoisted},
       {moved, gsNote}},
      {"zoo", nullptr, nullptr, "0", {gsOff}, {gsNote}},
      {"zoo", nullptr, nullptr, "0x", {gsOff}, {gsNote}},
      {"zoo", nullptr, nullptr, "1", {gsNote}, {gsOff}},
      {"zoo", nullptr, "0", nullptr, {}, {gsNote, gsOff}},
      {"zoo", nullptr, "01", "0", {}, {gsNote, gsOff}},
  };
  for (const Case& c : cases) {
    // The three guards live for one round of the loop, so a case's settings do not reach the next
    // one. They stand before the build because that is when the switches have to be in force.
    zo::test::ScopedEnv warp("ZO_WARP_NODE", c.warpNode);
    zo::test::ScopedEnv fast("ZO_GS_FAST", c.gsFast);
    zo::test::ScopedEnv rewrite("ZO_GS_REWRITE", c.gsRewrite);
    const Build built = zo::test::buildRenderer(*b, c.key);
    // An unset variable is shown as "-", which keeps it apart from one set to the empty text.
    const std::string what = std::string(c.key) + " warp=" + (c.warpNode ? c.warpNode : "-") +
                             " fast=" + (c.gsFast ? c.gsFast : "-") + " rewrite=" + (c.gsRewrite ? c.gsRewrite : "-");
    ASSERT_EQ(built.error, "") << what;
    for (const std::string& line : c.present) EXPECT_TRUE(hasLine(built, line)) << what << ": " << line << "\n" << built.log;
    for (const std::string& line : c.absent) EXPECT_FALSE(hasLine(built, line)) << what << ": " << line;
    // Whatever was rewritten, the probe's crop comes through.
    const int si = 2;
    const auto kp = zo::test::keypointFrame(7);
    const float* out = built.renderer->render(&si, kp.data(), kp.data(), 1);
    const auto lip = zo::test::lipContour(b->manifest, kp.data());
    // The last argument of probePlanes is left out for the warp member too: its block hands the
    // prior's plane through unchanged here, whether it is hoisted, moved to one node or left
    // alone.
    const auto want = zo::test::composed(zo::test::probePlanes(b->plan, si, kp.data(), kp.data()), lip.data());
    EXPECT_LT(zo::test::maxDiff(out, want.data(), zo::test::kCropFloats), 1e-6) << what;
  }
  // Asks no more than that a renderer can be built with this value. The test of the spin setting
  // reads the resulting option.
  zo::test::ScopedEnv spin("ZO_ORT_SPIN", "1");
  EXPECT_EQ(zo::test::buildRenderer(*b, "zoo").error, "");
}

TEST(SessionBuilder, TheModelIsReadOnceAndTheSessionMadeFromThoseBytes) {
  const auto b = zo::test::probeBundle({{.key = "plain", .compose = false}});
  const std::string path = b->dir() + "/model_plain.onnx";
  // Non-blocking, so that the read loop below ends with an error return once the queue is empty
  // instead of waiting for an event that will not come. The watch is added after the bundle is
  // written, so the writing is not counted.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Closes between the opens keep inotify from merging two opens into one event.
  ASSERT_GE(::inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE), 0);
  // No rewrite changes this graph: a session opened from the path would open it again.
  const Build built = zo::test::buildRenderer(*b, "plain");
  ASSERT_EQ(built.error, "");
  int opens = 0;
  // The kernel fills this buffer with inotify_event records and the loop reads them in place
  // through a cast, so the array needs that type's alignment.
  alignas(inotify_event) char buf[4096];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      opens += (e->mask & IN_OPEN) != 0;
      // Records vary in length: the fixed struct is followed by e->len bytes of name. Stepping by
      // the struct alone would land inside a name whenever there is one.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  EXPECT_EQ(opens, 1);
}

// Every name onnxruntime may give a profile started between two moments: the
// prefix, the local time to the millisecond.
std::vector<std::string> profileNamesBetween(const std::string& prefix, std::chrono::system_clock::time_point from,
                                             std::chrono::system_clock::time_point to) {
  std::vector<std::string> names;
  // A second on either side covers the rounding of both moments to seconds.
  const std::time_t first = std::chrono::system_clock::to_time_t(from) - 1;
  const std::time_t last = std::chrono::system_clock::to_time_t(to) + 1;
  for (std::time_t t = first; t <= last; ++t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    // A thousand names for each second. Two moments inside the same second still span three
    // seconds because of the margins, which makes 3000 names.
    for (int ms = 0; ms < 1000; ++ms) names.push_back(prefix + "_" + stamp + zo::text::format("_%03d.json", ms));
  }
  return names;
}

// Two kinds of line share the 17 characters of "[zo_ort_profile] ": the summary, known by "
// frames: ", and the path of the profile. This returns what follows the prefix on the first line
// of the second kind, or an empty text when there is none.
std::string profileLine(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.rfind("[zo_ort_profile] ", 0) == 0 && l.find(" frames: ") == std::string::npos) return l.substr(17);
  }
  return "";
}

TEST(SessionBuilder, TheProfileIsWrittenPrivatelyBesideItsPrefix) {
  const auto b = zo::test::probeBundle({{.key = "probe"}});
  zo::test::TempDir out;
  const std::string prefix = out.file("director");
  zo::test::ScopedEnv profile("ZO_ORT_PROFILE", prefix.c_str());
  // No renders at all is the edge case: there is no mean to report, so the summary line must be
  // missing, but the profile is still written and its path printed.
  for (const int renders : {0, 3}) {
    // buildRenderer captures the output of the build for itself. This outer capture is left with
    // what the renders and the end of the renderer print, which is why exactly one or two lines
    // can be expected.
    zo::test::StderrCapture capture;
    {
      // Made inside a block of its own because the profile is finished and announced when the
      // renderer is destroyed. The log is taken after the block, as taking it earlier would miss
      // those lines.
      Build built = zo::test::buildRenderer(*b, "probe");
      ASSERT_EQ(built.error, "");
      const int si = 1;
      const auto kp = zo::test::keypointFrame(3);
      for (int i = 0; i < renders; ++i) built.renderer->render(&si, kp.data(), kp.data(), 1);
    }
    // A Build without a renderer, used for its lines() filter alone.
    const Build shown{nullptr, "", capture.take()};
    const std::vector<std::string> lines = shown.lines();
    ASSERT_FALSE(lines.empty());
    if (renders == 0) {
      EXPECT_EQ(lines.size(), 1u) << shown.log;
    } else {
      ASSERT_EQ(lines.size(), 2u) << shown.log;
      EXPECT_EQ(lines[0].rfind("[zo_ort_profile] 3 frames: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(" ms/frame in Session::Run"), std::string::npos) << lines[0];
    }
    const std::string path = profileLine(lines);
    EXPECT_EQ(path.rfind(prefix + "_", 0), 0u) << path;
    struct stat st {};
    // lstat does not follow links, so a link at this path would show as a link and fail the check
    // for a regular file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 077 selects the permission bits of the group and of others. Mode 0600 gives 0 and passes,
    // while 0644 gives 044 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << "readable by others";
    EXPECT_EQ(zo::test::readFile(path).front(), '[') << "a profile's JSON array";
    // Removed in each round so that the check after the loop finds an empty directory, unless
    // something else was left behind.
    std::filesystem::remove(path);
  }
  // Nothing of the staging is left beside the prefix.
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(SessionBuilder, TheProfileNeverWritesThroughALink) {
  const auto b = zo::test::probeBundle({{.key = "probe"}});
  zo::test::TempDir out;
  const std::string victim = out.file("victim");
  zo::test::writeFile(victim, "keep me");
  const std::string prefix = out.file("director");
  zo::test::ScopedEnv profile("ZO_ORT_PROFILE", prefix.c_str());
  zo::test::StderrCapture capture;
  {
    // The profile's name is fixed when its session is made, and taken when the
    // renderer ends: every name the build may have chosen is planted in between,
    // however long the build took.
    const auto before = std::chrono::system_clock::now();
    Build built = zo::test::buildRenderer(*b, "probe");
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(built.error, "");
    // Runs while the renderer is still alive, after its profile has been named and before the file
    // is moved to that name. Whichever name was chosen is then a link to the victim.
    for (const std::string& name : profileNamesBetween(prefix, before, after)) {
      // Each link has to be made. If one failed unnoticed, it might be the very name that was
      // chosen, and the test would pass without trying anything.
      ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    }
  }
  const Build shown{nullptr, "", capture.take()};
  const std::string path = profileLine(shown.lines());
  const std::vector<uint8_t> kept = zo::test::readFile(victim);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
  // The name is taken, so the profile stays in its private directory.
  ASSERT_NE(path, "") << shown.log;
  // The printed path is the place where the file really is, inside a directory whose name starts
  // with ".zo_profile_" next to the prefix, and not the name that was taken.
  EXPECT_EQ(path.rfind(out.file(".zo_profile_"), 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace

TEST(SessionBuilder, TheDirectorSpinsOnlyWhenZoOrtSpinBeginsWithOne) {
  const auto b = zo::test::probeBundle({{.key = "probe"}});
  struct Case {
    const char* value;  // ZO_ORT_SPIN, or null for unset
    bool spins;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true}, {"10", true}};
  zo::ort::api();
  for (const Case& c : cases) {
    zo::test::ScopedEnv spin("ZO_ORT_SPIN", c.value);
    // The Impl is made directly, and buildSession called on it, so that the session options can be
    // read back afterwards.
    zo::Renderer::Impl d(*b->identity, "probe", 1, zo::test::kCrop);
    // Keeps the notes of the build out of the test's output. They are taken and dropped, as the
    // options are what is checked.
    zo::test::StderrCapture quiet;
    zo::buildSession(d, b->manifest, "");
    quiet.take();
    const char* key = "session.intra_op.allow_spinning";
    const std::string what = c.value ? c.value : "(unset)";
    // Spinning is onnxruntime's default; it is switched off by the entry "0".
    EXPECT_EQ(d.options.HasConfigEntry(key), !c.spins) << what;
    // The value is asked for only where an entry must exist, since reading a missing entry is an
    // error in itself.
    if (!c.spins) {
      EXPECT_EQ(d.options.GetConfigEntry(key), "0") << what;
    }
  }
}

TEST(SessionBuilder, TheProfiledRunTimeIsBoundedByTheTimeThatPassed) {
  const auto b = zo::test::probeBundle({{.key = "work", .work = 2}});
  zo::test::TempDir out;
  zo::test::ScopedEnv profile("ZO_ORT_PROFILE", out.file("director").c_str());
  constexpr int kRenders = 5;
  double wallMs = 0.0;
  zo::test::StderrCapture capture;
  {
    // The block ends the renderer before the log is taken, because the summary line is printed at
    // that point.
    Build built = zo::test::buildRenderer(*b, "work");
    ASSERT_EQ(built.error, "");
    const int si = 1;
    const auto kp = zo::test::keypointFrame(3);
    // The clock starts after the build and stops before the renderer ends, so wallMs covers the
    // five renders and neither the loading nor the writing of the profile.
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < kRenders; ++i) built.renderer->render(&si, kp.data(), kp.data(), 1);
    const auto after = std::chrono::steady_clock::now();
    wallMs = std::chrono::duration<double, std::milli>(after - before).count();
  }
  const Build shown{nullptr, "", capture.take()};
  const std::vector<std::string> lines = shown.lines();
  ASSERT_FALSE(lines.empty()) << shown.log;
  const std::string head = "[zo_ort_profile] 5 frames: ";
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  // stod reads the number at the start of the rest of the line and stops at the text after it.
  const double msPerFrame = std::stod(lines[0].substr(head.size()));
  // The runs lie inside the renders: their mean, printed to 0.01 ms, times the
  // count cannot exceed the time the renders took; and a run takes some time.
  EXPECT_GT(msPerFrame, 0.0) << lines[0];
  // Half a printed step is taken off because the mean may have been rounded up. A printed 0.12
  // stands for at least 0.115 ms, so five runs took at least 0.575 ms, and wallMs may not be less.
  EXPECT_LE((msPerFrame - 0.005) * kRenders, wallMs) << lines[0];
  for (const std::string& l : lines) {
    if (l.rfind("[zo_ort_profile] ", 0) == 0 && l.find(" frames: ") == std::string::npos) {
      std::filesystem::remove(l.substr(17));
    }
  }
}
