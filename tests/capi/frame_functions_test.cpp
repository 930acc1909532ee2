// The frame functions on a generated bundle: crops rendered from host and idle-loop
// keypoints, pasted into their driver frames (RGB and RGBA), bare driver frames, the
// director built on first need, and the refusals while a session runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "capi/capi_fixture.h"
#include "frame/zo_capi_ctx.h"
#include "support/child_run.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_pool.hpp"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// The copy keeps the n bytes comparable after later calls on the context, whatever those do with
// the memory behind p.
std::vector<uint8_t> copyOf(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Pixels of the canvas where a and b differ.
size_t differingPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Both pictures must have the same length, since b is read at the indexes of a. A pixel counts
  // once however many of its three channels differ.
  size_t n = 0;
  for (size_t p = 0; p + 2 < a.size(); p += 3) n += std::memcmp(&a[p], &b[p], 3) != 0;
  return n;
}

// The expected values come from the plan that wrote the bundle, so a size read from the wrong
// manifest key shows up: width 96, height 64 and crop 32 all differ, as do nt 4 and frames 5.
TEST(FrameFunctions, SizesComeFromTheManifest) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(zo_nt(ctx.get()), b.plan.nt);
  EXPECT_EQ(zo_width(ctx.get()), b.plan.width);
  EXPECT_EQ(zo_height(ctx.get()), b.plan.height);
  EXPECT_EQ(zo_crop(ctx.get()), b.plan.crop);
  EXPECT_EQ(zo_drive_frames(ctx.get()), b.plan.frames);
  // The row count takes no context. Its 21 rows of three coordinates are the 63 floats that
  // keypoints() fills.
  EXPECT_EQ(zo_host_kp_rows(), 21);
  EXPECT_EQ(zo_host_kp_rows(), zo::kHostKpRows);
}

// Renders every source frame and reads the inputs back out of the probe's crop, which proves that
// the index and both keypoint arrays reached the director unswapped.
TEST(FrameFunctions, RenderCarriesTheSourceFrameAndBothKeypointFrames) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  for (int si = 0; si < b.plan.nt; ++si) {
    SCOPED_TRACE(si);
    // Seeds run from 10 to 13 for the source and 20 to 23 for the driven keypoints, so no two
    // inputs of the loop share a seed and a crop left over from the previous render would not
    // pass.
    const auto xs = keypoints(10 + si), xd = keypoints(20 + si);
    const float* crop = zo_render_kp_crop(ctx.get(), si, xs.data(), xd.data());
    EXPECT_STREQ(zo_last_error(), "");
    expectProbeCrop(b.plan, crop, si, xs.data(), xd.data());
    // The context remembers the very pointer it handed out; zo_paste_last works from this one.
    EXPECT_EQ(ctx->lastCrop, crop);
  }
}

// Here the caller gives only a loop index. The source frame and both keypoint arrays must come
// from the bundle's drive tables, so the crop is compared with the source frame driveSi(f), not
// with f.
TEST(FrameFunctions, DriveCropRendersTheIdleLoopFrame) {
  const CapiBundle& b = directorBundle();
  const BundleContent content(b.plan);
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  for (int f = 0; f < b.plan.frames; ++f) {
    SCOPED_TRACE(f);
    const auto xs = content.driveXs(f), xd = content.driveXd(f);
    expectProbeCrop(b.plan, zo_render_drive_crop(ctx.get(), f), content.driveSi(f), xs.data(), xd.data());
  }
}

