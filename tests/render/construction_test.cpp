// Building a director: the refusals and the texts they give, the CoreML fallback,
// a native request for another graph, the thread count, and no thread left by a failed build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "renderer_fixture.h"
#include "zo/zo_pool.hpp"

namespace {

using zo::test::Build;
using zo::test::DirectorKind;
using zo::test::ProbeDirector;
using zo::test::SourceCone;

// A phrase from the optional middle of contract(), kept apart so that the end of the refusal test
// can look for it by itself: present for 22 keypoint rows, absent for 20.
const char kWidthRow[] = "That is the recipe_v4 / kd_v4 shape";

// Rebuilds the whole refusal for a director whose keypoint input has a row count other than 21.
// The cases compare it for equality, so a change of wording in the renderer has to be repeated
// here. widthRow adds the middle passage, which belongs to 22 rows alone: rows are counted from 0,
// so "row 21" in the text is the 22nd.
std::string contract(const std::string& path, const char* input, int rows, bool widthRow) {
  return "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " — the graph declares " + input + " with " +
         std::to_string(rows) + " keypoint rows, and this renderer feeds 21 (zo::kHostKpRows, zo/zo). " +
         (widthRow ? "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, seal, 0), fed from the a2x "
                     "encoder's second output. This engine has no width feed (see zo_a2x_width / zo_a2x_pull_wn in "
                     "zo/zo_a2x, which nothing on this path calls yet), so it cannot drive this director. "
                   : "") +
         "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been published to "
         "a host that links this renderer: training/recipe/host_kp_contract is the publish gate that exists to "
         "prevent it.";
}

// The text expected when ZO_GS_FAST is "0" and the model cannot do without the custom op. The
// cases expect it for the baked graph and also for the member that is no protobuf; with the flag
// unset, those same bytes give "onnx: bad varint" instead.
std::string gsFastRefusal(const std::string& path) {
  return "Renderer: ZO_GS_FAST=0 (or ZENTROVA_LUMENTA2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " + path +
         " has com.zentrova::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so "
         "there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a "
         "registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact "
         "itself is non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since "
         "INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.";
}

// Starts at the quote that closes the ep name, so a case puts "Renderer: ep 'xnnpack" or
// "Renderer: ep 'xnnpack_fp16" in front and both share the rest.
const char kXnnpack[] =
    "' is REFUSED. This renderer rewrites its graph to Zentrova custom-domain nodes (com.zentrova::GridSampleFast, "
    "and com.zentrova::WarpDirector wherever ZO_WARP_NODE is on), and ORT's XNNPACK execution provider SEGFAULTS "
    "while partitioning a graph that carries them — measured 2026-09-15 on a published lumenta2-android AAR, null "
    "deref inside libonnxruntime.so at session create, on both a vask-served and a hand-staged copy of the same "
    "identity. It is a signal, not an exception, so it cannot be caught and reported. Use the default ep (\"\", the "
    "ORT CPU EP), which opens the same bundle on the same bytes.";

// One bundle with a probe per case; bundle-level refusals get bundles of their own.
std::unique_ptr<zo::test::DirectorBundle> casesBundle() {
  // Each director becomes a member of its own, model_<key>.onnx, so one faulty graph does not
  // disturb the others and a single bundle can serve the whole table.
  zo::test::BundlePlan plan = zo::test::rendererPlan();
  plan.directors = {
      {.key = "probe"},
      {.key = "dynbatch", .batch = 0},
      {.key = "sequence", .pooledSequence = true},
      {.key = "kp22", .kpRows = 22},
      {.key = "kp20", .kpRows = 20},
      {.key = "kp23", .kpRows = 23},
      {.key = "kpdyn", .kpRows = 0},
      {.key = "kprank2", .kpRows = -1},
      {.key = "fs", .kind = DirectorKind::featSynth},
      {.key = "fsdyn", .kind = DirectorKind::featSynth, .batch = 0},
      {.key = "baked", .bakedGridSample = true},
  };
  // Bytes that are no protobuf: a field tag whose varint never ends.
  plan.extraMembers = {{"model_garbage.onnx", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)}};
  return std::make_unique<zo::test::DirectorBundle>(plan);
}

