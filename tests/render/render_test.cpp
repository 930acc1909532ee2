// Rendering: which buffer reaches which director input, partial batches, the lip
// contour, the split source cone against the graph that keeps it, streamed and
// feature-synth priors, and the rewritten graph against a plain onnxruntime run of
// the member.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mouth/zo_lip_contour.h"
#include "renderer_fixture.h"
#include "support/ort_run.h"

namespace {

using zo::test::kCropFloats;
using zo::test::kPlane;
using zo::test::ProbeDirector;
using zo::test::SourceCone;

// n keypoint frames of sources and of driven keypoints, from seeds.
struct Keypoints {
  // Both vectors are flat. Frame i takes the 63 floats from 63 * i on, 21 rows of 3, which is the
  // layout render reads item after item.
  std::vector<float> source, driving;
  // Sources take the even offsets from seed and driven frames the odd ones, so the 2 n frames come
  // from 2 n different seeds: n = 4 and seed 10 give the sources 10, 12, 14, 16 and the driven
  // frames 11, 13, 15, 17. Two exchanged inputs or items therefore change the expected crop.
  Keypoints(int n, uint32_t seed) {
    for (int i = 0; i < n; ++i) {
      const auto s = zo::test::keypointFrame(seed + 2 * i), d = zo::test::keypointFrame(seed + 2 * i + 1);
      source.insert(source.end(), s.begin(), s.end());
      driving.insert(driving.end(), d.begin(), d.end());
    }
  }
  // Valid for i below n, and only while this object lives.
  const float* s(int i) const { return source.data() + 63 * i; }
  const float* d(int i) const { return driving.data() + 63 * i; }
};

// When construction threw, this records the text and the log and returns null, so callers assert
// on the result before they use it. EXPECT and not ASSERT, because ASSERT can only leave a
// function that returns void.
std::unique_ptr<zo::Renderer> build(const zo::test::DirectorBundle& b, const std::string& key = "probe") {
  zo::test::Build built = zo::test::buildRenderer(b, key);
  EXPECT_EQ(built.error, "") << built.log;
  return std::move(built.renderer);
}

TEST(Render, EachItemCarriesItsSourceFrameAndKeypoints) {
  const auto b = zo::test::probeBundle({{.key = "probe", .batch = 4}});
  const auto r = build(*b);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->batch(), 4);
  // Not in item order: a renderer that took the item index for the source frame would go wrong at
  // items 0, 1 and 3.
  const int src[4] = {3, 0, 2, 1};
  const Keypoints kp(4, 10);
  const float* out = r->render(src, kp.source.data(), kp.driving.data(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto want = zo::test::composed(zo::test::probePlanes(b->plan, src[i], kp.s(i), kp.d(i)));
    // Without a contour alpha is 1 and the compose is 0 * y + (y + 4), with nothing fractional to
    // round differently, so equality can be asked for.
    EXPECT_EQ(zo::test::maxDiff(out + kCropFloats * i, want.data(), kCropFloats), 0.0) << "item " << i;
  }
}

TEST(Render, APartialBatchRepeatsItsLastItemWithItsLipContour) {
  const auto b = zo::test::probeBundle({{.key = "probe", .batch = 4}}, true);
  const auto r = build(*b);
  ASSERT_TRUE(r);
  const int full[4] = {0, 1, 2, 3};
  const Keypoints first(4, 30), second(2, 50);
  // A full batch with other seeds runs first, so that slots 2 and 3 hold old values. If the
  // partial call left them alone, the comparison below would see it.
  r->render(full, first.source.data(), first.driving.data(), 4);
  const int src[2] = {2, 1};
  const float* out = r->render(src, second.source.data(), second.driving.data(), 2);
  for (int i = 0; i < 4; ++i) {
    // Slots 0, 1, 2, 3 must show items 0, 1, 1, 1: whatever lies past the given count repeats the
    // last item, its contour included.
    const int item = i < 2 ? i : 1;
    const std::vector<float> lip = zo::test::lipContour(b->manifest, second.d(item));
    const auto want =
        zo::test::composed(zo::test::probePlanes(b->plan, src[item], second.s(item), second.d(item)), lip.data());
    EXPECT_LT(zo::test::maxDiff(out + kCropFloats * i, want.data(), kCropFloats), 1e-6) << "item " << i;
  }
  // Slots 1 and 3 get the same inputs in the same run, so they are held to equality, while the
  // comparison with the computed crop leaves room for rounding of the blend.
  EXPECT_EQ(zo::test::maxDiff(out + kCropFloats * 3, out + kCropFloats, kCropFloats), 0.0);
}

TEST(Render, RefusesABadCountOrSourceFrame) {
  const auto b = zo::test::probeBundle({{.key = "probe", .batch = 2}});
  const auto r = build(*b);
  ASSERT_TRUE(r);
  const Keypoints kp(3, 70);
  const int ok[3] = {0, 1, 2};
  // The batch is 2, but the arrays hold three items, so n = 3 is refused for its count and never
  // needs memory that is not there.
  for (const int n : {0, -1, 3}) {
    EXPECT_EQ(zo::test::errorOf([&] { r->render(ok, kp.source.data(), kp.driving.data(), n); }), "render: bad n");
  }
  // The identity has frames 0 to 3, so -1 and 4 are the nearest values outside on either side.
  // Item 0 is good in both rounds, which makes the message prove that it names the item at fault
  // and not just the first one.
  for (const int si : {-1, 4}) {
    const int src[2] = {0, si};
    EXPECT_EQ(zo::test::errorOf([&] { r->render(src, kp.source.data(), kp.driving.data(), 2); }),
              "render: source frame " + std::to_string(si) + " of item 1 is outside the identity's 4 frames");
  }
}

TEST(Render, KeypointsThatAreNotFiniteDrawNoContour) {
  const auto b = zo::test::probeBundle({{.key = "probe"}}, true);
  const auto r = build(*b);
  ASSERT_TRUE(r);
  const int src[1] = {1};
  // 3e38 is itself a finite float, close to the largest one (about 3.4e38). It is listed because
  // the same outcome is required of it as of NaN and the infinities.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 3e38f}) {
    // Only the driven frame is overwritten. The source keypoints stay finite and must still come
    // through in the crop.
    Keypoints kp(1, 90);
    for (float& v : kp.driving) v = bad;
    const float* out = r->render(src, kp.source.data(), kp.driving.data(), 1);
    // No contour: the alpha is 0 everywhere and the crop is the probe's planes.
    const auto y = zo::test::probePlanes(b->plan, 1, kp.s(0), kp.d(0));
    // The probe writes the prior plane, the pooled plane, 63 source keypoints and then 63 driven
    // ones. With planes of 1024 floats the two checks cover floats 0 to 2110 and 2174 to 3071, and
    // leave out the driven values between them, because NaN or infinity minus itself is not 0.
    EXPECT_EQ(zo::test::maxDiff(out, y.data(), 2 * kPlane + 63), 0.0) << bad;
    EXPECT_EQ(zo::test::maxDiff(out + 2 * kPlane + 126, y.data() + 2 * kPlane + 126, kPlane - 126), 0.0) << bad;
  }
}