// Checks three things for each source frame: the bare driver frame, the paste into it, and the
// repeat of that paste from the remembered crop.
TEST(FrameFunctions, PasteBlendsTheCropIntoItsOwnDriverFrameOnly) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  const size_t bytes = rgbBytes(ctx.get());
  // A cursor of the test's own supplies the reference frames, so the context's driver is not
  // compared with itself.
  auto reference = DriverCursor::open(loadManifest(b.dir()), 2, 0);
  const auto xs = keypoints(1), xd = keypoints(2);
  // The frames are asked for in the order 3, 2, 1, 0, so each pull after the first goes back in
  // the video instead of reading on.
  for (int si = b.plan.nt - 1; si >= 0; --si) {
    SCOPED_TRACE(si);
    std::vector<uint8_t> driver(bytes);
    reference->pullAt(si, driver.data());
    const uint8_t* target = zo_target_frame(ctx.get(), si);
    ASSERT_NE(target, nullptr) << zo_last_error();
    EXPECT_EQ(copyOf(target, bytes), driver) << "zo_target_frame gives another frame";

    const float* crop = zo_render_kp_crop(ctx.get(), si, xs.data(), xd.data());
    ASSERT_NE(crop, nullptr) << zo_last_error();
    // The 0xA5 filling makes a pixel that the paste leaves unwritten differ from the expected
    // picture.
    std::vector<uint8_t> pasted(bytes, 0xA5);  // exactly W x H x 3
    ASSERT_EQ(zo_paste_crop(ctx.get(), si, crop, pasted.data(), pasted.size()), 1) << zo_last_error();
    EXPECT_STREQ(zo_last_error(), "");

    // What the paste itself gives on the bare driver frame, and nothing else.
    std::vector<uint8_t> want = driver;
    // The expected picture uses the plan's own mask and unsharp settings but the context's matrix
    // for si, so a paste placed with another frame's matrix would not match.
    zo::Paste paste(BundleContent(b.plan).mask(), b.plan.crop, {b.plan.amount, b.plan.sigma, b.plan.ksize});
    paste.composite(crop, 255.0f, ctx->identity.M(si), want.data(), b.plan.width, b.plan.height);
    EXPECT_EQ(pasted, want);
    // The bounds are strict on both sides: at 96 x 64 between 1 and 6143 of the 6144 pixels may
    // change. Zero would mean that nothing was pasted.
    const size_t changed = differingPixels(pasted, driver);
    EXPECT_GT(changed, 0u);
    EXPECT_LT(changed, bytes / 3) << "the paste box is the whole canvas";

    // No crop is passed here: the context uses the one from the render above, so the result must
    // be byte for byte the explicit paste.
    const uint8_t* last = zo_paste_last(ctx.get(), si);
    ASSERT_NE(last, nullptr) << zo_last_error();
    EXPECT_EQ(copyOf(last, bytes), pasted);
  }
}

// The crop is rendered for source frame 0 but pasted at frame 2. The remembered crop is not tied
// to the frame it was rendered for; the index given to zo_paste_last alone chooses the driver
// frame and the placement.
TEST(FrameFunctions, PasteLastPastesTheLastCropAtAnySourceFrame) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  const size_t bytes = rgbBytes(ctx.get());
  const auto xs = keypoints(3), xd = keypoints(4);
  const float* crop = zo_render_kp_crop(ctx.get(), 0, xs.data(), xd.data());
  ASSERT_NE(crop, nullptr);
  std::vector<uint8_t> want(bytes);
  ASSERT_EQ(zo_paste_crop(ctx.get(), 2, crop, want.data(), want.size()), 1);
  const uint8_t* last = zo_paste_last(ctx.get(), 2);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(copyOf(last, bytes), want);
}