// Runs a table of key, ep and ZO_GS_FAST against one bundle and compares the full error text, then
// builds the near misses that have to be accepted. The second half matters as much as the first: a
// check that grew too strict would still pass the table.
TEST(RendererConstruction, RefusalsSayWhatIsWrong) {
  const auto b = casesBundle();
  const std::string dir = b->dir();
  // A named pipe that nobody writes to. A plain blocking open for reading would wait on it
  // forever, so the case asks for the same "cannot open" as a missing file and would hang if the
  // loader waited.
  ASSERT_EQ(::mkfifo((dir + "/model_fifo.onnx").c_str(), 0600), 0);
  // Spells a member's path as the refusals print it: "kp22" gives <dir>/model_kp22.onnx. The
  // comparison is exact, so the bundle's directory has to appear in the messages just as dir()
  // returns it.
  auto model = [&](const char* key) { return dir + "/model_" + key + ".onnx"; };
  struct Case {
    const char* key;
    const char* ep;
    const char* gsFast;  // ZO_GS_FAST, or null
    std::string error;
  } cases[] = {
      {"missing", "", nullptr, "Renderer: cannot open " + model("missing")},
      {"missing", "", "0", "Renderer: cannot open " + model("missing")},
      {"fifo", "", nullptr, "Renderer: cannot open " + model("fifo")},
      {"../probe", "", nullptr,
       "Renderer: model key '../probe' does not name a member of the bundle: \"model_\" + key + \".onnx\" must be a "
       "plain file name"},
      {"probe", "xnnpack", nullptr, std::string("Renderer: ep 'xnnpack") + kXnnpack},
      {"probe", "xnnpack_fp16", nullptr, std::string("Renderer: ep 'xnnpack_fp16") + kXnnpack},
      {"probe", "cuda", nullptr, "Renderer: unknown ep 'cuda'"},
      {"probe", "CoreML", nullptr, "Renderer: unknown ep 'CoreML'"},
      {"dynbatch", "", nullptr, "pooled64 input not found / bad shape"},
      {"sequence", "", nullptr, "pooled64 input not found / bad shape"},
      {"fsdyn", "", nullptr, "pooled input not found / bad shape"},
      {"kp22", "", nullptr, contract(model("kp22"), "kp_driving", 22, true)},
      {"kp20", "", nullptr, contract(model("kp20"), "kp_driving", 20, false)},
      // The width row is the 22nd exactly; 23 rows are no shape it explains.
      {"kp23", "", nullptr, contract(model("kp23"), "kp_driving", 23, false)},
      {"fs", "", nullptr, "FeatSynth graph but bundle lacks fs_red.f16"},
      {"baked", "", "0", gsFastRefusal(model("baked"))},
      {"garbage", "", "0", gsFastRefusal(model("garbage"))},
      {"garbage", "", nullptr, "onnx: bad varint"},
      // A CoreML attempt that fails past the provider fails the same way on the CPU.
      {"kp20", "coreml", nullptr, contract(model("kp20"), "kp_driving", 20, false)},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so a "0" set for one row does not reach the next. The two garbage
    // rows depend on this: they differ in nothing but the flag and expect different texts.
    zo::test::ScopedEnv gs("ZO_GS_FAST", c.gsFast);
    const Build built = zo::test::buildRenderer(*b, c.key, c.ep);
    EXPECT_EQ(built.error, c.error) << c.key << " on '" << c.ep << "'";
    // A refused build must hand back no renderer along with its text.
    EXPECT_EQ(built.renderer, nullptr);
  }
  // These have to build with the default ep and no flag set here. "baked" shows that its refusal
  // above comes from the flag and not from the graph; "kpdyn" and "kprank2", planned with kpRows 0
  // and -1, show that the row check does not refuse them as it does 20, 22 and 23.
  for (const char* key : {"probe", "kpdyn", "kprank2", "baked"}) {
    const Build built = zo::test::buildRenderer(*b, key);
    EXPECT_EQ(built.error, "") << key;
  }
  EXPECT_NE(zo::test::buildRenderer(*b, "kp22").error.find(kWidthRow), std::string::npos);
  EXPECT_EQ(zo::test::buildRenderer(*b, "kp20").error.find(kWidthRow), std::string::npos);
}

