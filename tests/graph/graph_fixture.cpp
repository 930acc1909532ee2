#include "graph_fixture.h"

namespace zo::test {

std::vector<FloatTensor> runModel(const std::vector<uint8_t>& model,
                                  const std::vector<std::string>& inputNames,
                                  const std::vector<FloatTensor>& inputs,
                                  const std::vector<std::string>& outputNames,
                                  Ort::SessionOptions* options) {
  zo::ort::api();
  Ort::SessionOptions defaults;
  if (!options) {
    defaults.SetIntraOpNumThreads(ortThreads(2));
    options = &defaults;
  }
  Ort::Session session(zo::ort::env(), model.data(), model.size(), *options);
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> inNames, outNames;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto& t = const_cast<FloatTensor&>(inputs[i]);
    values.push_back(Ort::Value::CreateTensor<float>(mem, t.values.data(), t.values.size(),
                                                     t.shape.data(), t.shape.size()));
    inNames.push_back(inputNames[i].c_str());
  }
  for (const auto& n : outputNames) outNames.push_back(n.c_str());
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(), values.size(),
                         outNames.data(), outNames.size());
  std::vector<FloatTensor> result;
  for (auto& v : out) {
    FloatTensor t;
    auto info = v.GetTensorTypeAndShapeInfo();
    t.shape = info.GetShape();
    const float* p = v.GetTensorData<float>();
    t.values.assign(p, p + info.GetElementCount());
    result.push_back(std::move(t));
  }
  return result;
}

}  // namespace zo::test