// Each RGBA function renders and pastes in one call. Its result is checked against zo_paste_last,
// which pastes the crop that call left behind and gives it as RGB.
TEST(FrameFunctions, RgbaVariantsAreTheRgbPasteWithOpaqueAlpha) {
  const CapiBundle& b = directorBundle();
  const BundleContent content(b.plan);
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  const size_t pixels = rgbBytes(ctx.get()) / 3;
  // Compares pixel p at byte 4p of the RGBA buffer with byte 3p of the RGB frame. The assertions
  // leave only this lambda, so the test goes on after a failure.
  auto expectRgbaOf = [&](const std::vector<uint8_t>& rgba, const uint8_t* rgb) {
    ASSERT_NE(rgb, nullptr) << zo_last_error();
    for (size_t p = 0; p < pixels; ++p) {
      ASSERT_EQ(std::memcmp(&rgba[4 * p], &rgb[3 * p], 3), 0) << "pixel " << p;
      ASSERT_EQ(rgba[4 * p + 3], 255) << "pixel " << p;
    }
  };

  const auto xs = keypoints(5), xd = keypoints(6);
  std::vector<uint8_t> rgba(pixels * 4);
  ASSERT_EQ(zo_render_kp_rgba(ctx.get(), 3, xs.data(), xd.data(), rgba.data(), rgba.size()), 1) << zo_last_error();
  EXPECT_STREQ(zo_last_error(), "");
  expectProbeCrop(b.plan, ctx->lastCrop, 3, xs.data(), xd.data());
  // This has to come before the next render, which would replace the remembered crop and make the
  // comparison one of two different pictures.
  expectRgbaOf(rgba, zo_paste_last(ctx.get(), 3));

  const int f = 2;
  ASSERT_EQ(zo_render_drive_rgba(ctx.get(), f, rgba.data(), rgba.size()), 1) << zo_last_error();
  const auto dxs = content.driveXs(f), dxd = content.driveXd(f);
  expectProbeCrop(b.plan, ctx->lastCrop, content.driveSi(f), dxs.data(), dxd.data());
  // The loop frame is pasted at its own source frame, so the reference is asked for driveSi(f) and
  // not for f.
  expectRgbaOf(rgba, zo_paste_last(ctx.get(), content.driveSi(f)));
}

// The buffer is checked after the render, not before it: a call that returns 0 for its size has
// still replaced the last crop, and zo_paste_last can deliver the picture without a second render.
TEST(FrameFunctions, ATooSmallRgbaBufferFailsAfterTheRender) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  const size_t need = rgbBytes(ctx.get()) / 3 * 4;
  std::vector<uint8_t> rgba(need);
  const auto xs = keypoints(7), xd = keypoints(8);
  // The canvas needs 96 x 64 x 4 = 24576 bytes; the call is told 24575.
  EXPECT_EQ(zo_render_kp_rgba(ctx.get(), 1, xs.data(), xd.data(), rgba.data(), need - 1), 0);
  EXPECT_STREQ(zo_last_error(), "zo_render_*_rgba: out buffer too small");
  expectProbeCrop(b.plan, ctx->lastCrop, 1, xs.data(), xd.data());
  EXPECT_NE(zo_paste_last(ctx.get(), 1), nullptr);

  // A null buffer is refused with the same text even when the stated size is large enough.
  EXPECT_EQ(zo_render_drive_rgba(ctx.get(), 0, nullptr, need), 0);
  EXPECT_STREQ(zo_last_error(), "zo_render_*_rgba: out buffer too small");
}

// Alternates refused and accepted calls on one context, to show that a refusal changes neither the
// remembered crop nor the outcome of the next valid call.
TEST(FrameFunctions, AFailedCallLeavesTheContextUsableAndASuccessClearsTheText) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  const auto xs = keypoints(9), xd = keypoints(10);
  const float* crop = zo_render_kp_crop(ctx.get(), 0, xs.data(), xd.data());
  ASSERT_NE(crop, nullptr);
  std::vector<uint8_t> out(rgbBytes(ctx.get()));
  // One byte short of the 18432 that an RGB frame of this canvas takes.
  EXPECT_EQ(zo_paste_crop(ctx.get(), 0, crop, out.data(), out.size() - 1), 0);
  EXPECT_STREQ(zo_last_error(), "zo_paste_crop: bad args / out too small");
  // The source frames are 0 to 3, so the count itself, 4, is the first index out of range.
  EXPECT_EQ(zo_render_kp_crop(ctx.get(), zo_nt(ctx.get()), xs.data(), xd.data()), nullptr);
  EXPECT_EQ(ctx->lastCrop, crop) << "a refused render keeps the last crop";
  EXPECT_EQ(zo_paste_crop(ctx.get(), 0, crop, out.data(), out.size()), 1);
  // An accepted call empties the error text, so the text of the two refusals above must be gone by
  // now.
  EXPECT_STREQ(zo_last_error(), "");
}

