// GridSampleFast: the band kernel on every instruction set against its scalar form,
// the edge behaviour, the operator in onnxruntime against onnxruntime's own
// GridSample, and crafted models that must fail with a named error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph/gridsample_ref.h"
#include "graph_fixture.h"
#include "support/kernel_targets.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_warp.hpp"

namespace zo {
namespace {

using test::ExactBuffer;
using test::FloatTensor;
using test::randomValues;

// A two-input model: op "fast" (GridSampleFast), "warp" (WarpDirector) or "ref"
// (the standard GridSample, bilinear, border, align_corners 0); all extents symbolic.
const char* kSamplerModel = R"PY(
import sys, onnx
from onnx import helper, TensorProto
path, kind, xr, gr = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
F = TensorProto.FLOAT
x = helper.make_tensor_value_info("x", F, ["x%d" % i for i in range(xr)])
g = helper.make_tensor_value_info("grid", F, ["g%d" % i for i in range(gr)])
y = helper.make_tensor_value_info("y", F, None)
if kind == "ref":
    n = helper.make_node("GridSample", ["x", "grid"], ["y"], mode="bilinear", padding_mode="border", align_corners=0)
else:
    n = helper.make_node({"fast": "GridSampleFast", "warp": "WarpDirector"}[kind], ["x", "grid"], ["y"],
                         domain="com.zentrova")
m = helper.make_model(helper.make_graph([n], "s", [x, g], [y]),
                      opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.zentrova", 1)])
m.ir_version = 8
onnx.save(m, path)
)PY";

std::vector<uint8_t> samplerModel(const std::string& kind, int xRank = 4, int gridRank = 4) {
  return test::modelFromPython(kSamplerModel, {kind, std::to_string(xRank), std::to_string(gridRank)});
}

// Grids that also carry the values a kernel must survive.
std::vector<float> nastyGrid(size_t pixels, uint32_t seed) {
  std::vector<float> g = randomValues(pixels * 2, -1.5f, 1.5f, seed);
  const float specials[] = {test::nanOf(0), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, -1.f, 1.f, 0.f, 3e7f, -3e7f,
                            test::nanOf(1), test::nanOf(4), test::nanOf(5)};
  for (size_t i = 0; i < g.size(); i += 7) g[i] = specials[(i / 7) % std::size(specials)];
  return g;
}

Ort::SessionOptions fastOptions(int threads = 2) {
  zo::ort::api();
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(test::ortThreads(threads));
  registerGridSampleFast(o);
  return o;
}

TEST(GridSampleFastKernel, EveryTargetMatchesTheScalarForm) {
  struct Shape {
    int C, H, W;
  };
  // One column (no pair to read), two (every pixel at an edge), rows of several
  // segments with vector tails, and many channels.
  const Shape shapes[] = {{1, 1, 1},  {2, 3, 1},   {2, 3, 2},   {3, 5, 7},   {2, 17, 16}, {5, 9, 33},
                          {1, 3, 65}, {4, 2, 100}, {1, 4, 300}, {3, 3, 513}, {9, 6, 40}};
  for (const Shape& s : shapes) {
    const size_t pixels = static_cast<size_t>(s.H) * s.W, n = pixels * s.C;
    const auto xv = randomValues(n, -2.f, 2.f, 11 + s.W);
    const auto gv = nastyGrid(pixels, 23 + s.H);
    ExactBuffer<float> x(n), grid(pixels * 2), want(n);
    std::copy(xv.begin(), xv.end(), x.begin());
    std::copy(gv.begin(), gv.end(), grid.begin());
    // No grid value, however nasty, reads outside the image or makes a non-number.
    ref::gridsampleFastBand(x.data(), grid.data(), want.data(), s.C, s.H, s.W, 0, s.H);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(want[i])) << i;
    // NaN pixels of every sign and payload, which the taps around them sum.
    for (size_t i = 2; i < n; i += 13) x[i] = test::nanOf(i);
    ref::gridsampleFastBand(x.data(), grid.data(), want.data(), s.C, s.H, s.W, 0, s.H);
    test::forEachTarget([&](int64_t) {
      ExactBuffer<float> got(n);
      // Two bands split off-centre, and rows outside [0, H) clipped.
      const int cut = s.H / 3;
      gridsample_fast_band(x.data(), grid.data(), got.data(), s.C, s.H, s.W, -4, cut);
      gridsample_fast_band(x.data(), grid.data(), got.data(), s.C, s.H, s.W, cut, s.H + 9);
      // Where two NaN taps meet, which of them the sum keeps is the compiler's operand
      // order, in the scalar form too: there a NaN must give a NaN.
      for (size_t i = 0; i < n; ++i)
        ASSERT_TRUE(std::isnan(want[i]) ? std::isnan(got[i]) : test::sameBits(got[i], want[i]))
            << "C" << s.C << " W" << s.W << " at " << i;
    });
  }
}

TEST(GridSampleFastKernel, EdgeTable) {
  const int C = 2, H = 4, W = 5;
  std::vector<float> x(C * H * W);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i * i % 17) - 3.f;
  const auto at = [&](int c, int y, int xx) { return x[(c * H + y) * W + xx]; };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // (gx, gy) at the centre row y = 1 (gy for row 1 is (2*1+1)/H - 1), expected column.
  const float gyRow1 = 3.f / H - 1.f;
  struct Case {
    float gx, gy;
    int col, row;
  };
  const Case cases[] = {
      {-1.f, gyRow1, 0, 1},     {1.f, gyRow1, W - 1, 1}, {-7.f, gyRow1, 0, 1},  {9.f, gyRow1, W - 1, 1},
      {-1e30f, gyRow1, 0, 1},   {1e30f, gyRow1, W - 1, 1}, {-inf, gyRow1, 0, 1}, {inf, gyRow1, W - 1, 1},
      {nan, gyRow1, 0, 1},      {1.f / W - 1.f, -3.f, 0, 0}, {1.f / W - 1.f, 1e20f, 0, H - 1},
      {1.f / W - 1.f, nan, 0, 0},
  };
  for (const Case& k : cases) {
    std::vector<float> grid(H * W * 2);
    for (size_t p = 0; p < grid.size(); p += 2) {
      grid[p] = k.gx;
      grid[p + 1] = k.gy;
    }
    std::vector<float> out(x.size());
    gridsample_fast(x.data(), grid.data(), out.data(), C, H, W);
    for (int c = 0; c < C; ++c) EXPECT_EQ(out[(c * H + 2) * W + 3], at(c, k.row, k.col)) << k.gx << "," << k.gy;
  }
  // The identity grid reproduces the input to within rounding.
  std::vector<float> grid(H * W * 2), out(x.size());
  for (int y = 0; y < H; ++y)
    for (int xx = 0; xx < W; ++xx) {
      grid[(y * W + xx) * 2] = (2.f * xx + 1.f) / W - 1.f;
      grid[(y * W + xx) * 2 + 1] = (2.f * y + 1.f) / H - 1.f;
    }
  gridsample_fast(x.data(), grid.data(), out.data(), C, H, W);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(out[i], x[i], 1e-5f) << i;
}

