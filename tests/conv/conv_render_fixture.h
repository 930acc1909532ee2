// Shared by the native-engine render tests: synthetic directors written once per
// process, seeded inputs in the engine's binary16 form and as floats, and the
// engine's crops of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/zo_conv_engine.h"
#include "support/m4b_director.h"

namespace zo::test {

// The synthetic m4b director of this plan (seed 5 unless the plan says otherwise),
// written on first use into a directory that lives as long as the process.
const std::string& m4bDirector(const M4bPlan& plan);

// Inputs of `batch` items: pooled features in [-1, 1), priors in [0, 1), source
// keypoints in [-0.8, 0.8) and driving keypoints within 0.1 of them.
struct EngineInputs {
  int batch = 0;
  std::vector<conv::half> pooled;          // batch x 65536
  std::vector<conv::half> P;               // batch x 786432
  std::vector<float> kpSource, kpDriving;  // batch x 63

  // Items reordered: item i of the result is item order[i] of this.
  EngineInputs permuted(const std::vector<int>& order) const;
  // The same values as floats, for onnxruntime and the float64 reference.
  M4bInputs floats() const;
};
EngineInputs engineInputs(int batch, uint32_t seed);

// Renders items 0 .. n - 1 (n = inputs.batch unless given) into n crops of
// 3 x 512 x 512 floats.
std::vector<float> renderEngine(conv::Engine& engine, const EngineInputs& inputs, int n = -1);

// How far the engine's half precision may stray: per dumped stage (and "rgb", the
// crop), three times the largest and the mean absolute difference from a float64
// numpy run of the synthetic director (tests/support/m4b_reference.py) seen over
// four seeds of weights and inputs. onnxruntime's float32 stays within 4e-5 of the
// same run, so these bound the engine against onnxruntime as well.
struct StageTolerance {
  const char* stage;
  double max, mean;
};
StageTolerance toleranceOf(const std::string& stage);

// Expects `got` within the stage's tolerance of `want` (the same element count),
// reporting both figures.
void expectWithinTolerance(const std::string& stage, const std::vector<float>& got, const std::vector<double>& want);
void expectWithinTolerance(const std::string& stage, const std::vector<float>& got, const std::vector<float>& want);

// onnxruntime's "rgb" (and the other outputs named) of the director for these inputs.
std::vector<std::vector<float>> runDirector(const std::string& path, const EngineInputs& inputs,
                                            const std::vector<std::string>& outputs = {"rgb"});

}  // namespace zo::test