// The director's intra-op threads: the caller's choice, else at most two of the pool.
TEST(FrameFunctions, DirectorIsBuiltOnTheFirstRenderWithTheChosenThreads) {
  const CapiBundle& b = directorBundle();
  const auto xs = keypoints(11), xd = keypoints(12);
  {
    Ctx ctx = openCtx(b.dir(), "probe", 0, nullptr);
    ASSERT_TRUE(ctx);
    // Zero threads means that the caller did not choose: the context then takes the pool's size,
    // while the director gets the smaller of that and two. A pool of 8 logs \"2 of pool 8\", a
    // pool of 1 logs \"1 of pool 1\".
    EXPECT_EQ(ctx->threads, zo::pool::threads());
    EXPECT_FALSE(ctx->threadsChosen);
    // Opening the context does not build the director; the first render below does.
    EXPECT_EQ(ctx->renderer, nullptr);
    StderrCapture capture;
    ASSERT_NE(zo_render_kp_crop(ctx.get(), 0, xs.data(), xd.data()), nullptr) << zo_last_error();
    ASSERT_NE(zo_render_kp_crop(ctx.get(), 1, xs.data(), xd.data()), nullptr) << zo_last_error();
    const std::string line = "[zo] director intra-op " + std::to_string(std::min(zo::pool::threads(), 2)) +
                             " of pool " + std::to_string(zo::pool::threads()) +
                             ": the caller did not choose, the core sized it for the zo_utt pipeline\n";
    const std::string log = capture.take();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last match are at the same place only when the line occurs once, so the
    // second render must have reused the director that the first one built.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "printed again for a built director";
  }
  {
    Ctx ctx = openCtx(b.dir(), "probe", 3, nullptr);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->threads, 3);
    EXPECT_TRUE(ctx->threadsChosen);
    StderrCapture capture;
    ASSERT_NE(zo_render_kp_crop(ctx.get(), 0, xs.data(), xd.data()), nullptr) << zo_last_error();
    // With three threads chosen the context keeps that number, and the line about the core's own
    // sizing must not appear.
    EXPECT_EQ(capture.take().find("[zo] director intra-op"), std::string::npos);
  }
}

// A director that fails to build is not remembered as failed: the renderer stays null and each
// later render tries again and reports the error anew.
TEST(FrameFunctions, AFailedDirectorBuildIsRetriedByTheNextRender) {
  const CapiBundle& b = directorBundle();
  // Opening succeeds with a model key the bundle lacks, because the model file is needed only at
  // the first render.
  Ctx ctx = openCtx(b.dir(), "absent", 0, nullptr);
  ASSERT_TRUE(ctx);
  const auto xs = keypoints(13), xd = keypoints(14);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    StderrCapture capture;
    EXPECT_EQ(zo_render_kp_crop(ctx.get(), 0, xs.data(), xd.data()), nullptr);
    // The sizing line belongs to a build, so finding it in both captures shows that the second
    // call tried to build again and did not just repeat a stored error.
    EXPECT_NE(capture.take().find("[zo] director intra-op"), std::string::npos);
    const std::string error = zo_last_error();
    EXPECT_EQ(error.rfind("zo_render_kp_crop: ", 0), 0u) << error;
    EXPECT_NE(error.find("model_absent.onnx"), std::string::npos) << error;
    EXPECT_EQ(ctx->renderer, nullptr);
  }
  std::vector<uint8_t> rgba(rgbBytes(ctx.get()) / 3 * 4);
  EXPECT_EQ(zo_render_drive_rgba(ctx.get(), 0, rgba.data(), rgba.size()), 0);
  // The call enters through the RGBA function, yet the error starts with the name of the render
  // step inside it. An rfind limited to position 0 tests for a prefix.
  EXPECT_EQ(std::string(zo_last_error()).rfind("zo_render_kp_crop: ", 0), 0u) << zo_last_error();
  EXPECT_NE(zo_target_frame(ctx.get(), 1), nullptr) << "the context stays usable";
}