// Here the fault lies in what the bundle holds or declares, not in the choice of key or ep, so
// each case carries a plan and gets a bundle built from it.
TEST(RendererConstruction, BundlesThatCannotFeedTheGraphAreRefused) {
  struct Case {
    const char* what;
    zo::test::BundlePlan plan;
    std::string error;
  };
  zo::test::BundlePlan noPrior = zo::test::rendererPlan();
  noPrior.rawPrior = false;
  noPrior.fsRed = true;
  noPrior.directors = {{.key = "probe"}};
  // "[1]" is well-formed JSON with an array at the top, so it gets past the syntax and is refused
  // for not being an object.
  zo::test::BundlePlan badTemplate = zo::test::rendererPlan();
  badTemplate.directors = {{.key = "probe"}};
  badTemplate.extraMembers = {{"lip_template.v1.json", "[1]"}};
  // The director is made for a 64 canvas while the manifest keeps the plan's crop of 32. The lip
  // template is switched on because both canvas refusals are about binding a lip contour.
  zo::test::BundlePlan otherCanvas = zo::test::rendererPlan();
  otherCanvas.directors = {{.key = "probe", .crop = 64}};
  otherCanvas.lipTemplate = true;
  // Copied after the canvas and the template are set, so it keeps both and differs in composeV2
  // alone, which is what selects the other message.
  zo::test::BundlePlan otherComposeV2 = otherCanvas;
  otherComposeV2.directors[0].composeV2 = true;
  const Case cases[] = {
      {"an m4b graph on a bundle without a warp prior", noPrior,
       "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a "
       "P_hevc.mov to play in place is present, so zo::Identity mapped NOTHING and Identity::P(si) would be an "
       "offset from a null pointer — a SEGFAULT on the first frame, not a refusal. REFUSING to create a session."},
      {"a lip template the contour reader refuses", badTemplate, "lip_template.v1.json: is not a JSON object"},
      {"a compose canvas other than the crop", otherCanvas,
       "Renderer: the director's compose canvas is 64 and this bundle's manifest declares crop 32 — refusing to bind "
       "a lip contour rasterised on the wrong canvas"},
      {"a compose-v2 canvas other than the crop", otherComposeV2,
       "Renderer: the compose v2 graph's lip_delivery canvas is 64 and this bundle's manifest declares crop 32 — "
       "refusing to feed a lip contour rasterised on the wrong canvas"},
  };
  for (const Case& c : cases) {
    const zo::test::DirectorBundle b(c.plan);
    EXPECT_EQ(zo::test::buildRenderer(b).error, c.error) << c.what;
  }
}

// Needs an onnxruntime built without the CoreML provider, since the expected note quotes that
// runtime's own message. The ep is matched loosely at its end and strictly in its case:
// "coremlXane" is taken as a CoreML request here, while the refusal table expects "CoreML" to be
// unknown.
TEST(RendererConstruction, ARefusedCoremlSessionFallsBackToTheCpu) {
  const auto b = zo::test::probeBundle({{.key = "probe"}});
  for (const char* ep : {"coreml", "coreml:", "coreml:gpu", "coremlXane"}) {
    const Build built = zo::test::buildRenderer(*b, "probe", ep);
    ASSERT_EQ(built.error, "") << ep;
    // ep() names the provider that runs the session, not the one that was asked for.
    EXPECT_STREQ(built.renderer->ep(), "cpu");
    EXPECT_STREQ(built.renderer->backend(), "ort");
    const std::vector<std::string> lines = built.lines();
    ASSERT_EQ(lines.size(), 4u) << built.log;
    EXPECT_EQ(lines[0], "[zo] CoreML EP session refused: CoreML execution provider is not supported in this build.  — "
                        "falling back to the ORT CPU EP");
    EXPECT_EQ(lines[3], "[zo] director ep=cpu (ORT CPU EP)") << "the second attempt prints its own notes";
  }
}

