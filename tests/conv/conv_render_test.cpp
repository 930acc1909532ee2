// Engine::render on the synthetic m4b director: against onnxruntime and a float64
// numpy run, stage by stage through the dumps, within the calibrated tolerances;
// the same bits whatever the thread count or the order of the items; the warp grid
// of unmoved keypoints; where the warp samples the prior, NaN included.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conv_render_fixture.h"
#include "render/zo_conv_images.h"
#include "render/zo_conv_warp.h"
#include "support/fixture.h"
#include "support/kernel_targets.h"

namespace zo::test {
namespace {

using conv::Engine;
using conv::kCropFloats;

std::vector<float> floatsOf(const std::string& path) {
  const std::vector<uint8_t> b = readFile(path);
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

std::vector<std::string> stagesAndRgb() {
  std::vector<std::string> names(std::begin(kM4bStages), std::end(kM4bStages));
  names.push_back("rgb");
  return names;
}

// One render of item 0 with the dumps on: the crop and every stage's dump.
struct DumpedRender {
  std::vector<float> rgb;
  std::map<std::string, std::vector<float>> stages;
};

DumpedRender renderWithDumps(const std::string& path, const EngineInputs& in) {
  TempDir dumps;
  const ScopedEnv env("ZO_CONV_DUMP", dumps.path().c_str());
  Engine engine(path, 1);
  DumpedRender r;
  r.rgb = renderEngine(engine, in);
  std::set<std::string> expected;
  for (const std::string& name : stagesAndRgb()) {
    expected.insert(name + ".f32");
    r.stages[name] = floatsOf(dumps.file(name + ".f32"));
  }
  EXPECT_EQ(filesIn(dumps.path()), expected);
  EXPECT_EQ(r.stages["rgb"], r.rgb) << "the last dump is the finished crop";
  return r;
}

TEST(EngineRender, MatchesOnnxruntimeStageByStageWithinTheCalibratedTolerance) {
  ZO_SKIP_UNDER_EMULATION(
      "onnxruntime's 512 x 512 run of the director takes half a minute under qemu; the float64 "
      "comparison renders the engine there");
  // The director with an output per dumped stage: its "rgb" is the plain graph's.
  const std::string& path = m4bDirector(M4bPlan{1, 5, false, true});
  const EngineInputs in = engineInputs(1, 3);
  const DumpedRender engine = renderWithDumps(path, in);
  const std::vector<std::string> names = stagesAndRgb();
  const std::vector<std::vector<float>> ort = runDirector(path, in, names);
  for (size_t s = 0; s < names.size(); ++s) expectWithinTolerance(names[s], engine.stages.at(names[s]), ort[s]);
}

TEST(EngineRender, MatchesAFloat64RunStageByStageWithinTheCalibratedTolerance) {
  const std::string& path = m4bDirector(M4bPlan{1, 7, false, false});
  const EngineInputs in = engineInputs(1, 11);
  const DumpedRender engine = renderWithDumps(path, in);
  const std::map<std::string, std::vector<double>> ref = m4bReference(path, in.floats());
  for (const std::string& name : stagesAndRgb()) expectWithinTolerance(name, engine.stages.at(name), ref.at(name));
}

std::vector<float> item(const std::vector<float>& crops, int i) {
  const auto at = crops.begin() + static_cast<ptrdiff_t>(i) * static_cast<ptrdiff_t>(kCropFloats);
  return std::vector<float>(at, at + static_cast<ptrdiff_t>(kCropFloats));
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The one-thread render of four items every thread count is held to, bit for bit.
struct OneThreadRender {
  std::string path = m4bDirector(M4bPlan{4, 5, false, false});
  EngineInputs in = engineInputs(4, 21);
  std::vector<float> want = [this] {
    Engine one(path, 1);
    return renderEngine(one, in);
  }();
};

// Two halves of one check (same bits whatever the threads), so that a parallel run
// spreads their renders over two processes.
TEST(EngineRender, SameBitsForOneAndFourThreadsAndPartialBatches) {
  ZO_SKIP_UNDER_EMULATION(
      "nine 512 x 512 renders take minutes each under qemu; the kernels they run are "
      "held bit for bit to their references there");
  const OneThreadRender ref;
  const std::vector<float>& want = ref.want;
  // Against the plain graph in onnxruntime, item by item.
  const std::vector<float> ort = runDirector(ref.path, ref.in).at(0);
  for (int i = 0; i < 4; ++i) expectWithinTolerance("rgb", item(want, i), item(ort, i));

  // A dump directory that does not exist: the render goes on and writes nothing.
  TempDir dumps;
  const ScopedEnv missing("ZO_CONV_DUMP", dumps.file("missing").c_str());
  Engine four(ref.path, 4);
  EXPECT_EQ(four.threads, 4);
  EXPECT_TRUE(sameBits(renderEngine(four, ref.in), want));
  EXPECT_NE(::access(dumps.file("missing").c_str(), F_OK), 0);

  // One item of four: its basis group carries three zero rows; the rest of out is untouched.
  std::vector<const uint16_t*> pooled = {ref.in.pooled.data()}, P = {ref.in.P.data()};
  std::vector<float> out(2 * kCropFloats, 7.0f);
  four.render(pooled.data(), P.data(), ref.in.kpSource.data(), ref.in.kpDriving.data(), 1, out.data());
  EXPECT_TRUE(sameBits(item(out, 0), item(want, 0)));
  EXPECT_TRUE(
      std::all_of(out.begin() + static_cast<ptrdiff_t>(kCropFloats), out.end(), [](float v) { return v == 7.0f; }));
}

// Two workers on the items in another order: each crop follows its item. Dumps
// change nothing and come from item 0 alone.
TEST(EngineRender, SameBitsForTwoThreadsOnPermutedItemsWithDumps) {
  ZO_SKIP_UNDER_EMULATION(
      "eight 512 x 512 renders take minutes each under qemu; the kernels they run are "
      "held bit for bit to their references there");
  const OneThreadRender ref;
  const std::vector<int> order = {2, 0, 3, 1};
  TempDir dumps;
  const ScopedEnv env("ZO_CONV_DUMP", dumps.path().c_str());
  Engine two(ref.path, 2);
  EXPECT_EQ(two.threads, 2);
  const std::vector<float> permuted = renderEngine(two, ref.in.permuted(order));
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(sameBits(item(permuted, i), item(ref.want, order[static_cast<size_t>(i)]))) << i;
  EXPECT_EQ(filesIn(dumps.path()).size(), stagesAndRgb().size());
  EXPECT_TRUE(sameBits(floatsOf(dumps.file("rgb.f32")), item(permuted, 0)));
}

TEST(EngineRender, NaNKeypointsGiveNaNCropsAndNeverReadOutsideThePrior) {
  ZO_SKIP_UNDER_EMULATION(
      "a 512 x 512 render takes a minute under qemu; where a NaN grid samples is checked there "
      "by WarpTap");
  Engine engine(m4bDirector(M4bPlan{1, 5, false, false}), 1);
  EngineInputs in = engineInputs(1, 4);
  // The prior in a buffer of its exact size: a tap outside it is a sanitizer report.
  ExactBuffer<conv::half> prior(kCropFloats);
  std::copy(in.P.begin(), in.P.end(), prior.begin());
  in.kpDriving[3 * 7] = std::numeric_limits<float>::quiet_NaN();
  in.kpSource[3 * 12 + 1] = std::numeric_limits<float>::quiet_NaN();
  const uint16_t* pooled[1] = {in.pooled.data()};
  const uint16_t* P[1] = {prior.data()};
  std::vector<float> out(kCropFloats);
  engine.render(pooled, P, in.kpSource.data(), in.kpDriving.data(), 1, out.data());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); }));
  for (int p = 0; p < 64 * 64; ++p) ASSERT_TRUE(std::isnan(engine.warpGrids[static_cast<size_t>(2 * p)])) << p;
}