TEST(Render, AContourWithAVertexThatIsNotFiniteHasNoBox) {
  const auto b = zo::test::probeBundle({{.key = "probe"}}, true);
  const zo::tessera::LipContour lip =
      zo::tessera::LipContour::fromTemplateJson(b->manifest.lipTemplate, zo::test::kCrop);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The first vertex finite: without the check the others would still give a box.
  for (const double bad : {nan, inf, -inf}) {
    // The polygon is x and y in turn, so at runs over the first vertex's y and both coordinates of
    // the other three, while poly[0] stays finite. An empty box is written as four zeros.
    for (int at = 1; at < 8; ++at) {
      double poly[8] = {10.0, 12.0, 20.0, 12.0, 20.0, 22.0, 10.0, 22.0};
      poly[at] = bad;
      const zo::tessera::Box box = lip.box(poly);
      EXPECT_TRUE(box.x0 == 0 && box.y0 == 0 && box.x1 == 0 && box.y1 == 0) << bad << " at " << at;
    }
  }
  const double finite[8] = {10.0, 12.0, 20.0, 12.0, 20.0, 22.0, 10.0, 22.0};
  // In numbers: x runs from 10 - 4 = 6 to 20 + 4 + 1 = 25, and y from 12 - 4 = 8 to 22 + 4 + 1 =
  // 27.
  const zo::tessera::Box box = lip.box(finite);
  // Grown by the feather (2 px) and 2 more, the end exclusive.
  EXPECT_TRUE(box.x0 == 6 && box.y0 == 8 && box.x1 == 25 && box.y1 == 27)
      << box.x0 << "," << box.y0 << "," << box.x1 << "," << box.y1;
}

