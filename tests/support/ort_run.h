// Float tensors for the suites that run model bytes in onnxruntime: seeded random
// values, one run of a model on the CPU provider, and onnx's own check of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zo_ort.h"

namespace zo::test {

struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// Elements of a tensor of the shape.
size_t elementsOf(const std::vector<int64_t>& shape);

// n floats drawn uniformly from [lo, hi) by a generator seeded with seed, so a
// failing case replays.
std::vector<float> randomValues(size_t n, float lo, float hi, uint32_t seed);

// One run of the model's bytes with float inputs, `inputs[i]` fed as
// `inputNames[i]`; returns the outputs named, in that order. Throws Ort::Exception
// when the session or the run fails.
std::vector<FloatTensor> runSession(const std::vector<uint8_t>& model, const Ort::SessionOptions& options,
                                    const std::vector<std::string>& inputNames, std::vector<FloatTensor> inputs,
                                    const std::vector<std::string>& outputNames);

// onnx.load and onnx.checker.check_model (Debian's python-onnx) accept the bytes;
// `extra` runs after, with the model as `m` and its path as sys.argv[1].
bool pythonAccepts(const std::vector<uint8_t>& model, const std::string& extra = "");

}  // namespace zo::test
