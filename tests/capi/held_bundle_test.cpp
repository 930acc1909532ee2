// A context reads only the bundle it opened: after zo_create, the bundle's name
// may be exchanged with another bundle's directory (renameat2 RENAME_EXCHANGE) or
// with a link out to one, and every member the context opens afterwards (each
// driver frame, the director's model, the streamed prior's video) still comes from
// the directory it opened, over a thousand opens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/zo_file.h"
#include "capi/capi_fixture.h"
#include "support/name_swapper.h"

namespace zo::test {
namespace {

// More source frames than the cursor's ring of 14 keeps, so each round of pulls
// opens every frame file again; the driver as lossless frame files, the prior
// streamed only (opened on the first render).
BundlePlan heldPlan(uint64_t seed, int width) {
  BundlePlan p = capiPlan();
  p.seed = seed;
  p.nt = 20;
  p.width = width;
  p.driverVideo = false;
  p.frameDir = true;
  p.frameFiles = FrameFiles::png;
  p.rawPrior = false;
  p.streamedPrior = true;
  p.priorKey = true;
  return p;
}

void exchangeNames(const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << a << " " << b;
}

// Two bundles: A, which the contexts open (with a probe director), and B, whose
// directory (or a link to it) takes A's name.
struct Held {
  TempDir tmp;
  BundlePlan planA = heldPlan(1, 96);
  BundlePlan planB = heldPlan(2, 128);  // another canvas: a frame of it cannot pass for one of A
  std::string a = tmp.file("a"), b = tmp.file("b");
  Held() {
    planA.directors.push_back({.key = "probe", .compose = false});
    writeBundle(planA, a);
    writeBundle(planB, b);  // no director: a model read from it fails
  }
};

// Every driver frame of the context, `rounds` times over, is the frame of plan.
void expectFrames(zo_ctx* ctx, const BundlePlan& plan, int rounds) {
  const BundleContent content(plan);
  std::vector<std::vector<uint8_t>> want;
  for (int si = 0; si < plan.nt; ++si) want.push_back(content.driverRgb(si));
  const size_t bytes = rgbBytes(ctx);
  for (int r = 0; r < rounds; ++r) {
    for (int si = 0; si < plan.nt; ++si) {
      const uint8_t* px = zo_target_frame(ctx, si);
      ASSERT_NE(px, nullptr) << zo_last_error();
      ASSERT_EQ(std::vector<uint8_t>(px, px + bytes), want[static_cast<size_t>(si)]) << "round " << r << " frame " << si;
    }
  }
}

TEST(HeldBundle, AContextReadsOnlyTheBundleItOpened) {
  constexpr int kRounds = 25;  // 500 frame files opened each way, 1000 in all
  const struct {
    const char* what;
    bool link;  // the name is exchanged for a link to the other bundle
  } ways[] = {{"the directory exchanged with another bundle's", false}, {"the name exchanged for a link out", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const Held h;
    const Ctx ctx = openCtx(h.a);
    ASSERT_TRUE(ctx);
    std::string other = h.b;
    if (way.link) {
      other = h.tmp.file("link");
      ASSERT_EQ(::symlink(h.b.c_str(), other.c_str()), 0);
    }
    exchangeNames(h.a, other);
    // The first renders build the director from the model member and open the
    // streamed prior's video: both after the exchange. (Frames 7 to 10 of the
    // encoder's "lossless" prior of this seed are not quite the source's.)
    for (const int si : {0, 12, 19, 3}) {
      const std::array<float, 63> xs = keypoints(10 + si), xd = keypoints(40 + si);
      const float* crop = zo_render_kp_crop(ctx.get(), si, xs.data(), xd.data());
      ASSERT_NE(crop, nullptr) << zo_last_error();
      expectProbeCrop(h.planA, crop, si, xs.data(), xd.data());
    }
    expectFrames(ctx.get(), h.planA, kRounds);
  }
}

// Contexts created while the bundle's name trades places with another bundle's
// directory: each reads one bundle whole, the manifest and every member it opens
// later from the directory its manifest came from.
TEST(HeldBundle, AContextCreatedWhileItsNameSwapsReadsOneBundle) {
  constexpr int kCreates = 30;
  const Held h;
  const NameSwapper swapper(h.a, h.b);
  for (int i = 0; i < kCreates; ++i) {
    const Ctx ctx = openCtx(h.a);
    ASSERT_TRUE(ctx) << "create " << i;
    const BundlePlan& plan = zo_width(ctx.get()) == h.planA.width ? h.planA : h.planB;
    expectFrames(ctx.get(), plan, 1);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The number of descriptors this process holds.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A thousand frame pulls, each opening its frame file beneath the held bundle, in
// each way an open may take (openat2, and the walk where the kernel lacks it),
// leave no descriptor behind once the context is gone. The frame directory is
// reached through a link to one two levels down, so every walk passes directories.
TEST(HeldBundle, FramePullsLeaveNoDescriptorBehind) {
  constexpr int kRounds = 25;  // 500 frame files opened each way
  const Held h;
  std::filesystem::create_directory(h.a + "/media");
  std::filesystem::rename(h.a + "/target_frames", h.a + "/media/frames");
  ASSERT_EQ(::symlink("media/frames", (h.a + "/target_frames").c_str()), 0);
  struct Forced {
    explicit Forced(bool walk) { file::forceConfinedWays({.componentWalk = walk}); }
    ~Forced() { file::forceConfinedWays({}); }
  };
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    const Forced forced(walk);
    const int before = openDescriptors();
    {
      const Ctx ctx = openCtx(h.a);
      ASSERT_TRUE(ctx);
      expectFrames(ctx.get(), h.planA, kRounds);
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
}  // namespace zo::test
