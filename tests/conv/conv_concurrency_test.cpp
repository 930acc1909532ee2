// One render at a time on a native engine: a call made while another runs is
// refused at once with a text that says so, on the engine itself and on the
// renderer a host holds; no call hangs, and the one that runs renders its crop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bundle/zo_bundle.h"
#include "conv_render_fixture.h"
#include "render/zo_conv.h"
#include "render/zo_conv_engine.h"
#include "render/zo_conv_images.h"
#include "support/bundle_builder.h"
#include "support/child_run.h"
#include "support/fixture.h"
#include "zo/zo_identity.hpp"
#include "zo/zo_renderer.hpp"

namespace zo::test {
namespace {

constexpr const char* kRefused =
    "zo_conv: render refused: another thread is rendering on this native engine, which renders one call at a time";

TEST(EngineCalls, ACallWhileAnotherHoldsTheEngineIsRefusedAndTouchesNothing) {
  conv::Engine engine(m4bDirector(M4bPlan{2, 5, false, false}), 2);
  const EngineInputs in = engineInputs(1, 6);
  const uint16_t* pooled[1] = {in.pooled.data()};
  const uint16_t* P[1] = {in.P.data()};
  std::vector<float> out(conv::kCropFloats, 7.0f);
  const auto render = [&](int n) {
    return errorOf([&] { engine.render(pooled, P, in.kpSource.data(), in.kpDriving.data(), n, out.data()); });
  };
  {
    const OneRenderAtATime::Hold running(engine.renderCalls);  // as a render in progress holds it
    EXPECT_EQ(render(1), kRefused);
    EXPECT_EQ(render(0), kRefused) << "refused before its arguments are looked at";
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }));
  EXPECT_EQ(render(0), "zo_conv: bad n") << "released when the call ends, also by a throw";
  EXPECT_EQ(render(0), "zo_conv: bad n");
}

// Two threads render on one native renderer until one of them is refused; both
// finish, every call renders or is refused with the text, and the crop left is the
// one a single thread renders.
std::string twoThreadsOnOneRenderer(const Manifest& manifest, const Identity& identity) {
  Renderer renderer(manifest, identity, "m4b", 2, "neon");
  if (std::string(renderer.backend()) != "neon") return "not native";
  const EngineInputs in = engineInputs(1, 9);
  const int src = 1;
  const float* first = renderer.render(&src, in.kpSource.data(), in.kpDriving.data(), 1);
  const std::vector<float> want(first, first + conv::kCropFloats);
  std::atomic<bool> refusedOnce{false};
  std::atomic<int> rendered{0}, refused{0}, other{0};
  std::atomic<int> ready{0};
  const auto host = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    while (!refusedOnce.load()) {
      const std::string e = errorOf([&] { renderer.render(&src, in.kpSource.data(), in.kpDriving.data(), 1); });
      if (e == "(no exception)") {
        rendered.fetch_add(1);
      } else if (e == kRefused) {
        refused.fetch_add(1);
        refusedOnce.store(true);
      } else {
        other.fetch_add(1);
        refusedOnce.store(true);
      }
    }
  };
  std::thread a(host), b(host);
  a.join();
  b.join();
  const float* last = renderer.render(&src, in.kpSource.data(), in.kpDriving.data(), 1);
  const bool same = std::memcmp(last, want.data(), want.size() * sizeof(float)) == 0;
  return "refused " + std::to_string(refused.load() > 0) + ", other failures " + std::to_string(other.load()) +
         ", crop " + (same ? "same" : "differs");
}

TEST(EngineCalls, TwoHostThreadsOnOneNativeRendererNeverHang) {
  ZO_SKIP_UNDER_EMULATION("each 512 x 512 render takes a minute under qemu");
  TempDir dir;
  BundlePlan plan;
  plan.crop = 512;
  plan.nt = 3;
  plan.m4bKey = "m4b";
  plan.m4bBatch = 2;
  const BuiltBundle built = writeBundle(plan, dir.file("bundle"));
  const Manifest manifest = loadManifest(built.dir);
  const Identity identity(manifest);
  // In a child: a deadlock ends there at the time-out and fails this test. The
  // time-out only guards against a hang: a handful of renders take seconds, minutes
  // under a sanitizer on a loaded machine.
  const ChildRun run = inChild([&] { return twoThreadsOnOneRenderer(manifest, identity); }, 900);
  EXPECT_EQ(run.text, "refused 1, other failures 0, crop same");
}

}  // namespace
}  // namespace zo::test
