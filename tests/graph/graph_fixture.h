// Shared by the graph tests: models written by Debian's python-onnx at test time,
// and running a model's bytes in onnxruntime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/ort_run.h"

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

// One run of a model's bytes on the CPU provider with float inputs, on two intra-op
// threads unless `options` says otherwise; returns the outputs named. Throws
// Ort::Exception when the run fails.
std::vector<FloatTensor> runModel(const std::vector<uint8_t>& model,
                                  const std::vector<std::string>& inputNames,
                                  const std::vector<FloatTensor>& inputs,
                                  const std::vector<std::string>& outputNames,
                                  Ort::SessionOptions* options = nullptr);

}  // namespace zo::test
