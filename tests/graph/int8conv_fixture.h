// Shared by the Int8ConvVNNI suites: one-node models of the operator (and of
// onnxruntime's DynamicQuantizeLinear -> ConvInteger) written by python-onnx at test
// time, sessions on them and one run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "zo/zo_custom_ops.hpp"

namespace zo::test {

// argv: path, kind ("custom" or "ref"), then C M kH kW, strides, pads, dilations
// (comma lists, "-" for absent), group, then flags: "input" when the weights are a
// graph input, "extreme" for every weight -128. Writes the weights, w_scale and bias
// beside the model.
inline const char* kConvModel = R"PY(
import sys, onnx, numpy as np
from onnx import helper, TensorProto, numpy_helper
path, kind = sys.argv[1], sys.argv[2]
C, M, kH, kW = [int(v) for v in sys.argv[3:7]]
def ints(s): return None if s == "-" else [int(v) for v in s.split(",")]
strides, pads, dil, group = ints(sys.argv[7]), ints(sys.argv[8]), ints(sys.argv[9]), int(sys.argv[10])
as_input = "input" in sys.argv[11:]
rng = np.random.default_rng(C * 1000 + M * 10 + kH)
w = rng.integers(-128, 128, size=(M, C // max(group, 1), kH, kW)).astype(np.int8)
w.flat[0] = -128
if "extreme" in sys.argv[11:]: w[:] = -128
ws = rng.uniform(0.001, 0.05, size=M).astype(np.float32)
bias = rng.uniform(-1, 1, size=M).astype(np.float32)
w.tofile(path + ".w"); ws.tofile(path + ".ws"); bias.tofile(path + ".bias")
F = TensorProto.FLOAT
x = helper.make_tensor_value_info("x", F, ["n", C, "h", "w"])
attrs = {}
if strides is not None: attrs["strides"] = strides
if pads is not None: attrs["pads"] = pads
if dil is not None: attrs["dilations"] = dil
inputs, inits = [x], []
wt = numpy_helper.from_array(w, "W")
if as_input: inputs.append(helper.make_tensor_value_info("W", TensorProto.INT8, ["m", "cg", "kh", "kw"]))
else: inits.append(wt)
if kind == "ref":
    nodes = [helper.make_node("DynamicQuantizeLinear", ["x"], ["xq", "xs", "xzp"]),
             helper.make_node("ConvInteger", ["xq", "W", "xzp"], ["yi"], **attrs)]
    outs = [helper.make_tensor_value_info("yi", TensorProto.INT32, None),
            helper.make_tensor_value_info("xs", F, None)]
else:
    if group != 1: attrs["group"] = group
    inits += [numpy_helper.from_array(ws, "ws"), numpy_helper.from_array(bias, "bias")]
    nodes = [helper.make_node("Int8ConvVNNI", ["x", "W", "ws", "bias"], ["y"], domain="com.zentrova.int8", **attrs)]
    outs = [helper.make_tensor_value_info("y", F, None)]
m = helper.make_model(helper.make_graph(nodes, "c", inputs, outs, initializer=inits),
                      opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.zentrova.int8", 1)])
m.ir_version = 8
onnx.save(m, path)
)PY";

// One convolution to build and the input size to run it on. C, M, kH and kW size the weights,
// which are M x C/group x kH x kW. The three strings are comma lists passed to the script as they
// are, and "-" leaves that attribute out of the node, so the operator's default applies. convModel
// does not read N, H and W: the model leaves those dimensions open, so one model takes inputs of
// different sizes.
struct ConvCase {
  const char* name;
  int C, M, kH, kW;
  std::string strides, pads, dilations;
  int N, H, W;
};

// The model's bytes with the constants it was built from. An empty model means the script failed,
// so callers check that before opening a session. wScale and bias hold one value per output
// channel.
struct ConvFixture {
  std::vector<uint8_t> model;
  std::vector<int8_t> weights;
  std::vector<float> wScale, bias;
};

inline ConvFixture convModel(const std::string& kind, const ConvCase& c, int group = 1, bool weightsAsInput = false,
                      bool extremeWeights = false) {
  TempDir dir;
  const std::string path = dir.file("conv.onnx");
  // The script reads these by position, as sys.argv[1] to sys.argv[10], so their order must match
  // it; flags are looked for from sys.argv[11] on and therefore come last.
  std::vector<std::string> args = {path,         kind,      std::to_string(c.C),      std::to_string(c.M),
                                   std::to_string(c.kH), std::to_string(c.kW), c.strides, c.pads,
                                   c.dilations,  std::to_string(group)};
  if (weightsAsInput) args.push_back("input");
  if (extremeWeights) args.push_back("extreme");
  ConvFixture f;
  if (!runPython(kConvModel, args)) return f;
  f.model = readFile(path);
  const auto w = readFile(path + ".w"), ws = readFile(path + ".ws"), b = readFile(path + ".bias");
  // One byte is one weight, in the order output channel, input channel, row, column: C = 5, M = 7
  // and a 3 x 3 kernel give 315.
  f.weights.assign(reinterpret_cast<const int8_t*>(w.data()), reinterpret_cast<const int8_t*>(w.data()) + w.size());
  // The script writes 32-bit floats without a header, so M = 7 arrives as 28 bytes and becomes 7
  // values.
  f.wScale.resize(ws.size() / 4);
  std::memcpy(f.wScale.data(), ws.data(), ws.size());
  f.bias.resize(b.size() / 4);
  std::memcpy(f.bias.data(), b.data(), b.size());
  return f;
}

// The same seed must give the same values, since tests regenerate an input to compare two runs.
// The default range is not centred on zero, so an input spanning it quantises with a zero point
// near 96 (1.5 / (4 / 255)) and the zero-point correction takes part.
inline std::vector<float> randomInput(size_t n, uint32_t seed, float lo = -1.5f, float hi = 2.5f) {
  return randomValues(n, lo, hi, seed);
}

inline Ort::Session session(const std::vector<uint8_t>& model, bool custom, int threads = 2) {
  zo::ort::api();
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(ortThreads(threads));
  // Registration has to come before the session is built, because loading the model already
  // resolves the custom node.
  if (custom) registerInt8ConvVNNI(o);
  return Ort::Session(zo::ort::env(), model.data(), model.size(), o);
}

inline std::vector<Ort::Value> run(Ort::Session& s, std::vector<float>& x, const std::vector<int64_t>& shape,
                            const std::vector<const char*>& outs, std::vector<int8_t>* weights = nullptr,
                            const std::vector<int64_t>& wShape = {}) {
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> in;
  // The tensor wraps the caller's buffer without copying it, so x must stay alive and unresized
  // during the run, and a change made to it mid-run is seen by kernels that read it afterwards.
  in.push_back(Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape.data(), shape.size()));
  std::vector<const char*> names = {"x"};
  // Only for models built with weightsAsInput, which declare W as a second graph input; names and
  // values are paired by position.
  if (weights) {
    in.push_back(Ort::Value::CreateTensor<int8_t>(mem, weights->data(), weights->size(), wShape.data(), wShape.size()));
    names.push_back("W");
  }
  return s.Run(Ort::RunOptions{nullptr}, names.data(), in.data(), in.size(), outs.data(), outs.size());
}

// Compares bits, not values: 0.0 and -0.0 differ, while NaNs with the same bits match. The size
// test comes first so that memcmp never reads past the shorter vector.
inline bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace zo::test
