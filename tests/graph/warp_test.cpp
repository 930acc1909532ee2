// WarpDirector: one pass equals two passes bit for bit, the correction's edge
// behaviour, the operator in onnxruntime (shapes refused by name, overlapping runs
// of one session), and race-free first registration.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "support/kernel_targets.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_warp.hpp"

namespace zo {
namespace {

using test::ExactBuffer;
using test::FloatTensor;
using test::randomValues;

// Writes a one-node model to the path in argv[1]. All input dimensions are symbolic, the channel
// count and the grid's last axis too, so onnxruntime accepts any sizes there and a wrong shape
// gets as far as the operator's own checks.
const char* kWarpModel = R"PY(
import sys, onnx
from onnx import helper, TensorProto
F = TensorProto.FLOAT
x = helper.make_tensor_value_info("x", F, ["n", "c", "h", "w"])
g = helper.make_tensor_value_info("grid", F, ["n", "h", "w", "two"])
y = helper.make_tensor_value_info("y", F, None)
n = helper.make_node("WarpDirector", ["x", "grid"], ["y"], domain="com.zentrova")
m = helper.make_model(helper.make_graph([n], "w", [x, g], [y]),
                      opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.zentrova", 1)])
m.ir_version = 8
onnx.save(m, sys.argv[1])
)PY";

// The reference for the one-pass kernel: pass 1 fills 12 floats per pixel of scratch, pass 2
// gathers from them. The last band's end may lie past the image: H = 37 gives bands 0 to 16, 16 to
// 32 and 32 to 48.
std::vector<float> twoPass(const std::vector<float>& src, const std::vector<float>& grid, int W, int H) {
  ExactBuffer<float> planes(12 * static_cast<size_t>(W) * H);
  std::vector<float> out(3 * static_cast<size_t>(W) * H);
  // Bands as the operator cuts them: all of pass 1 before any of pass 2.
  for (int r = 0; r < H; r += 16) warpDirectorPlanesBand(src.data(), planes.data(), W, H, r, r + 16);
  // A grid position may point at any row, so a band of output can need planes from outside its own
  // rows.
  for (int r = 0; r < H; r += 16) warpDirectorGatherBand(planes.data(), grid.data(), out.data(), W, H, r, r + 16);
  return out;
}

Ort::SessionOptions warpOptions(int threads = 2) {
  // Comes before the first Ort object, whose constructor already goes through the onnxruntime API.
  zo::ort::api();
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(test::ortThreads(threads));
  registerWarpDirector(o);
  return o;
}

TEST(WarpDirectorKernel, OnePassEqualsTwoPassesBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // A single pixel whose neighbours are all itself, an image shorter than one band of 16 rows, one
  // of two full bands and a rest of 5, and one of exactly one band.
  for (auto [W, H] : {std::pair{1, 1}, std::pair{7, 5}, std::pair{20, 37}, std::pair{33, 16}}) {
    const size_t pixels = static_cast<size_t>(W) * H;
    const auto src = randomValues(3 * pixels, -1.f, 1.f, W * 31 + H);
    auto grid = randomValues(2 * pixels, -1.5f, 1.5f, W + H);
    const float specials[] = {nan, inf, -inf, 1e30f, -1e30f, -1.f, 1.f};
    // The grid interleaves x and y, so the odd step of 5 puts the specials on both in turn: index
    // 0 is an x, index 5 the y of pixel 2.
    for (size_t i = 0; i < grid.size(); i += 5) grid[i] = specials[(i / 5) % std::size(specials)];
    const auto two = twoPass(src, grid, W, H);
    std::vector<float> one(two.size());
    warpDirector(src.data(), grid.data(), one.data(), W, H);
    for (size_t i = 0; i < one.size(); ++i) {
      ASSERT_TRUE(test::sameBits(one[i], two[i])) << W << "x" << H << " at " << i;
      ASSERT_TRUE(std::isfinite(one[i])) << i;  // no position, however wild, gives NaN
    }
  }
  EXPECT_STREQ(warpBody(), "scalar");
}

TEST(WarpDirectorKernel, ConstantAndLinearImages) {
  const int W = 9, H = 8;
  const size_t pixels = W * H;
  auto grid = randomValues(2 * pixels, -1.4f, 1.4f, 3);
  // A constant image has zero second differences, at the edges too, where the edge pixel stands in
  // for the missing neighbour. The correction drops out even for positions outside the image, and
  // only the sum of the weights is tested.
  std::vector<float> src(3 * pixels, 0.75f), out(src.size());
  warpDirector(src.data(), grid.data(), out.data(), W, H);
  for (float v : out) EXPECT_NEAR(v, 0.75f, 1e-6f);  // the weights sum to 1 up to rounding
  // Linear in x and y: every difference plane vanishes wherever the gather's taps sit
  // a pixel inside, and the result is the bilinear value of the position.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) src[(c * H + y) * W + x] = 0.5f * x - 0.25f * y + c;
  // The range keeps the taps off the border. For W = 9, sx runs from 1.75 to 6.25, so the taps use
  // columns 1 to 7 of 0 to 8; for H = 8, sy runs from 1.5 to 5.5, rows 1 to 6 of 0 to 7.
  grid = randomValues(2 * pixels, -0.5f, 0.5f, 4);
  warpDirector(src.data(), grid.data(), out.data(), W, H);
  for (size_t p = 0; p < pixels; ++p) {
    // Grid values -1 and 1 are the outer edges of the image, not the centres of its border pixels:
    // with W = 9, -1 maps to -0.5, 0 to column 4 and 1 to 8.5.
    const float sx = ((grid[2 * p] + 1.f) * W - 1.f) * 0.5f, sy = ((grid[2 * p + 1] + 1.f) * H - 1.f) * 0.5f;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c * pixels + p], 0.5f * sx - 0.25f * sy + c, 1e-5f) << p;
  }
}

