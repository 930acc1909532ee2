// The native engine as the renderer's director: chosen by ep "neon" or by
// ZO_CONV_BACKEND, fed the identity's priors (streamed ones staged per item), its
// crops the engine's own, and the refusals that keep it from a bundle it cannot
// serve.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "render/zo_conv.h"
#include "renderer_fixture.h"

namespace {

using zo::test::Build;

// Floats in one crop, 786432, and so also the offset of item 1 in a batch's output.
constexpr size_t kNativeCrop = 3 * 512 * 512;

// Crop 512, three source frames, a synthetic m4b director of batch 2 as "m4b".
zo::test::BundlePlan nativePlan() {
  zo::test::BundlePlan plan = zo::test::rendererPlan();
  plan.crop = 512;
  plan.nt = 3;
  plan.m4bKey = "m4b";
  plan.m4bBatch = 2;
  return plan;
}

// The same director is opened by the engine or by onnxruntime, depending on ep and environment. It
// is a graph both can run, so the rows that do not select the engine still have to build, with the
// same batch of 2.
TEST(RendererNative, EpNeonOrTheEnvironmentHandsTheDirectorToTheEngine) {
  const zo::test::DirectorBundle b(nativePlan());
  struct Case {
    const char* ep;
    const char* convBackend;
    bool native;
  } cases[] = {
      {"neon", nullptr, true}, {"neon", "", true}, {"", "neon", true}, {"", "NEON", false}, {"", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ep '" << c.ep << "' ZO_CONV_BACKEND "
                                    << (c.convBackend ? c.convBackend : "unset"));
    const zo::test::ScopedEnv env("ZO_CONV_BACKEND", c.convBackend);
    const Build built = zo::test::buildRenderer(b, "m4b", c.ep, 4);
    ASSERT_EQ(built.error, "");
    EXPECT_STREQ(built.renderer->backend(), c.native ? "neon" : "ort");
    EXPECT_STREQ(built.renderer->ep(), c.native ? "neon" : "cpu");
    EXPECT_EQ(built.renderer->batch(), 2);
    EXPECT_STREQ(built.renderer->directorNote(), "");
    // The engine takes the director without a word; onnxruntime prints its notes.
    EXPECT_EQ(built.lines().empty(), c.native) << built.log;
  }
}

// Renders a batch through the renderer, then feeds the engine directly with the frames the bundle
// was made from, and asks for identical bytes. A prior staged for the wrong item or altered on the
// way would show up as a difference.
TEST(RendererNative, RendersTheEnginesCropsFromStagedStreamedPriors) {
  ZO_SKIP_UNDER_EMULATION(
      "five 512 x 512 renders take five minutes under qemu; the kernels they run are held bit "
      "for bit to their references there");
  zo::test::BundlePlan plan = nativePlan();
  plan.rawPrior = false;
  plan.streamedPrior = true;
  plan.priorKey = true;
  const zo::test::DirectorBundle b(plan);
  const Build built = zo::test::buildRenderer(b, "m4b", "neon", 2);
  ASSERT_EQ(built.error, "") << built.log;
  ASSERT_STREQ(built.renderer->backend(), "neon");
  // Without this the test could pass on a mapped prior and never reach the staging it is about.
  ASSERT_FALSE(b.identity->hasPriorMap());

  std::vector<float> kpSource, kpDriving;
  // Gives each item its own keypoints, from seeds 31 and 131 for the first and 32 and 132 for the
  // second, laid end to end at 63 floats an item.
  for (uint32_t seed : {31u, 32u}) {
    const auto s = zo::test::keypointFrame(seed), d = zo::test::keypointFrame(seed + 100);
    kpSource.insert(kpSource.end(), s.begin(), s.end());
    kpDriving.insert(kpDriving.end(), d.begin(), d.end());
  }
  // Out of order and without frame 0, so taking the item's position for its source would give item
  // 0 the wrong frame.
  const int src[2] = {2, 1};
  const float* out = built.renderer->render(src, kpSource.data(), kpDriving.data(), 2);
  // Copied because the pointer leads to the renderer's own output buffer, which the second render
  // below writes to again.
  const std::vector<float> first(out, out + 2 * kNativeCrop);

  // The engine on the bundle's own priors: each item saw its own frame.
  const zo::test::BundleContent content(plan);
  // These own the frames; the pointer arrays filled below merely refer to them, so they have to
  // live until the engine has rendered.
  std::vector<std::vector<uint16_t>> pooled, priors;
  std::vector<const uint16_t*> pooledPtrs, priorPtrs;
  for (const int si : src) {
    pooled.push_back(content.pooled64(si));
    priors.push_back(content.priorHalf(si));
  }
  for (size_t i = 0; i < 2; ++i) {
    pooledPtrs.push_back(pooled[i].data());
    priorPtrs.push_back(priors[i].data());
  }
  const std::unique_ptr<zo::ConvBackend> engine = zo::ConvBackend::create(b.manifest.modelPath("m4b"), 1);
  std::vector<float> want(2 * kNativeCrop);
  engine->render(pooledPtrs.data(), priorPtrs.data(), kpSource.data(), kpDriving.data(), 2, want.data());
  // Compared bit for bit, with no tolerance: the renderer is expected to pass on the engine's
  // output unchanged.
  EXPECT_EQ(std::memcmp(first.data(), want.data(), want.size() * sizeof(float)), 0);
  // The two crops must differ, or mixing up the items would go unnoticed.
  EXPECT_NE(std::memcmp(first.data(), first.data() + kNativeCrop, kNativeCrop * sizeof(float)), 0);

  // One item of two: item 0 is frame 1 as item 1 was, item 1 keeps the last call's.
  const int one = 1;
  // Stepping 63 floats on skips the first item's keypoints, so this call repeats what was item 1
  // as a batch of one.
  out = built.renderer->render(&one, kpSource.data() + 63, kpDriving.data() + 63, 1);
  EXPECT_EQ(std::memcmp(out, first.data() + kNativeCrop, kNativeCrop * sizeof(float)), 0);
  // A short batch leaves the rest of the buffer alone: the second half still holds the crop of the
  // earlier call.
  EXPECT_EQ(std::memcmp(out + kNativeCrop, first.data() + kNativeCrop, kNativeCrop * sizeof(float)), 0);
}

// Unlike a request for a graph the engine does not know, which falls back to onnxruntime, these
// end in an error and no renderer.
TEST(RendererNative, BundlesTheEngineCannotServeAreRefused) {
  zo::test::BundlePlan smallCrop = nativePlan();
  smallCrop.crop = 32;
  zo::test::BundlePlan noPrior = nativePlan();
  noPrior.rawPrior = false;
  noPrior.fsRed = true;
  const struct {
    const char* what;
    zo::test::BundlePlan plan;
    std::string error;
  } cases[] = {
      {"a crop other than 512", smallCrop, "zo_conv: only crop=512 m4b bundles"},
      {"no warp prior to read", noPrior,
       "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a "
       "P_hevc.mov to play in place is present, so zo::Identity mapped NOTHING and Identity::P(si) would be an "
       "offset from a null pointer — a SEGFAULT on the first frame, not a refusal. REFUSING to create a session."},
  };
  for (const auto& c : cases) {
    const zo::test::DirectorBundle b(c.plan);
    const Build built = zo::test::buildRenderer(b, "m4b", "neon");
    EXPECT_EQ(built.error, c.error) << c.what;
    EXPECT_FALSE(built.renderer) << c.what;
  }
}

}  // namespace
