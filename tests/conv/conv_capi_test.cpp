// The native engine reached the way a host reaches it: a bundle whose m4b member a
// hostile author edited, opened with zo_create(..., "neon") and rendered through
// zo_render_drive_crop, in a child process so that a fault fails the test instead
// of ending it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "conv_fixture.h"
#include "conv_render_fixture.h"
#include "support/bundle_builder.h"
#include "support/bundle_m4b.h"
#include "support/child_run.h"
#include "support/fixture.h"
#include "zo/zo.h"

namespace zo::test {
namespace {

using ::testing::HasSubstr;

// Crop 512, three source frames, the synthetic m4b director of batch 1 as "m4b".
BundlePlan nativePlan() {
  BundlePlan plan;
  plan.crop = 512;
  plan.nt = 3;
  plan.m4bKey = "m4b";
  return plan;
}

// zo_create with the native engine asked for and one crop rendered: what the
// library printed and what the render returned.
std::string createAndRender(const std::string& bundle) {
  StderrCapture log;
  std::string result;
  zo_ctx* ctx = zo_create(bundle.c_str(), "m4b", 1, "neon");
  if (!ctx) {
    result = std::string("create failed: ") + zo_last_error();
  } else {
    result = zo_render_drive_crop(ctx, 0) ? "rendered" : std::string("render failed: ") + zo_last_error();
    zo_destroy(ctx);
  }
  return result + "\n" + log.take();
}

TEST(NativeCapi, ATensorRenamedAfterAnotherOfItsNameIsNotTakenForIt) {
  ZO_SKIP_UNDER_EMULATION("onnxruntime's 512 x 512 fallback render takes half a minute under qemu");
  // The basis renamed as the feather mask, after the real one: the basis is then
  // found by its shape under a name whose lookup gives the 53,248-value feather.
  // grid32 under the name of the 128-value bias before it, likewise.
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"onnx::MatMul_338", "s.feather"}, {"onnx::Sub_316", "s.wmlp.0.bias"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    TempDir dir;
    const BundlePlan plan = nativePlan();
    const BuiltBundle built = writeBundle(plan, dir.file("bundle"));
    const std::string member = built.dir + "/" + m4bMemberName(plan);
    const Bytes edited = withInitializerRenamed(readFile(member), c.from, c.to);
    writeFile(member, edited.data(), edited.size());
    // The time-out guards against a hang only: onnxruntime's fallback render takes
    // seconds, minutes under a sanitizer on a loaded machine.
    const ChildRun run = inChild([&] { return createAndRender(built.dir); }, 900);
    EXPECT_GE(run.peakGrowthKiB, 0) << "the child died";
    // The engine refuses the graph and onnxruntime gets the director, or refuses it
    // with its own text; the engine never reads past a tensor.
    EXPECT_THAT(run.text, HasSubstr("[zo] NEON backend refused: m4b is not the fused m4b graph"));
  }
}

// The engine asked for reads its member as onnxruntime does: through one descriptor
// inside the bundle and within what a model may hold. A valid m4b model outside the
// bundle, reached through a link, is never read; one linked from inside renders; a
// sparse member of 2.2 GiB is refused from its size without reading it.
TEST(NativeCapi, TheModelMemberIsReadInsideTheBundleAndWithinItsBound) {
  ZO_SKIP_UNDER_EMULATION("a 512 x 512 render takes a minute under qemu");
  TempDir dir;
  const BundlePlan plan = nativePlan();
  const BuiltBundle built = writeBundle(plan, dir.file("bundle"));
  const std::string member = built.dir + "/" + m4bMemberName(plan);
  const std::string outside = dir.file("outside.onnx"), inside = built.dir + "/m4b_kept.onnx";
  ASSERT_EQ(::rename(member.c_str(), outside.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), member.c_str()), 0);
  const ChildRun out = inChild([&] { return createAndRender(built.dir); }, 900);
  EXPECT_THAT(out.text, HasSubstr("leads outside the bundle"));
  EXPECT_THAT(out.text, ::testing::Not(::testing::StartsWith("rendered")));

  ASSERT_EQ(::unlink(member.c_str()), 0);
  ASSERT_EQ(::rename(outside.c_str(), inside.c_str()), 0);
  ASSERT_EQ(::symlink("m4b_kept.onnx", member.c_str()), 0);
  const std::string in = createAndRender(built.dir);
  EXPECT_THAT(in, ::testing::StartsWith("rendered\n"));
  EXPECT_THAT(in, ::testing::Not(HasSubstr("NEON backend refused")));

  ASSERT_EQ(::unlink(member.c_str()), 0);
  writeFile(member, "", 0);
  constexpr uint64_t kHugeModel = 2362232012ull;  // 2.2 GiB, no byte of it on disk
  ASSERT_EQ(::truncate(member.c_str(), static_cast<off_t>(kHugeModel)), 0);
  const ChildRun huge = inChild([&] { return createAndRender(built.dir); }, 900);
  EXPECT_THAT(huge.text, HasSubstr("holds " + std::to_string(kHugeModel) + " bytes, more than the"));
  EXPECT_GE(huge.peakGrowthKiB, 0) << "the child died";
  EXPECT_LT(huge.peakGrowthKiB, 256 << 10) << "the member was read before its size was checked";
}