TEST(WarpDirectorKernel, OutsideUsesTheEdgeWithTheUnclampedFraction) {
  const int W = 4, H = 3;
  const size_t pixels = W * H;
  std::vector<float> src(3 * pixels);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>((i * 5) % 7);
  std::vector<float> grid(2 * pixels), out(src.size());
  // sx = -1.25: gather at column 0, correction from the fraction 0.75.
  const float gx = (2.f * -1.25f + 1.f) / W - 1.f;
  // Inverts the position formula: gx = -1.5 / 4 - 1 = -1.375. Each y is the centre of the pixel's
  // own row, so the vertical fraction is 0 and only the horizontal correction acts.
  for (size_t p = 0; p < pixels; ++p) {
    grid[2 * p] = gx;
    grid[2 * p + 1] = (2.f * static_cast<float>(p / W) + 1.f) / H - 1.f;
  }
  warpDirector(src.data(), grid.data(), out.data(), W, H);
  const size_t p = 1 * W + 2;  // row 1
  const float* s = src.data();
  // Columns -2 and -1 both clamp to column 0, so the gather gives c0 = 6 and the left neighbour is
  // c0 again; with r = 4, dxx is -2.
  const float c0 = s[1 * W + 0], r = s[1 * W + 1], l = c0;
  const float dxx = (l - 2.f * c0) + r;
  const float u = s[0 * W + 0], d = s[2 * W + 0];
  const float dyy = (u - 2.f * c0) + d;
  // floor(-1.25) is -2, which leaves the fraction 0.75 and a = 0.09375, so the expected value is 6
  // + 0.1875 = 6.1875.
  const float a = ((1.f - 0.75f) * 0.75f) * 0.5f;
  ASSERT_NE(dxx, 0.f);
  EXPECT_NEAR(out[p], (c0 - a * dxx) - 0.f * dyy, 1e-6f);
  // Clamping the position before taking the fraction would make a zero and return plain c0; this
  // tells the two apart.
  EXPECT_NE(out[p], c0);
}

TEST(WarpDirectorOp, RunsInOnnxruntimeWithTheKernelsBits) {
  const auto model = test::modelFromPython(kWarpModel);
  ASSERT_FALSE(model.empty());
  const int N = 2, H = 37, W = 21;
  const size_t pixels = static_cast<size_t>(H) * W;
  FloatTensor x{{N, 3, H, W}, randomValues(N * 3 * pixels, -1.f, 1.f, 8)};
  FloatTensor grid{{N, H, W, 2}, randomValues(N * 2 * pixels, -1.3f, 1.3f, 9)};
  auto opts = warpOptions(4);
  const auto got = test::runModel(model, {"x", "grid"}, {x, grid}, {"y"}, &opts);
  ASSERT_EQ(got[0].shape, x.shape);
  for (int n = 0; n < N; ++n) {
    std::vector<float> want(3 * pixels);
    // Each batch item is warped alone by the kernel: item 1 starts 2331 floats into x and 1554
    // into the grid.
    warpDirector(x.values.data() + n * 3 * pixels, grid.values.data() + n * 2 * pixels, want.data(), W, H);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_TRUE(test::sameBits(got[0].values[n * 3 * pixels + i], want[i])) << n << " " << i;
  }
  // A batch of zero must run and give an empty output, not an error.
  auto empty = test::runModel(model, {"x", "grid"}, {FloatTensor{{0, 3, 4, 4}, {}}, FloatTensor{{0, 4, 4, 2}, {}}},
                              {"y"}, &opts);
  EXPECT_TRUE(empty[0].values.empty());
}

// Returns the message onnxruntime throws, or an empty string when the run succeeds, so a missing
// refusal fails the callers' text search.
std::string runError(const std::vector<uint8_t>& model, const FloatTensor& x, const FloatTensor& grid) {
  auto opts = warpOptions();
  try {
    test::runModel(model, {"x", "grid"}, {x, grid}, {"y"}, &opts);
  } catch (const Ort::Exception& e) {
    return e.what();
  }
  return "";
}