// The directory bundle is packed into a single file and opened by that file's path. The crop must
// match the same plan as before, so packing may not change the prior or the director.
TEST(FrameFunctions, ContextsOpenFromAPackedBundle) {
  const CapiBundle& b = directorBundle();
  TempDir tmp;
  const std::string container = tmp.file("demo.wqx");
  packBundle(b.dir(), container);
  Ctx ctx = openCtx(container);
  ASSERT_TRUE(ctx);
  // The manifest's directory is not the container's path: the members of a packed bundle are
  // reached through another location.
  EXPECT_NE(ctx->manifest.dir, container);
  const auto xs = keypoints(15), xd = keypoints(16);
  expectProbeCrop(b.plan, zo_render_kp_crop(ctx.get(), 2, xs.data(), xd.data()), 2, xs.data(), xd.data());
}

// While a session runs on a context, every function that renders, pastes or reads
// frames refuses with a text that names it, also zo_paste_last on a context that
// never rendered, and the sizes still answer.
TEST(FrameFunctions, FrameFunctionsRefuseWhileASessionRuns) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  Ctx unrendered = openCtx(b.dir());
  ASSERT_TRUE(ctx && unrendered);
  const auto xs = keypoints(17), xd = keypoints(18);
  // This render comes before the session so that zo_paste_last on this context would have a crop,
  // leaving the session as the only cause to refuse.
  const float* crop = zo_render_kp_crop(ctx.get(), 0, xs.data(), xd.data());
  ASSERT_NE(crop, nullptr);
  // Sized for RGBA, which also satisfies the RGB paste, so no case can be refused for a small
  // buffer.
  std::vector<uint8_t> out(rgbBytes(ctx.get()) / 3 * 4);
  zo_ctx* c = ctx.get();
  struct Case {
    const char* fn;
    std::function<bool()> refused;
  };
  // The same list runs twice, during the session and after it, so each call is shown to be valid
  // apart from the session.
  const std::vector<Case> cases = {
      {"zo_render_kp_crop", [&] { return !zo_render_kp_crop(c, 0, xs.data(), xd.data()); }},
      {"zo_render_drive_crop", [&] { return !zo_render_drive_crop(c, 0); }},
      {"zo_render_kp_rgba", [&] { return !zo_render_kp_rgba(c, 0, xs.data(), xd.data(), out.data(), out.size()); }},
      {"zo_render_drive_rgba", [&] { return !zo_render_drive_rgba(c, 0, out.data(), out.size()); }},
      {"zo_paste_crop", [&] { return !zo_paste_crop(c, 0, crop, out.data(), out.size()); }},
      {"zo_paste_last", [&] { return !zo_paste_last(c, 0); }},
      {"zo_target_frame", [&] { return !zo_target_frame(c, 0); }},
  };
  {
    // Both marks last until the end of this block, which puts the two contexts into the running
    // state without starting a real session.
    zo::capi::SessionMark session(*ctx);
    zo::capi::SessionMark other(*unrendered);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.fn);
      EXPECT_TRUE(k.refused());
      EXPECT_EQ(std::string(zo_last_error()), std::string(k.fn) + ": a session is running on this context");
    }
    // A render would be refused too: the session, not the missing render, is the cause.
    EXPECT_EQ(zo_paste_last(unrendered.get(), 0), nullptr);
    EXPECT_STREQ(zo_last_error(), "zo_paste_last: a session is running on this context");
    // The refused renders must not have touched the last crop: it still carries the inputs given
    // before the session.
    expectProbeCrop(b.plan, ctx->lastCrop, 0, xs.data(), xd.data());
    EXPECT_EQ(zo_nt(c), b.plan.nt);
    EXPECT_EQ(zo_drive_frames(c), b.plan.frames);
  }
  // With the marks gone every call succeeds with the same arguments, so a finished session leaves
  // nothing blocked.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fn);
    EXPECT_FALSE(k.refused()) << zo_last_error();
  }
  // Only now does the context that never rendered report its missing crop; the session check comes
  // before the argument check.
  EXPECT_EQ(zo_paste_last(unrendered.get(), 0), nullptr);
  EXPECT_STREQ(zo_last_error(), "zo_paste_last: bad args / no prior render");
}