TEST(EnginePhaseA, UnmovedKeypointsLeaveTheGridAtGrid64AndNoHeat) {
  ZO_SKIP_UNDER_EMULATION("phase A takes twenty seconds an item under qemu; the float64 comparison runs it there");
  Engine engine(m4bDirector(M4bPlan{2, 5, false, false}), 1);
  EngineInputs in = engineInputs(2, 8);
  in.kpDriving = in.kpSource;
  conv::Scratch& s = engine.scratch[0];
  s.ensureSized();
  for (int item = 0; item < 2; ++item) {
    const size_t at = static_cast<size_t>(item) * 63;
    engine.phaseA(s, in.pooled.data() + static_cast<size_t>(item) * 65536, in.kpSource.data() + at,
                  in.kpDriving.data() + at, item);
    for (int p = 0; p < 32 * 32; ++p)
      for (int c = 64; c < 88; ++c) ASSERT_EQ(s.preIn[static_cast<size_t>(p) * 88 + c], 0) << p << " " << c;
    const float* grid = engine.warpGrids.data() + static_cast<size_t>(item) * 8192;
    EXPECT_EQ(std::memcmp(grid, engine.grid64.data(), 8192 * sizeof(float)), 0) << "item " << item;
    // The occlusion is a sigmoid, the weights finite.
    const float* occ = engine.occMaps.data() + static_cast<size_t>(item) * 4096;
    EXPECT_TRUE(std::all_of(occ, occ + 4096, [](float v) { return v >= 0.0f && v <= 1.0f; }));
    const float* w = engine.basisWeights.data() + static_cast<size_t>(item) * 64;
    EXPECT_TRUE(std::all_of(w, w + 64, [](float v) { return std::isfinite(v); }));
  }
  // Borders of the bordered images are still zero after the calls.
  const auto borderZero = [](const std::vector<conv::half>& v, const conv::Image& g) {
    const int rows = g.H + 2, cols = g.W + 2;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        if (y > 0 && y < rows - 1 && x > 0 && x < cols - 1) continue;
        for (int c = 0; c < g.C; ++c)
          if (v[static_cast<size_t>(y) * g.stride() + static_cast<size_t>(x) * g.C + c] != 0) return false;
      }
    return true;
  };
  EXPECT_TRUE(borderZero(s.preOut, conv::kPreOut));
  EXPECT_TRUE(borderZero(s.d1In, conv::kD1In));
  EXPECT_TRUE(borderZero(s.refIn, conv::kRefIn));
  EXPECT_TRUE(borderZero(s.refOut, conv::kRefOut));
}