TEST(RendererConstruction, ANativeRequestForAnotherGraphFallsBackToOnnxruntime) {
  const auto b = zo::test::probeBundle({{.key = "probe"}});
  const std::string note =
      "[zo] NEON backend refused: probe is not the fused m4b graph (golden/unified director?); using ORT";
  struct Case {
    const char* ep;
    const char* convBackend;
    // Whether the native engine was tried at all, which shows as its refusal note on the first log
    // line. By the rows, the variable counts when ep is empty and its value is exactly "neon";
    // with ep "coreml" it is ignored.
    bool asked;
  } cases[] = {
      {"neon", nullptr, true}, {"", "neon", true}, {"", "NEON", false}, {"", "", false}, {"coreml", "neon", false},
  };
  for (const Case& c : cases) {
    zo::test::ScopedEnv conv("ZO_CONV_BACKEND", c.convBackend);
    const Build built = zo::test::buildRenderer(*b, "probe", c.ep);
    ASSERT_EQ(built.error, "") << c.ep;
    EXPECT_EQ(built.lines()[0] == note, c.asked) << "'" << c.ep << "' " << built.log;
    EXPECT_STREQ(built.renderer->ep(), "cpu");
    EXPECT_STREQ(built.renderer->backend(), "ort");
    // The fallback is reported in the log alone; the director's note stays empty.
    EXPECT_STREQ(built.renderer->directorNote(), "");
  }
}

TEST(RendererConstruction, ThreadsBelowOneMeanThePoolSize) {
  ZO_SKIP_UNDER_EMULATION("it counts /proc/self/task, where qemu-user's own threads come and go");
  const auto b = zo::test::probeBundle({{.key = "probe"}});
  // Threads that live on once started (a sanitizer's own) come up with this build.
  ASSERT_EQ(zo::test::buildRenderer(*b, "probe").error, "");
  // The baseline is taken once the warm-up renderer is gone, so what is counted from here on
  // belongs to the builds below.
  const zo::test::ThreadCensus before;
  // The director's intra-op pool: the calling thread and threads - 1 workers.
  for (const int threads : {3, 0, -2}) {
    // Destroyed at the end of each pass, so the next thread count is measured from the same
    // baseline and not on top of this one's workers.
    const Build built = zo::test::buildRenderer(*b, "probe", "", threads);
    ASSERT_EQ(built.error, "");
    // A request of 3 stands as it is and adds 2 workers; 0 and -2 both become zo::pool::threads(),
    // which adds one fewer than that.
    const int expected = threads < 1 ? zo::pool::threads() : threads;
    EXPECT_EQ(before.added(expected - 1), expected - 1) << "threads " << threads;
  }
  // With the last renderer destroyed, the count has to be back at the baseline: workers may not
  // outlive their renderer.
  zo::test::expectThreadsAdded(before, 0);
}

TEST(RendererConstruction, AFailedBuildLeavesNoThreadRunning) {
  ZO_SKIP_UNDER_EMULATION("it counts /proc/self/task, where qemu-user's own threads come and go");
  // The cone is split off and the prefetch thread started before the keypoint
  // input is bound, which fails on this graph.
  const auto b = zo::test::probeBundle({{.key = "split", .cone = SourceCone::split, .kpSourceName = "ks_other"},
                                        {.key = "good", .cone = SourceCone::split}});
  // A full build first, so threads that stay once started are already in the baseline and are not
  // blamed on the failed build.
  ASSERT_EQ(zo::test::buildRenderer(*b, "good").error, "");
  const zo::test::ThreadCensus before;
  const Build built = zo::test::buildRenderer(*b, "split");
  // Proves that the build got as far as splitting the cone. Had it failed earlier, no prefetch
  // thread would have existed and the count below would pass without testing anything.
  EXPECT_NE(built.log.find("source-cone hoist: 'planes'"), std::string::npos) << built.log;
  // The graph calls its input "ks_other", so looking for kp_source is what fails.
  EXPECT_NE(built.error.find("kp_source"), std::string::npos) << built.error;
  zo::test::expectThreadsAdded(before, 0);
  // A good build has its prefetch thread (and no intra-op workers at one thread).
  const Build good = zo::test::buildRenderer(*b, "good");
  ASSERT_EQ(good.error, "");
  // The counterpart of the zero above: it shows that the census does see a prefetch thread when
  // one is running.
  zo::test::expectThreadsAdded(before, 1);
}

}  // namespace