// A walk with steps, a reflection, a wrap, jumps and repeats.
const int kWalk[] = {0, 1, 2, 3, 2, 1, 0, 3, 0, 1, 1, 3, 2, 0, 2, 3, 0, 1};

// The same walk goes through two renderers that differ in their cone kind, so nothing carried over
// from one source frame to the next may alter a crop. Both are needed: the kept graph catches a
// difference between the two, and the computed crop catches an error they share.
TEST(Render, TheSplitConeGivesTheCropsOfTheGraphThatKeepsIt) {
  const auto b = zo::test::probeBundle({{.key = "split", .cone = SourceCone::split},
                                        {.key = "inline", .cone = SourceCone::inlined}},
                                       true);
  zo::test::Build split = zo::test::buildRenderer(*b, "split");
  ASSERT_EQ(split.error, "");
  // Without this check a cone that silently stayed in the graph would make the comparison one of
  // two like graphs, and the test would pass without testing the split.
  EXPECT_NE(split.log.find("[zo] source-cone hoist: 'planes' [1,6,32,32] leaves the per-frame graph"),
            std::string::npos)
      << split.log;
  const auto kept = build(*b, "inline");
  ASSERT_TRUE(kept);
  int frame = 0;
  for (const int si : kWalk) {
    // The seed follows the frame counter and not the source frame. Where the walk repeats a
    // source, as in 1, 1, the keypoints still change, so a crop handed out again from the call
    // before would be noticed.
    const Keypoints kp(1, 200 + frame);
    const float* crop = split.renderer->render(&si, kp.source.data(), kp.driving.data(), 1);
    // Copied at once, so the comparisons below do not depend on how long the returned pointer
    // stays good.
    const std::vector<float> got(crop, crop + kCropFloats);
    const float* want = kept->render(&si, kp.source.data(), kp.driving.data(), 1);
    EXPECT_EQ(zo::test::maxDiff(got.data(), want, kCropFloats), 0.0) << "frame " << frame << " (source " << si << ")";
    const std::vector<float> lip = zo::test::lipContour(b->manifest, kp.d(0));
    const auto expected = zo::test::composed(zo::test::probePlanes(b->plan, si, kp.s(0), kp.d(0), true), lip.data());
    EXPECT_LT(zo::test::maxDiff(got.data(), expected.data(), kCropFloats), 1e-6) << "frame " << frame;
    ++frame;
  }
}

TEST(Render, TheRingTakesTheBoundaryShapeTheSplitRecorded) {
  // The cone concatenates along the rows: its boundary is [1, 3, 64, 32], not planes
  // of the crop.
  const auto b = zo::test::probeBundle({{.key = "rows", .cone = SourceCone::split, .coneAxis = 2}});
  zo::test::Build built = zo::test::buildRenderer(*b, "rows");
  ASSERT_EQ(built.error, "") << built.log;
  // 3 x 64 x 32 and the 6 x 32 x 32 of the other axis both make 6144 floats. A buffer of the wrong
  // shape would therefore have the right size, and only the dimensions in the note and the crops
  // tell the two apart.
  EXPECT_NE(built.log.find("[zo] source-cone hoist: 'planes' [1,3,64,32] leaves the per-frame graph"),
            std::string::npos)
      << built.log;
  for (const int si : {1, 2, 3, 0}) {
    const Keypoints kp(1, 700 + si);
    const float* out = built.renderer->render(&si, kp.source.data(), kp.driving.data(), 1);
    const auto want = zo::test::composed(zo::test::probePlanes(b->plan, si, kp.s(0), kp.d(0), true));
    EXPECT_EQ(zo::test::maxDiff(out, want.data(), kCropFloats), 0.0) << "source " << si;
  }
}