TEST(GridSampleFastOp, MatchesOnnxruntimeGridSample) {
  const auto fast = samplerModel("fast"), reference = samplerModel("ref");
  ASSERT_FALSE(fast.empty());
  ASSERT_FALSE(reference.empty());
  struct Shape {
    int64_t N, C, H, W;
  };
  for (const Shape& s : {Shape{1, 3, 17, 23}, Shape{2, 5, 40, 33}, Shape{1, 1, 1, 9}}) {
    const size_t pixels = static_cast<size_t>(s.N * s.H * s.W);
    FloatTensor x{{s.N, s.C, s.H, s.W}, randomValues(pixels * s.C, -1.f, 1.f, 5)};
    FloatTensor grid{{s.N, s.H, s.W, 2}, randomValues(pixels * 2, -1.5f, 1.5f, 6)};
    auto opts = fastOptions();
    const auto got = test::runModel(fast, {"x", "grid"}, {x, grid}, {"y"}, &opts);
    const auto want = test::runModel(reference, {"x", "grid"}, {x, grid}, {"y"});
    ASSERT_EQ(got[0].shape, x.shape);
    ASSERT_EQ(want[0].shape, x.shape);
    // onnxruntime forms the sampling position in its own order of operations, so a
    // source coordinate (below 40 here, ulp 3.8e-6) may differ by a couple of ulps while
    // neighbouring image values differ by up to 2: agreement to 2 x 2 x 3.8e-6, about
    // 1.5e-5, not to the bit (seen: 1.8e-7 on x86_64, 3.2e-6 with its AArch64 build).
    for (size_t i = 0; i < x.values.size(); ++i) ASSERT_NEAR(got[0].values[i], want[0].values[i], 1.5e-5f) << i;
  }
}

