// The synthetic m4b director is a graph onnxruntime runs: the reference the native
// engine's renders are compared with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/zo_ort.h"
#include "render/zo_conv.h"
#include "render/zo_conv_onnx.h"
#include "support/bundle_builder.h"
#include "support/fixture.h"
#include "support/m4b_director.h"
#include "support/ort_run.h"

namespace zo::test {
namespace {

// Checks the graph's input and output contract only; the values are random, so the result is
// judged by shape, finiteness and size, not against stored pixels.
TEST(SyntheticDirector, RunsInOnnxruntimeWithTheRendererContract) {
  TempDir dir;
  const std::string path = dir.file("m4b.onnx");
  writeM4bDirector(path, M4bPlan{2, 9, false});
  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  // Each item has 64 x 32 x 32 = 65536, 3 x 512 x 512 = 786432 and 21 x 3 = 63 values, doubled for
  // the batch of 2. The order must follow the name list given to the session, where kp_driving
  // comes before kp_source.
  std::vector<FloatTensor> inputs = {
      {{2, 64, 32, 32}, randomValues(2 * 65536, -1.0f, 1.0f, 1)},
      {{2, 3, 512, 512}, randomValues(2 * 786432, 0.0f, 1.0f, 2)},
      {{2, 21, 3}, randomValues(126, -0.8f, 0.8f, 3)},
      {{2, 21, 3}, randomValues(126, -0.8f, 0.8f, 4)},
  };
  const std::vector<FloatTensor> out = runSession(readFile(path), options,
                                                  {"pooled64", "P_rgb", "kp_driving", "kp_source"}, inputs, {"rgb"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape, (std::vector<int64_t>{2, 3, 512, 512}));
  size_t finite = 0;
  double sum = 0;
  for (float v : out[0].values) {
    // A NaN lowers this count and also makes the mean NaN, which fails both bounds below.
    finite += std::isfinite(v) ? 1 : 0;
    sum += std::fabs(v);
  }
  EXPECT_EQ(finite, out[0].values.size());
  // The warped prior dominates: values of the order of the prior's.
  const double mean = sum / static_cast<double>(out[0].values.size());
  EXPECT_GT(mean, 0.05);
  EXPECT_LT(mean, 10.0);
}

TEST(SyntheticDirector, TheBundleBuilderWritesItAsTheModelMember) {
  TempDir dir;
  BundlePlan plan;
  plan.m4bKey = "m4b";
  plan.m4bBatch = 3;
  // With drift the bias of the first layer is found below as onnx::Conv_1001, where the plain
  // graph calls it onnx::Conv_314.
  plan.m4bDrift = true;
  const BuiltBundle b = writeBundle(plan, dir.file("bundle"));
  EXPECT_NE(std::find(b.members.begin(), b.members.end(), "model_m4b.onnx"), b.members.end());
  const std::string path = dir.file("bundle/model_m4b.onnx");
  EXPECT_TRUE(zo::ConvBackend::graphSupported(path));
  const zo::conv::OnnxModel m = zo::conv::loadOnnx(path);
  EXPECT_EQ(m.batch, 3);
  EXPECT_EQ(m.get("onnx::Conv_1001").dims, (std::vector<int64_t>{96}));
}

}  // namespace
}  // namespace zo::test