TEST(Render, AStreamedPriorFeedsTheSplitCone) {
  zo::test::BundlePlan plan = zo::test::rendererPlan();
  // With the raw prior turned off in the plan, the streamed one is what both directors have to be
  // fed from.
  plan.rawPrior = false;
  plan.streamedPrior = true;
  plan.priorKey = true;
  plan.directors = {{.key = "split", .cone = SourceCone::split}, {.key = "plain", .batch = 2}};
  const zo::test::DirectorBundle b(plan);
  const auto split = build(b, "split");
  const auto plain = build(b, "plain");
  ASSERT_TRUE(split && plain);
  for (const int si : kWalk) {
    const Keypoints kp(2, 300 + si);
    const float* out = split->render(&si, kp.source.data(), kp.driving.data(), 1);
    // The split probe's cone turns the prior P into 2 P + 0.5, hence the final true. The plain
    // probe further down passes P through and leaves the argument out.
    const auto want = zo::test::composed(zo::test::probePlanes(b.plan, si, kp.s(0), kp.d(0), true));
    EXPECT_EQ(zo::test::maxDiff(out, want.data(), kCropFloats), 0.0) << "source " << si;
  }
  // Two items of one call each see their own frame of the streamed prior.
  const int two[2] = {3, 1};
  const Keypoints kp(2, 400);
  const float* out = plain->render(two, kp.source.data(), kp.driving.data(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto want = zo::test::composed(zo::test::probePlanes(b.plan, two[i], kp.s(i), kp.d(i)));
    EXPECT_EQ(zo::test::maxDiff(out + kCropFloats * i, want.data(), kCropFloats), 0.0) << "item " << i;
  }
}

TEST(Render, AFeatureSynthDirectorReadsFsRedAndTakesTheLipContour) {
  zo::test::BundlePlan plan = zo::test::rendererPlan();
  plan.fsRed = true;
  plan.lipTemplate = true;
  plan.directors = {{.key = "fs", .kind = zo::test::DirectorKind::featSynth, .batch = 2}};
  const zo::test::DirectorBundle b(plan);
  zo::test::Build built = zo::test::buildRenderer(b, "fs");
  ASSERT_EQ(built.error, "") << built.log;
  EXPECT_NE(built.log.find("[zo] compose alpha: LIP CONTOUR (fs)"), std::string::npos) << built.log;
  const int src[2] = {2, 3};
  const Keypoints kp(2, 500);
  const float* out = built.renderer->render(src, kp.source.data(), kp.driving.data(), 2);
  const zo::test::BundleContent content(plan);
  for (int i = 0; i < 2; ++i) {
    std::vector<float> y = zo::test::probePlanes(b.plan, src[i], kp.s(i), kp.d(i));
    // Plane 0 is the top left of fs_red's first plane (64 x 64).
    const std::vector<uint16_t> fs = content.fsRed(src[i]);
    // Rows are widened one by one because fs_red is 64 values wide and the crop 32: row 5 is read
    // from half 320 on and written from float 160 on. This replaces the prior that probePlanes put
    // in plane 0.
    for (int row = 0; row < zo::test::kCrop; ++row) {
      zo::halfToFloat(fs.data() + row * 64, y.data() + row * zo::test::kCrop, zo::test::kCrop);
    }
    const std::vector<float> lip = zo::test::lipContour(b.manifest, kp.d(i));
    const auto want = zo::test::composed(y, lip.data());
    EXPECT_LT(zo::test::maxDiff(out + kCropFloats * i, want.data(), kCropFloats), 1e-6) << "item " << i;
  }
}

TEST(Render, AFeatureSynthDirectorWithASplitConeGetsBothPriors) {
  zo::test::BundlePlan plan = zo::test::rendererPlan();
  plan.fsRed = true;
  plan.directors = {{.key = "fscone", .kind = zo::test::DirectorKind::featSynth, .cone = SourceCone::split}};
  const zo::test::DirectorBundle b(plan);
  zo::test::Build built = zo::test::buildRenderer(b, "fscone");
  ASSERT_EQ(built.error, "") << built.log;
  EXPECT_NE(built.log.find("[zo] source-cone hoist: 'planes'"), std::string::npos) << built.log;
  const zo::test::BundleContent content(plan);
  // A first frame, a step of one and a jump past frame 2.
  for (const int si : {0, 1, 3}) {
    const Keypoints kp(1, 800 + si);
    const float* out = built.renderer->render(&si, kp.source.data(), kp.driving.data(), 1);
    std::vector<float> y = zo::test::probePlanes(plan, si, kp.s(0), kp.d(0), true);
    const std::vector<uint16_t> fs = content.fsRed(si);
    std::vector<float> row(zo::test::kCrop);
    for (int r = 0; r < zo::test::kCrop; ++r) {
      zo::halfToFloat(fs.data() + r * 64, row.data(), row.size());
      // With a cone this probe's plane 0 is a sum, 2 P + 0.5 plus fs_red, where the probe without
      // a cone shows fs_red alone. Losing either prior takes one term away and fails the
      // comparison.
      for (int c = 0; c < zo::test::kCrop; ++c) y[static_cast<size_t>(r * zo::test::kCrop + c)] += row[static_cast<size_t>(c)];
    }
    const auto want = zo::test::composed(y);
    EXPECT_LT(zo::test::maxDiff(out, want.data(), kCropFloats), 1e-6) << "source " << si;
  }
}

// The member's bytes run as they are, with the same inputs the renderer was given.
zo::test::FloatTensor plainRun(const zo::test::DirectorBundle& b, const std::string& key, int si, const Keypoints& kp) {
  // The content is made again from the plan, so the plain run's inputs do not pass through the
  // identity or any buffer of the renderer.
  const zo::test::BundleContent content(b.plan);
  // The stored half floats are widened because the sessions here take float tensors. The shape
  // must multiply out to h.size(): for pooled64 that is 64 x 32 x 32 = 65536 values.
  auto widen = [](const std::vector<uint16_t>& h, std::vector<int64_t> shape) {
    zo::test::FloatTensor t{std::move(shape), std::vector<float>(h.size())};
    zo::halfToFloat(h.data(), t.values.data(), h.size());
    return t;
  };
  const int s = zo::test::kCrop;
  // Tensors and names are matched by position. The two keypoint inputs have the same shape, so
  // exchanging them in one list would raise no error and just give another crop. The leading 1 in
  // each shape means that this works for members of batch 1.
  std::vector<zo::test::FloatTensor> inputs = {
      widen(content.pooled64(si), {1, 64, 32, 32}), widen(content.priorHalf(si), {1, 3, s, s}),
      {{1, 21, 3}, kp.driving}, {{1, 21, 3}, kp.source}};
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  return zo::test::runSession(zo::test::readFile(b.dir() + "/model_" + key + ".onnx"), options,
                              {"pooled64", "P_rgb", "kp_driving", "kp_source"}, inputs, {"rgb"})[0];
}

TEST(Render, RewrittenDirectorsRenderWhatTheMemberComputes) {
  const auto b = zo::test::probeBundle({
      {.key = "zoo", .gridSample = true, .studentBlend = true, .headResize = true, .work = 2},
      {.key = "warp", .cone = SourceCone::warpBlock, .work = 1},
      {.key = "cone", .cone = SourceCone::split, .coneWork = 2},
  });
  // The warp member appears twice because the switch decides what happens to it: with ZO_WARP_NODE
  // set to 1 its warp becomes one node, and with the variable unset its cone is hoisted instead.
  struct Case {
    const char* key;
    const char* warpNode;
    const char* note;  // the rewrite that must have applied
  } cases[] = {
      {"zoo", nullptr, "head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD)"},
      {"warp", "1", "director warp -> com.zentrova::WarpDirector"},
      {"warp", nullptr, "source-cone hoist: 'warp_planes'"},
      {"cone", nullptr, "source-cone hoist: 'planes'"},
  };
  for (const Case& c : cases) {
    // Has to be in place before the build, which is when the graph is rewritten.
    zo::test::ScopedEnv warp("ZO_WARP_NODE", c.warpNode);
    zo::test::Build built = zo::test::buildRenderer(*b, c.key);
    ASSERT_EQ(built.error, "") << built.log;
    // A rewrite that did not apply would leave the member's own graph, which agrees with the plain
    // run by itself, so the note has to be seen before the comparison means anything.
    EXPECT_NE(built.log.find(c.note), std::string::npos) << built.log;
    for (const int si : {2, 3, 0}) {
      const Keypoints kp(1, 600 + si);
      const float* out = built.renderer->render(&si, kp.source.data(), kp.driving.data(), 1);
      const zo::test::FloatTensor want = plainRun(*b, c.key, si, kp);
      ASSERT_EQ(want.values.size(), kCropFloats);
      // Wider than elsewhere because the rewritten nodes reach the same function through other
      // operations, such as the cubic resize done as a padded 5 x 5 convolution, and their
      // rounding differs.
      EXPECT_LT(zo::test::maxDiff(out, want.values.data(), kCropFloats), 1e-4) << c.key << " source " << si;
    }
  }
}

}  // namespace