TEST(WarpDirectorOp, RefusesOtherChannelCountsAndGrids) {
  const auto model = test::modelFromPython(kWarpModel);
  ASSERT_FALSE(model.empty());
  for (int c : {1, 4}) {
    // The grid fits the image, which leaves the channel count as the only thing to refuse.
    const std::string err = runError(model, FloatTensor{{1, c, 4, 4}, std::vector<float>(c * 16)},
                                     FloatTensor{{1, 4, 4, 2}, std::vector<float>(32)});
    EXPECT_NE(err.find("com.zentrova::WarpDirector: this node warps the director's 3-channel source and the graph "
                       "handed it C=" + std::to_string(c) + ". REFUSING rather than writing a frame nobody asked for."),
              std::string::npos)
        << err;
  }
  // Here the channels are right and the grid is 2x2 for a 4x4 image.
  const std::string err = runError(model, FloatTensor{{1, 3, 4, 4}, std::vector<float>(48)},
                                   FloatTensor{{1, 2, 2, 2}, std::vector<float>(8)});
  EXPECT_NE(err.find("com.zentrova::WarpDirector: the grid is [1, 2, 2, 2]"), std::string::npos) << err;
}

// One session, several threads running it at once: every run must see only its own
// scratch.
TEST(WarpDirectorOp, OverlappingRunsOfOneSessionStayApart) {
  const auto model = test::modelFromPython(kWarpModel);
  ASSERT_FALSE(model.empty());
  auto opts = warpOptions(2);
  Ort::Session session(zo::ort::env(), model.data(), model.size(), opts);
  constexpr int kThreads = 4, kRuns = 6;
  // One slot per thread, written only by its owner and read after the joins, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const int H = 24 + 8 * t, W = 17 + t;  // different sizes: scratch reuse must resize
      const size_t pixels = static_cast<size_t>(H) * W;
      auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      for (int r = 0; r < kRuns; ++r) {
        auto src = randomValues(3 * pixels, -1.f, 1.f, 100 * t + r);
        auto grid = randomValues(2 * pixels, -1.2f, 1.2f, 200 * t + r);
        std::vector<float> want(3 * pixels);
        warpDirector(src.data(), grid.data(), want.data(), W, H);
        // The tensors wrap src and grid without copying, so both vectors must outlive the Run
        // call.
        const int64_t xs[4] = {1, 3, H, W}, gs[4] = {1, H, W, 2};
        Ort::Value in[2] = {Ort::Value::CreateTensor<float>(mem, src.data(), src.size(), xs, 4),
                            Ort::Value::CreateTensor<float>(mem, grid.data(), grid.size(), gs, 4)};
        const char* inNames[] = {"x", "grid"};
        const char* outNames[] = {"y"};
        auto out = session.Run(Ort::RunOptions{nullptr}, inNames, in, 2, outNames, 1);
        const float* y = out[0].GetTensorData<float>();
        for (size_t i = 0; i < want.size(); ++i)
          if (!test::sameBits(y[i], want[i])) {
            failures[t] = "thread " + std::to_string(t) + " run " + std::to_string(r) + " differs at " + std::to_string(i);
            return;
          }
      }
    });
  // The threads hold references to the session and to failures, so they must end before either is
  // read or destroyed.
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// The first registrations of a process, from several threads at once.
TEST(CustomOpDomain, FirstRegistrationsRaceFree) {
  // Done once before the threads start, which leaves the registrations themselves as what runs
  // concurrently.
  zo::ort::api();
  constexpr int kThreads = 6;
  std::vector<Ort::SessionOptions> options(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each kind is registered by two threads: 2 and 5 take the first branch, 1 and 3 the second,
      // 0 and 4 the last.
      if (t % 3 == 2) registerInt8ConvVNNI(options[t]);
      else if (t % 2) registerWarpDirector(options[t]);
      else registerGridSampleFast(options[t]);
    });
  for (auto& th : threads) th.join();
  const auto model = test::modelFromPython(kWarpModel);
  ASSERT_FALSE(model.empty());
  options[1].SetIntraOpNumThreads(1);
  // Thread 1 registered WarpDirector in options[1], so the model loads only if that registration
  // took effect. Grid 0 on a 2x2 image is position 0.5, where four weights of 0.25 give exactly 2
  // and an exact comparison holds.
  const auto got = test::runModel(model, {"x", "grid"},
                                  {FloatTensor{{1, 3, 2, 2}, std::vector<float>(12, 2.f)},
                                   FloatTensor{{1, 2, 2, 2}, std::vector<float>(8, 0.f)}},
                                  {"y"}, &options[1]);
  for (float v : got[0].values) EXPECT_EQ(v, 2.f);
}

}  // namespace
}  // namespace zo