TEST(WarpTap, GridValuesAddressPixelCentresAndClampToTheBorder) {
  struct Case {
    float g;
    int index;
    float weight;
  } cases[] = {
      {-1.0f, 0, 0.0f},   // u = -0.5: column 0 alone
      {1.0f, 510, 1.0f},  // u = 511.5 clamped to 511: column 511 alone
      {0.0f, 255, 0.5f},  // the mean of columns 255 and 256
      {-3.0f, 0, 0.0f},
      {4.0f, 510, 1.0f},
      {-0.5f / 256.0f, 255, 0.0f},  // u = 255: pixel 255's centre
      {-std::numeric_limits<float>::infinity(), 0, 0.0f},
      {std::numeric_limits<float>::infinity(), 510, 1.0f},
  };
  for (const Case& c : cases) {
    const conv::Tap t = conv::warpTap(c.g, 512);
    EXPECT_EQ(t.index, c.index) << c.g;
    EXPECT_EQ(t.weight, c.weight) << c.g;
  }
  // NaN samples in bounds with a NaN weight.
  const conv::Tap nan = conv::warpTap(std::numeric_limits<float>::quiet_NaN(), 512);
  EXPECT_EQ(nan.index, 0);
  EXPECT_TRUE(std::isnan(nan.weight));
}

}  // namespace
}  // namespace zo::test