// The model is read when the director is built, on the first render, from the
// bundle the context opened: a member replaced by a link out after zo_create is
// refused, never read. The link is relative: an absolute one is refused beneath
// any root, the whole file system's too.
TEST(NativeCapi, AModelMemberLinkedOutAfterCreationIsNotRead) {
  TempDir dir;
  const BundlePlan plan = nativePlan();
  const BuiltBundle built = writeBundle(plan, dir.file("bundle"));
  const std::unique_ptr<zo_ctx, void (*)(zo_ctx*)> ctx(zo_create(built.dir.c_str(), "m4b", 1, "neon"), zo_destroy);
  ASSERT_TRUE(ctx) << zo_last_error();
  const std::string member = built.dir + "/" + m4bMemberName(plan);
  const std::string outside = dir.file("outside.onnx");
  ASSERT_EQ(::rename(member.c_str(), outside.c_str()), 0);
  ASSERT_EQ(::symlink("../outside.onnx", member.c_str()), 0);
  const std::array<float, 63> kp{};
  EXPECT_EQ(zo_render_kp_crop(ctx.get(), 0, kp.data(), kp.data()), nullptr);
  EXPECT_EQ(std::string(zo_last_error()), "zo_render_kp_crop: Renderer: " + member + " leads outside the bundle " +
                                              built.dir + " — refusing to read a director from there");
}

TEST(NativeCapi, TheUneditedBundleRendersOnTheEngine) {
  ZO_SKIP_UNDER_EMULATION("a 512 x 512 render takes a minute under qemu");
  TempDir dir;
  const BuiltBundle built = writeBundle(nativePlan(), dir.file("bundle"));
  const std::string text = createAndRender(built.dir);
  EXPECT_THAT(text, ::testing::StartsWith("rendered\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("NEON backend refused")));
}

// Two host threads on one native context, each rendering its own source frame of a
// streamed (HEVC) prior, released together in each round; the first round also
// races the director's build. Every call renders or is refused with the context's
// text, and the crop a round leaves is the lone render of a call that rendered:
// a refused call writes nothing the running one reads (the source features'
// pointers, the staged copy of its prior frame). ThreadSanitizer sees any write.
TEST(NativeCapi, TwoHostThreadsOnAStreamedPriorNeverMixTheirFrames) {
  ZO_SKIP_UNDER_EMULATION("a 512 x 512 render takes a minute under qemu");
  TempDir dir;
  BundlePlan plan = nativePlan();
  plan.nt = 2;
  plan.rawPrior = false;
  plan.streamedPrior = true;
  plan.priorKey = true;
  const BuiltBundle built = writeBundle(plan, dir.file("bundle"));
  const std::unique_ptr<zo_ctx, void (*)(zo_ctx*)> ctx(zo_create(built.dir.c_str(), "m4b", 2, "neon"), zo_destroy);
  ASSERT_TRUE(ctx) << zo_last_error();
  const EngineInputs in = engineInputs(2, 11);
  const auto kpOf = [&](const std::vector<float>& kp, int host) { return kp.data() + 63 * host; };
  const size_t cropFloats = 3 * static_cast<size_t>(plan.crop) * static_cast<size_t>(plan.crop);
  const std::string refused =
      "zo_render_kp_crop: another thread is rendering on this context, whose director renders one call at a time";

  constexpr int kRounds = 2;  // the first races the build; one more is a plain overlap
  struct Round {
    std::array<std::string, 2> result;  // "rendered" or the call's error
    std::vector<float> crop;
  };
  std::vector<Round> rounds(kRounds);
  std::array<const float*, 2> crops{};
  std::barrier sync(3);  // the two hosts and this thread, before and after each round's calls
  const auto host = [&](int h) {
    for (Round& r : rounds) {
      sync.arrive_and_wait();
      crops[static_cast<size_t>(h)] = zo_render_kp_crop(ctx.get(), h, kpOf(in.kpSource, h), kpOf(in.kpDriving, h));
      r.result[static_cast<size_t>(h)] = crops[static_cast<size_t>(h)] ? "rendered" : zo_last_error();
      sync.arrive_and_wait();
    }
  };
  std::thread a(host, 0), b(host, 1);
  for (Round& r : rounds) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    const float* crop = crops[0] ? crops[0] : crops[1];
    if (crop) r.crop.assign(crop, crop + cropFloats);
  }
  a.join();
  b.join();

  std::array<std::vector<float>, 2> alone;
  for (int h = 0; h < 2; ++h) {
    const float* crop = zo_render_kp_crop(ctx.get(), h, kpOf(in.kpSource, h), kpOf(in.kpDriving, h));
    ASSERT_NE(crop, nullptr) << zo_last_error();
    alone[static_cast<size_t>(h)].assign(crop, crop + cropFloats);
  }
  ASSERT_NE(alone[0], alone[1]) << "the two source frames must render apart";
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const Round& r = rounds[static_cast<size_t>(i)];
    bool matched = false;
    for (size_t h = 0; h < 2; ++h) {
      if (r.result[h] != "rendered") {
        EXPECT_EQ(r.result[h], refused);
      } else {
        matched = matched || r.crop == alone[h];
      }
    }
    EXPECT_TRUE(matched) << "the crop left is no lone render of a call that rendered (" << r.result[0] << " / "
                         << r.result[1] << ")";
  }
}

}  // namespace
}  // namespace zo::test