void expectRunFails(const std::vector<uint8_t>& model, const FloatTensor& x, const FloatTensor& grid,
                    const std::vector<std::string>& fragments) {
  auto opts = fastOptions();
  try {
    test::runModel(model, {"x", "grid"}, {x, grid}, {"y"}, &opts);
    ADD_FAILURE() << "the run succeeded";
  } catch (const Ort::Exception& e) {
    for (const auto& f : fragments) EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
  }
}

TEST(GridSampleFastOp, CraftedShapesFailTheRunWithANamedError) {
  const auto fast4 = samplerModel("fast");
  ASSERT_FALSE(fast4.empty());
  const FloatTensor x{{1, 2, 4, 5}, std::vector<float>(40, 1.f)};
  const std::string op = "com.zentrova::GridSampleFast";
  // The grid sized for another image: reading it at the input's size would overrun.
  expectRunFails(fast4, x, FloatTensor{{1, 4, 4, 2}, std::vector<float>(32)}, {op, "grid is [1, 4, 4, 2]", "[1, 4, 5, 2]"});
  expectRunFails(fast4, x, FloatTensor{{1, 8, 10, 2}, std::vector<float>(160)}, {op, "[1, 4, 5, 2]"});
  expectRunFails(fast4, x, FloatTensor{{2, 4, 5, 2}, std::vector<float>(80)}, {op, "grid"});
  expectRunFails(fast4, x, FloatTensor{{1, 4, 5, 3}, std::vector<float>(60)}, {op, "grid"});
  // A volumetric (5-D) grid and a 3-D image.
  const auto fast5 = samplerModel("fast", 4, 5);
  expectRunFails(fast5, x, FloatTensor{{1, 1, 4, 5, 3}, std::vector<float>(60)}, {op, "grid has rank 5", "not 4"});
  const auto fast3 = samplerModel("fast", 3, 4);
  expectRunFails(fast3, FloatTensor{{2, 4, 5}, std::vector<float>(40)}, FloatTensor{{1, 4, 5, 2}, std::vector<float>(40)},
                 {op, "input 0 (X) has rank 3"});
}

TEST(GridSampleFastOp, EmptyBatchGivesAnEmptyOutput) {
  const auto fast = samplerModel("fast");
  ASSERT_FALSE(fast.empty());
  auto opts = fastOptions();
  const auto got = test::runModel(fast, {"x", "grid"}, {FloatTensor{{0, 3, 4, 4}, {}}, FloatTensor{{0, 4, 4, 2}, {}}},
                                  {"y"}, &opts);
  EXPECT_EQ(got[0].shape, (std::vector<int64_t>{0, 3, 4, 4}));
  EXPECT_TRUE(got[0].values.empty());
}

}  // namespace
}  // namespace zo
