// Shared by the graph tests: models written by Debian's python-onnx at test time,
// and running a model's bytes in onnxruntime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "support/fixture.h"

namespace zo::test {

// Runs `script` with the output path as argv[1] (and `args` after it) and returns
// the bytes it wrote; empty (with a test failure) when the script failed.
inline std::vector<uint8_t> modelFromPython(const std::string& script,
                                            const std::vector<std::string>& args = {}) {
  TempDir dir;
  const std::string path = dir.file("model.onnx");
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  if (!runPython(script, all)) return {};
  return readFile(path);
}

// Checks the bytes with onnx's own parser and checker from python; the script gets
// the model path as argv[1] and may assert more.
inline bool pythonAccepts(const std::vector<uint8_t>& model, const std::string& extra = "") {
  TempDir dir;
  const std::string path = dir.file("check.onnx");
  writeFile(path, model.data(), model.size());
  const std::string script =
      "import sys, onnx\n"
      "m = onnx.load(sys.argv[1])\n"
      "onnx.checker.check_model(m)\n" +
      extra;
  return runPython(script, {path});
}

// n floats drawn uniformly from [lo, hi) by a generator seeded with seed, so a
// failing case replays.
inline std::vector<float> randomValues(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

// Intra-op threads for a test session. onnxruntime's own pool is not instrumented
// under ThreadSanitizer, whose reports about its lock-free hand-off are noise; there
// the kernels' parallel-for runs inline, while the library's own threads (and several
// host threads sharing one session) stay under test.
inline int ortThreads(int wanted) {
#if defined(__SANITIZE_THREAD__)
  (void)wanted;
  return 1;
#else
  return wanted;
#endif
}

struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// One run of a model's bytes on the CPU provider with float inputs; returns the
// outputs named. Throws Ort::Exception when the run fails.
std::vector<FloatTensor> runModel(const std::vector<uint8_t>& model,
                                  const std::vector<std::string>& inputNames,
                                  const std::vector<FloatTensor>& inputs,
                                  const std::vector<std::string>& outputNames,
                                  Ort::SessionOptions* options = nullptr);

}  // namespace zo::test
