/*
 * Builds the seeded inputs and cached director files for the render tests, runs them through the
 * engine or onnxruntime, and judges the results against per-stage limits. The inputs are held
 * once, in half precision: the engine reads them through one pointer per item, while onnxruntime
 * gets the same values widened to float. Both paths therefore start from identical numbers, and
 * the differences measured come from the computation. The director files are the only state kept
 * between calls.
 */
#include "conv_render_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>

#include "compute/zo_half.h"
#include "render/zo_conv_images.h"
#include "support/fixture.h"
#include "support/ort_run.h"

namespace zo::test {

namespace {

// Values per item, matching the shapes fed to onnxruntime: 64 x 32 x 32 = 65536 and 21 x 3 = 63.
constexpr size_t kPooledItem = 65536;
constexpr size_t kKp = 63;

// Copies whole rows in the given order: with row = 3 and order {2, 0} the result is elements 6 to
// 8, then 0 to 2. Indices are not checked, so each must name a row of v.
template <class T>
std::vector<T> permutedRows(const std::vector<T>& v, size_t row, const std::vector<int>& order) {
  std::vector<T> out;
  for (int i : order)
    out.insert(out.end(), v.begin() + static_cast<ptrdiff_t>(i * row),
               v.begin() + static_cast<ptrdiff_t>((i + 1) * row));
  return out;
}

std::vector<float> widened(const std::vector<conv::half>& h) {
  std::vector<float> out(h.size());
  for (size_t i = 0; i < h.size(); ++i) out[i] = zo::half::toFloat(h[i]);
  return out;
}

}  // namespace

// The calibration: the largest and mean absolute difference from float64 over four
// seeds, times three.
constexpr double kMargin = 3.0;
const StageTolerance kCalibrated[] = {
    {"pre_relu", 9.0e-3, 3.2e-4},   {"e0_relu", 5.6e-3, 4.8e-4},    {"e1_relu", 5.1e-3, 4.0e-4},
    {"e2_relu", 3.9e-3, 3.6e-4},    {"d1_relu", 8.1e-3, 4.8e-4},    {"d0_relu", 7.6e-3, 5.8e-4},
    {"ref_relu", 6.5e-3, 5.5e-4},   {"mask_conv", 7.8e-3, 1.2e-3},  {"occ_sig", 1.5e-3, 2.5e-4},
    {"grid_add", 1.2e-4, 1.6e-5},   {"w64", 3.9e-4, 9.7e-5},        {"basisimg", 3.3e-4, 5.6e-5},
    {"occ512", 1.6e-3, 2.4e-4},     {"warped", 3.0e-2, 1.4e-3},     {"corr0_relu", 1.5e-2, 4.0e-4},
    {"corr1_relu", 1.2e-2, 4.4e-4}, {"corr2_conv", 5.9e-3, 5.3e-4}, {"refined", 1.2e-2, 7.8e-4},
    {"tile2_relu", 2.5e-2, 1.1e-3}, {"tile3_conv", 1.2e-2, 1.0e-3}, {"rgb", 1.2e-2, 8.0e-4},
};

// Scales the calibrated row by the margin: "rgb" gives 3.6e-2 for the largest difference and
// 2.4e-3 for the mean.
StageTolerance toleranceOf(const std::string& stage) {
  for (const StageTolerance& c : kCalibrated)
    if (stage == c.stage) return {c.stage, c.max * kMargin, c.mean * kMargin};
  throw std::runtime_error("no tolerance for stage " + stage);
}

void expectWithinTolerance(const std::string& stage, const std::vector<float>& got, const std::vector<double>& want) {
  // A size mismatch returns from this function only; the calling test carries on.
  ASSERT_EQ(got.size(), want.size()) << stage;
  const StageTolerance t = toleranceOf(stage);
  double worst = 0, sum = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(static_cast<double>(got[i]) - want[i]);
    // std::max(worst, NaN) would return worst and hide the NaN, so it becomes infinity, which
    // later elements cannot lower.
    worst = std::isnan(d) ? INFINITY : std::max(worst, d);
    sum += d;
  }
  EXPECT_LE(worst, t.max) << stage << ": largest difference";
  EXPECT_LE(sum / static_cast<double>(got.size()), t.mean) << stage << ": mean difference";
}

