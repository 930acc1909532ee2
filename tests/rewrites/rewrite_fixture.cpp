#include "rewrite_fixture.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/zo_ort.h"
#include "zo/zo_custom_ops.hpp"

namespace zo::test {

const char* const kPyPrelude = R"PY(
import sys, os, hashlib, base64, json
import numpy as np
import onnx
from onnx import helper as h, TensorProto as T, numpy_helper as nh
OUT = sys.argv[1]
def vi(name, shape):
    return h.make_tensor_value_info(name, T.FLOAT, shape)
def init(name, array, dtype=np.float32):
    return nh.from_array(np.asarray(array, dtype=dtype), name)
def const(name, array, dtype=np.float32):
    return h.make_node('Constant', [], [name], value=init(name + '_v', array, dtype))
def model(nodes, inputs, outputs, inits=(), opsets=(), meta=None, name='g'):
    m = h.make_model(h.make_graph(list(nodes), name, list(inputs), list(outputs), list(inits)),
                     opset_imports=[h.make_opsetid('', 17)] + [h.make_opsetid(d, v) for d, v in opsets])
    m.ir_version = 8
    for k, v in (meta or {}).items():
        e = m.metadata_props.add(); e.key = k; e.value = v
    return m
def save(name, *args, **kw):
    m = args[0] if isinstance(args[0], onnx.ModelProto) else model(*args, **kw)
    with open(os.path.join(OUT, name + '.onnx'), 'wb') as f:
        f.write(m.SerializeToString())
    return m
)PY";

std::map<std::string, Bytes> filesFromPython(const std::string& body) {
  TempDir dir;
  std::map<std::string, Bytes> files;
  if (!runPython(std::string(kPyPrelude) + body, {dir.path()})) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    files[entry.path().filename().string()] = readFile(entry.path().string());
  return files;
}

std::map<std::string, Bytes> modelsFromPython(const std::string& body) {
  std::map<std::string, Bytes> models;
  for (auto& [name, bytes] : filesFromPython(body)) {
    const auto dot = name.rfind(".onnx");
    if (dot != std::string::npos && dot + 5 == name.size()) models[name.substr(0, dot)] = std::move(bytes);
  }
  if (models.empty()) ADD_FAILURE() << "the fixture script wrote no model";
  return models;
}

FloatTensor randomTensor(std::vector<int64_t> shape, float lo, float hi, uint32_t seed) {
  const size_t n = elementsOf(shape);
  return FloatTensor{std::move(shape), randomValues(n, lo, hi, seed)};
}

FloatTensor filledTensor(std::vector<int64_t> shape, float value) {
  const size_t n = elementsOf(shape);
  return FloatTensor{std::move(shape), std::vector<float>(n, value)};
}

std::vector<FloatTensor> run(const Bytes& model, const std::vector<std::pair<std::string, FloatTensor>>& inputs,
                             const std::vector<std::string>& outputs, bool customOps) {
  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  if (customOps) zo::registerGridSampleFast(options);
  std::vector<std::string> names;
  std::vector<FloatTensor> tensors;
  for (const auto& [name, tensor] : inputs) {
    names.push_back(name);
    tensors.push_back(tensor);
  }
  return runSession(model, options, names, std::move(tensors), outputs);
}

double maxAbsDiff(const FloatTensor& a, const FloatTensor& b) {
  if (a.shape != b.shape || a.values.size() != b.values.size()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (size_t i = 0; i < a.values.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(a.values[i]) - b.values[i]));
  return worst;
}

}  // namespace zo::test
