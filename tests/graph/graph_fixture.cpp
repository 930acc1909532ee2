/*
 * Runs a model's bytes through runSession, filling in default session options when the caller
 * gives none.
 */
#include "graph_fixture.h"

namespace zo::test {

std::vector<FloatTensor> runModel(const std::vector<uint8_t>& model,
                                  const std::vector<std::string>& inputNames,
                                  const std::vector<FloatTensor>& inputs,
                                  const std::vector<std::string>& outputNames,
                                  Ort::SessionOptions* options) {
  // Comes before the SessionOptions constructor, which already calls through onnxruntime's API
  // table.
  zo::ort::api();
  Ort::SessionOptions defaults;
  if (!options) {
    defaults.SetIntraOpNumThreads(ortThreads(2));
    options = &defaults;
  }
  return runSession(model, *options, inputNames, inputs, outputNames);
}

}  // namespace zo::test