void expectWithinTolerance(const std::string& stage, const std::vector<float>& got, const std::vector<float>& want) {
  expectWithinTolerance(stage, got, std::vector<double>(want.begin(), want.end()));
}

const std::string& m4bDirector(const M4bPlan& plan) {
  static TempDir dir;
  static std::map<std::tuple<int, uint64_t, bool, bool>, std::string> paths;
  // The key holds the plan fields that tell directors apart; a new field that changes the file
  // belongs here too. Map nodes do not move, so returned references survive later insertions.
  auto [it, fresh] = paths.try_emplace({plan.batch, plan.seed, plan.drift, plan.stages});
  if (fresh) {
    it->second = dir.file("m4b_" + std::to_string(paths.size()) + ".onnx");
    writeM4bDirector(it->second, plan);
  }
  return it->second;
}

// One generator feeds all arrays in turn, so the order of the draws is part of what a seed means.
// A larger batch also shifts the priors and keypoints of item 0, as they are drawn after all
// pooled values.
EngineInputs engineInputs(int batch, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), centred(-1.0f, 1.0f), kp(-0.8f, 0.8f), near(-0.1f, 0.1f);
  EngineInputs in;
  in.batch = batch;
  const size_t n = static_cast<size_t>(batch);
  in.pooled.resize(n * kPooledItem);
  for (conv::half& h : in.pooled) h = zo::half::fromFloat(centred(rng));
  in.P.resize(n * conv::kCropFloats);
  for (conv::half& h : in.P) h = zo::half::fromFloat(unit(rng));
  in.kpSource.resize(n * kKp);
  in.kpDriving.resize(n * kKp);
  for (size_t i = 0; i < in.kpSource.size(); ++i) {
    in.kpSource[i] = kp(rng);
    in.kpDriving[i] = in.kpSource[i] + near(rng);
  }
  return in;
}

EngineInputs EngineInputs::permuted(const std::vector<int>& order) const {
  EngineInputs out;
  out.batch = static_cast<int>(order.size());
  out.pooled = permutedRows(pooled, kPooledItem, order);
  out.P = permutedRows(P, conv::kCropFloats, order);
  out.kpSource = permutedRows(kpSource, kKp, order);
  out.kpDriving = permutedRows(kpDriving, kKp, order);
  return out;
}

// Driving keypoints come before source here, the reverse of EngineInputs; both are float vectors,
// so a swap would still compile.
M4bInputs EngineInputs::floats() const { return M4bInputs{batch, widened(pooled), widened(P), kpDriving, kpSource}; }

std::vector<float> renderEngine(conv::Engine& engine, const EngineInputs& in, int n) {
  // An explicit n must not exceed in.batch, since the pointer tables hold one entry per input
  // item.
  if (n < 0) n = in.batch;
  std::vector<const uint16_t*> pooled, P;
  for (int i = 0; i < in.batch; ++i) {
    pooled.push_back(in.pooled.data() + static_cast<size_t>(i) * kPooledItem);
    P.push_back(in.P.data() + static_cast<size_t>(i) * conv::kCropFloats);
  }
  std::vector<float> out(static_cast<size_t>(n) * conv::kCropFloats);
  engine.render(pooled.data(), P.data(), in.kpSource.data(), in.kpDriving.data(), n, out.data());
  return out;
}

std::vector<std::vector<float>> runDirector(const std::string& path, const EngineInputs& inputs,
                                            const std::vector<std::string>& outputs) {
  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  const int64_t b = inputs.batch;
  const M4bInputs f = inputs.floats();
  // The feeds pair by position with the input names passed to runSession below.
  std::vector<FloatTensor> feeds = {
      {{b, 64, 32, 32}, f.pooled64}, {{b, 3, 512, 512}, f.P}, {{b, 21, 3}, f.kpDriving}, {{b, 21, 3}, f.kpSource}};
  std::vector<std::vector<float>> out;
  for (FloatTensor& t :
       runSession(readFile(path), options, {"pooled64", "P_rgb", "kp_driving", "kp_source"}, std::move(feeds), outputs))
    out.push_back(std::move(t.values));
  return out;
}

}  // namespace zo::test
