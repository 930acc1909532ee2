// The bundle tool's probe directors: a packed bundle it writes renders the crop the
// builder's content says.
#include <gtest/gtest.h>

#include "renderer_fixture.h"

namespace {

#ifdef ZO_MAKE_BUNDLE_TOOL

// Goes the whole way from the tool's command line to pixels: pack, load the packed file, render,
// and compare with crops computed from a default plan and the lip contour. It is compiled when
// ZO_MAKE_BUNDLE_TOOL is defined.
TEST(MakeBundleTool, ItsProbeDirectorRendersFromThePackedBundle) {
  zo::test::TempDir tmp;
  std::string out;
  const std::string cmd = zo::test::toolCommand(ZO_MAKE_BUNDLE_TOOL) + " --out " + zo::test::shellQuote(tmp.file("b")) +
                          " --driver jpeg --director cone --split-cone --lip-template --pack " +
                          zo::test::shellQuote(tmp.file("b.wqx")) + " 2>&1";
  ASSERT_EQ(zo::test::runCommand(cmd, &out), 0) << out;
  const zo::Manifest man = zo::loadManifest(tmp.file("b.wqx"));
  const zo::Identity identity(man);
  // Has to start before the renderer is constructed, since the two notes checked below, one for
  // the split cone and one for the lip template, are printed during construction.
  zo::test::StderrCapture capture;
  zo::Renderer r(man, identity, "cone", 1, "");
  const std::string log = capture.take();
  EXPECT_NE(log.find("[zo] source-cone hoist: 'planes'"), std::string::npos) << log;
  EXPECT_NE(log.find("[zo] compose alpha: LIP CONTOUR (cone)"), std::string::npos) << log;
  // The tool's defaults, as a plan.
  zo::test::BundlePlan plan;
  // One frame serves as both source and driving keypoints, in the render and in the expected
  // planes alike.
  const auto kp = zo::test::keypointFrame(11);
  for (const int si : {0, 5, 7}) {
    const float* crop = r.render(&si, kp.data(), kp.data(), 1);
    const std::vector<float> lip = zo::test::lipContour(man, kp.data());
    const auto want = zo::test::composed(zo::test::probePlanes(plan, si, kp.data(), kp.data(), true), lip.data());
    EXPECT_LT(zo::test::maxDiff(crop, want.data(), want.size()), 1e-6) << "source " << si;
  }
}

#endif

}  // namespace
