// A stream reads its fca network and its target keypoints from the directory its
// context opened, whatever the bundle's name leads to by then: streams created
// while the name trades places with another bundle's directory each read one
// bundle whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stream_fixture.h"
#include "support/name_swapper.h"

namespace zo::test {
namespace {

TEST(StreamHeldBundle, AStreamReadsItsNetworkAndKeypointsFromItsContextsBundle) {
  constexpr int kCreates = 30;
  constexpr int kNt = 4;
  TempDir tmp;
  const BundlePlan planA = streamPlan(kNt);
  BundlePlan planB = streamPlan(kNt);
  planB.seed = 2;
  planB.width = 64;  // its context tells itself apart by its width
  const std::string a = tmp.file("a"), b = tmp.file("b");
  writeBundle(planA, a);
  writeBundle(planB, b);
  // B streams on no context: its target keypoints are one value short. A stream
  // on B's context that reports B's width has read A's.
  std::filesystem::resize_file(b + "/xs_target.bin", kNt * 63 * sizeof(float) - sizeof(float));
  // The encoder is the host's own file, beside both.
  const std::string encoder = tmp.file("encoder.onnx");
  std::filesystem::copy_file(a + "/" + planA.fca.encoder, encoder);

  const NameSwapper swapper(a, b);
  for (int i = 0; i < kCreates; ++i) {
    zo_stream* s = zo_stream_create(a.c_str(), encoder.c_str(), 1, 0, 1.0f);
    if (s) {
      EXPECT_EQ(zo_stream_width(s), planA.width) << "create " << i << ": B's context with A's keypoints";
    } else {
      EXPECT_STREQ(zo_stream_last_error(), "zo_stream_create: cannot read xs_target.bin (NT*63 f32)") << "create " << i;
    }
    zo_stream_destroy(s);
  }
}

}  // namespace
}  // namespace zo::test
