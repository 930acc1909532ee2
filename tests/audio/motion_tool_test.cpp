// The bundle tool writes a motion-pipeline directory and the fca networks that the
// engines load and run.
#include <gtest/gtest.h>

#include "motion_fixture.h"
#include "zo/zo_fca.h"

namespace zo::test {
namespace {

#ifdef ZO_MAKE_BUNDLE_TOOL

// Runs the tool as a command, then loads what it wrote: the pipeline must stream 6 frames whose
// last equals keypoints recomputed in the test, and the two fca networks must yield 3 frames of
// deltas.
TEST(MotionTool, WritesAMotionPipelineAndTheFcaNetworks) {
  TempDir tmp;
  const std::string dir = tmp.file("b");
  std::string out;
  // The 2>&1 puts the tool's stderr into out, which a failure prints.
  ASSERT_EQ(runCommand(toolCommand(ZO_MAKE_BUNDLE_TOOL) + " --out " + shellQuote(dir) +
                           " --seed 5 --nt 4 --motion-pipeline --fca 2>&1",
                       &out),
            0)
      << out;
  MotionPtr m = makeMotion(dir + "/motion_pipeline");
  ASSERT_TRUE(m) << zo_motion_last_error();
  EXPECT_EQ(zo_motion_nt(m.get()), 4);
  const Frames got = streamAll(m.get(), testAudio(640 * 6, 1), false);
  ASSERT_EQ(got.frames(), 6u);
  // Seed and nt must repeat the command line's 5 and 4, or the recomputed targets describe another
  // bundle.
  BundlePlan plan;
  plan.seed = 5;
  plan.nt = 4;
  // The target is looked up by the index the stream returned for its sixth frame, not by 5 itself.
  const auto target = BundleContent(plan).targetKeypoints(got.idx[5]);
  for (int c = 0; c < 63; ++c) EXPECT_EQ(got.xs[5 * 63 + c], target[c]) << c;

  std::unique_ptr<zo_fca, decltype(&zo_fca_destroy)> f(
      zo_fca_create((dir + "/fca/fca_w2v.onnx").c_str(), (dir + "/fca_stream.onnx").c_str(), 1), &zo_fca_destroy);
  ASSERT_TRUE(f) << zo_fca_last_error();
  const std::vector<float> pcm = testAudio(640 * 3, 2);
  std::vector<float> deltas(3 * 63);
  EXPECT_EQ(zo_fca_deltas(f.get(), pcm.data(), static_cast<int32_t>(pcm.size()), deltas.data(), 3), 3);
}

#endif

}  // namespace
}  // namespace zo::test
