/*
 * Makes float inputs, runs a model held in memory through a session created for that one call, and
 * copies the outputs into plain vectors that outlive the session. A separate check writes the
 * bytes to a temporary file, because the Python side loads the model by path.
 */
#include "support/ort_run.h"

#include <random>

#include "support/fixture.h"

namespace zo::test {

size_t elementsOf(const std::vector<int64_t>& shape) {
  // Starting from 1 gives an empty shape, a scalar, one element; {2, 3, 4} gives 24 and a zero
  // dimension gives 0.
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

std::vector<float> randomValues(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

std::vector<FloatTensor> runSession(const std::vector<uint8_t>& model, const Ort::SessionOptions& options,
                                    const std::vector<std::string>& inputNames, std::vector<FloatTensor> inputs,
                                    const std::vector<std::string>& outputNames) {
  zo::ort::api();
  Ort::Session session(zo::ort::env(), model.data(), model.size(), options);
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  // These point into the caller's strings, which therefore have to stay unchanged until Run
  // returns.
  std::vector<const char*> inNames, outNames;
  // The values borrow `inputs`, which the run never writes.
  for (size_t i = 0; i < inputs.size(); ++i) {
    FloatTensor& t = inputs[i];
    values.push_back(
        Ort::Value::CreateTensor<float>(mem, t.values.data(), t.values.size(), t.shape.data(), t.shape.size()));
    inNames.push_back(inputNames[i].c_str());
  }
  for (const auto& n : outputNames) outNames.push_back(n.c_str());
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(), values.size(), outNames.data(),
                         outNames.size());
  std::vector<FloatTensor> result;
  for (auto& v : out) {
    FloatTensor t;
    auto info = v.GetTensorTypeAndShapeInfo();
    t.shape = info.GetShape();
    const float* p = v.GetTensorData<float>();
    // The pointer is into memory that v owns, so the values are copied out before `out` is
    // destroyed.
    t.values.assign(p, p + info.GetElementCount());
    result.push_back(std::move(t));
  }
  return result;
}

bool pythonAccepts(const std::vector<uint8_t>& model, const std::string& extra) {
  TempDir dir;
  const std::string path = dir.file("check.onnx");
  writeFile(path, model.data(), model.size());
  return runPython("import sys, onnx\nm = onnx.load(sys.argv[1])\nonnx.checker.check_model(m)\n" + extra, {path});
}

}  // namespace zo::test