// A director that cannot be built fails as zo_render_kp_crop's step, with the
// director's text, whichever of the render functions reached it.
TEST(FrameFunctions, ADirectorFailureIsTheRenderStepsWhicheverFunctionReachedIt) {
  const CapiBundle& b = directorBundle();
  // The unknown execution provider is not refused at opening, since it is looked at when the
  // director is built. That lets all four functions below meet the same failure.
  Ctx ctx = openCtx(b.dir(), "probe", 1, "cuda");
  ASSERT_TRUE(ctx);
  zo_ctx* c = ctx.get();
  const auto kp = keypoints(19);
  std::vector<uint8_t> out(rgbBytes(c) / 3 * 4);
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"zo_render_kp_crop", [&] { return !zo_render_kp_crop(c, 0, kp.data(), kp.data()); }},
      {"zo_render_drive_crop", [&] { return !zo_render_drive_crop(c, 0); }},
      {"zo_render_kp_rgba", [&] { return !zo_render_kp_rgba(c, 0, kp.data(), kp.data(), out.data(), out.size()); }},
      {"zo_render_drive_rgba", [&] { return !zo_render_drive_rgba(c, 0, out.data(), out.size()); }},
  };
  for (const auto& [fn, failed] : calls) {
    SCOPED_TRACE(fn);
    EXPECT_TRUE(failed());
    // The whole text is compared, so neither the outer function's name nor a second prefix may be
    // added on the way up.
    EXPECT_STREQ(zo_last_error(), "zo_render_kp_crop: Renderer: unknown ep 'cuda'");
  }
}

// The one permitted overlap: renders on one thread while another pastes.
TEST(FrameFunctions, RenderAndPasteOverlapOnTwoThreads) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  const size_t plane = static_cast<size_t>(b.plan.crop) * static_cast<size_t>(b.plan.crop);
  // The pasting thread uses a constant crop of its own and never the render's result, so the two
  // threads share the context but no crop buffer.
  const std::vector<float> grey(3 * plane, 0.5f);
  constexpr int kRounds = 12;
  std::atomic<int> renderFailures{0}, pasteFailures{0};
  std::thread renderer([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto xs = keypoints(100 + i), xd = keypoints(200 + i);
      const int si = i % b.plan.nt;
      const float* crop = zo_render_kp_crop(ctx.get(), si, xs.data(), xd.data());
      // The first float of plane 2 is the first source keypoint. It must be the one given in this
      // round, or the render mixed in another round's input.
      if (!crop || crop[2 * plane] != xs[0]) renderFailures += 1;
    }
  });
  std::vector<uint8_t> first, out(rgbBytes(ctx.get()));
  for (int i = 0; i < kRounds; ++i) {
    // The paste alternates between source frames 0 and 1, so every even round repeats frame 0 and
    // must equal the picture of round 0 while renders go on beside it.
    if (zo_paste_crop(ctx.get(), i % 2, grey.data(), out.data(), out.size()) != 1) pasteFailures += 1;
    if (i == 0) first = out;
    if (i % 2 == 0 && out != first) pasteFailures += 1;
  }
  // The counters are compared only after the join, when the render thread can no longer add to
  // them.
  renderer.join();
  EXPECT_EQ(renderFailures.load(), 0);
  EXPECT_EQ(pasteFailures.load(), 0);
}

// Each case damages one member of a complete bundle and expects a null context with a text that
// starts with the function's name.
TEST(FrameFunctions, CreateReportsEachConstructionFailureWithItsPrefix) {
  struct Case {
    const char* name;
    std::function<void(const CapiBundle&)> damage;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const size_t maskBytes = 32 * 32;
  // The mask must hold 32 x 32 = 1024 bytes: a member of 1023 fails with the same text as one that
  // is absent.
  const std::vector<Case> cases = {
      {"MaskOneByteShort", [&](const CapiBundle& b) { fs::resize_file(b.path("mask_512.u8"), maskBytes - 1); },
       "zo_create: mask read failed"},
      {"MaskMissing", [](const CapiBundle& b) { fs::remove(b.path("mask_512.u8")); }, "zo_create: mask read failed"},
      {"NoManifest", [](const CapiBundle& b) { fs::remove(b.path("manifest.json")); }, "zo_create: ..."},
      {"NoIdleLoop", [](const CapiBundle& b) { fs::remove(b.path("drive/si.i32")); }, "zo_create: ..."},
      {"NoDriver", [](const CapiBundle& b) { fs::remove(b.path("target_frames.mp4")); }, "zo_create: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bundle for each case keeps one damage from hiding the next.
    CapiBundle b;
    c.damage(b);
    EXPECT_EQ(zo_create(b.dir().c_str(), "probe", 1, nullptr), nullptr);
    const std::string error = zo_last_error();
    // For an expected text ending in \"...\" the error must start with what precedes the dots and
    // be longer than it, so a bare \"zo_create: \" without a reason does not pass.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      const std::string start = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(error.rfind(start, 0), 0u) << error;
      EXPECT_GT(error.size(), start.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// The unsharp amount must be one the paste can sharpen with in single precision:
// a number of at most 2^24 in magnitude. 1e39 is no float at all (every pasted
// pixel would turn 0), NaN poisons every pixel.
TEST(FrameFunctions, CreateRefusesAnUnsharpAmountThePasteCannotUse) {
  struct Case {
    const char* written;
    const char* shown;  // as the refusal names it; null: accepted
  };
  // The cases sit on both sides of the limit. 16777217 is 2^24 + 1 and would round to 16777216 as
  // a float, so refusing it needs a check on the number before it is narrowed.
  const std::vector<Case> cases = {
      {"1e39", "1e+39"},         {"-1e39", "-1e+39"},   {"nan", "nan"},   {"inf", "inf"},  {"-inf", "-inf"},
      {"16777217", "16777217"},  {"-16777218", "-16777218"},                {"1e300", "1e+300"},
      {"16777216", nullptr},     {"-16777216", nullptr}, {"0", nullptr},  {"-1", nullptr},
  };
  const std::string range = ", outside the [-16777216, 16777216] the paste sharpens with in single precision";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    CapiBundle b;
    // The text goes into the manifest unquoted, so nan and inf reach the reader as bare words in
    // the place of a number.
    setManifestValue(b.dir(), "amount", c.written);
    zo_ctx* ctx = zo_create(b.dir().c_str(), "probe", 1, nullptr);
    if (!c.shown) {
      EXPECT_NE(ctx, nullptr) << zo_last_error();
      zo_destroy(ctx);
      continue;
    }
    EXPECT_EQ(ctx, nullptr);
    zo_destroy(ctx);
    EXPECT_EQ(std::string(zo_last_error()), std::string("zo_create: manifest: key amount is ") + c.shown + range);
  }
}

// The mask member's name is the same for every crop size, so a bundle may carry a
// longer one: its first crop x crop bytes are the mask, the rest is never read, and
// the paste is the one of the exact-size member.
TEST(FrameFunctions, ALongerFeatherMaskPastesAsItsFirstCropByCropBytes) {
  // The reference pictures come from a bundle with the exact mask of 1024 bytes, and the same
  // random crop is pasted into every bundle below, so only the mask's length varies.
  const CapiBundle exact;
  const size_t maskBytes = static_cast<size_t>(exact.plan.crop) * static_cast<size_t>(exact.plan.crop);
  std::mt19937 rng(41);
  std::vector<float> crop(3 * maskBytes);
  // The remainder runs from 0 to 999, so the values cover 0 to 1 with both ends included.
  for (float& v : crop) v = static_cast<float>(rng() % 1000) / 999.0f;
  Ctx reference = openCtx(exact.dir());
  ASSERT_TRUE(reference);
  std::vector<std::vector<uint8_t>> want;
  for (int si = 0; si < exact.plan.nt; ++si) {
    want.emplace_back(rgbBytes(reference.get()));
    ASSERT_EQ(zo_paste_crop(reference.get(), si, crop.data(), want.back().data(), want.back().size()), 1)
        << zo_last_error();
  }
  // The added lengths give masks of 1025, 262144 (512 x 512) and 2048 bytes: one byte over, a full
  // mask of the size in the member's name, and exactly twice the needed size.
  for (const size_t extra : {size_t{1}, 512u * 512u - maskBytes, maskBytes}) {
    SCOPED_TRACE(extra);
    CapiBundle b;
    const std::vector<uint8_t> mask = readFile(b.path("mask_512.u8"));
    ASSERT_EQ(mask.size(), maskBytes);
    std::vector<uint8_t> longer = mask;
    // The tail alternates 255 and 0, so a paste that took or rescaled any of it would blend
    // differently from the reference.
    for (size_t k = 0; k < extra; ++k) longer.push_back(static_cast<uint8_t>(k % 2 ? 0 : 255));
    writeFile(b.path("mask_512.u8"), longer.data(), longer.size());
    const std::string notice = "[zo-paste] " + b.path("mask_512.u8") + " holds " + std::to_string(longer.size()) +
                               " bytes; the paste takes its first 32 x 32 = " + std::to_string(maskBytes) + "\n";
    StderrCapture capture;
    Ctx ctx = openCtx(b.dir());
    ASSERT_TRUE(ctx);
    // The second context on the same bundle is opened inside the same capture, to show that the
    // notice is not repeated for a mask already reported.
    Ctx again = openCtx(b.dir());
    ASSERT_TRUE(again);
    const std::string log = capture.take();
    EXPECT_NE(log.find(notice), std::string::npos) << log;
    EXPECT_EQ(log.find(notice), log.rfind(notice)) << "the notice is printed once";
    for (int si = 0; si < b.plan.nt; ++si) {
      std::vector<uint8_t> got(rgbBytes(ctx.get()));
      ASSERT_EQ(zo_paste_crop(ctx.get(), si, crop.data(), got.data(), got.size()), 1) << zo_last_error();
      EXPECT_EQ(got, want[static_cast<size_t>(si)]) << "source frame " << si;
    }
  }
}

// The manifest and the lip template are read whole: one that claims more than a
// text member may hold (a sparse 64 GiB file here) is refused from its size, before
// a byte of it is allocated or read.
TEST(FrameFunctions, CreateRefusesATextMemberTooLargeToHoldBeforeReadingIt) {
  for (const char* member : {"manifest.json", "lip_template.v1.json"}) {
    SCOPED_TRACE(member);
    const CapiBundle b;  // built again in the child
    // Truncating needs an existing file, so the lip template is first written as an empty object.
    if (std::string(member) == "lip_template.v1.json") writeFile(b.path(member), "{}");
    // Two to the power 36 is 68719476736 bytes, the 64 GiB that the refusal must quote. The file
    // is extended without writing data.
    ASSERT_EQ(::truncate(b.path(member).c_str(), off_t{1} << 36), 0);
    const ChildRun run = inChild([&] {
      zo_ctx* ctx = zo_create(b.dir().c_str(), "probe", 1, nullptr);
      zo_destroy(ctx);
      std::string error = ctx ? "(created)" : zo_last_error();
      if (const size_t at = error.find(b.dir()); at != std::string::npos) error.replace(at, b.dir().size(), "DIR");
      return error;  // the child's bundle lies elsewhere
    });
    EXPECT_EQ(run.text, std::string("zo_create: DIR/") + member +
                            " holds 68719476736 bytes, more than the 64 MiB a text member may hold — refusing to read it");
    // The limit is 64 MiB in KiB, the cap itself: reading even one full text member's worth before
    // refusing would reach it.
    EXPECT_LT(run.peakGrowthKiB, 64 << 10);
  }
}

}  // namespace
}  // namespace zo::test
