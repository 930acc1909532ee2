/*
 * Builds ONNX models from short Python scripts, runs them in onnxruntime, and checks that a
 * rewrite refuses altered graphs. A test's script is put after a shared prelude, and the files it
 * saves come back as bytes in memory keyed by model name. The test rewrites a copy, runs both
 * versions on the same seeded tensors and compares the outputs. For refusals, a model that is
 * known to be rewritten is altered at the protobuf wire level, and each variant must return the
 * expected reason with its bytes unchanged.
 */
#include "rewrite_fixture.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/zo_ort.h"
#include "graph/gs_wire.h"
#include "zo/zo_custom_ops.hpp"

namespace zo::test {

// The opset and IR version are pinned so that the models do not vary with the installed onnx
// package. Extra opset imports follow the default domain. save() does not run the ONNX checker,
// which lets the scripts write deliberately invalid graphs.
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

// The files are read into memory while the directory object is still in scope, so the result does
// not depend on it. A failed script gives an empty map.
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
    // The suffix must sit at the very end: 'plain.onnx' has its dot at 5 and length 10, so it
    // becomes 'plain', while a name with anything after '.onnx' is skipped.
    if (dot != std::string::npos && dot + 5 == name.size()) models[name.substr(0, dot)] = std::move(bytes);
  }
  if (models.empty()) ADD_FAILURE() << "the fixture script wrote no model";
  return models;
}

FloatTensor randomTensor(std::vector<int64_t> shape, float lo, float hi, uint32_t seed) {
  // The element count is taken first because the next statement moves the shape away.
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
  // One thread keeps the order of floating-point sums from varying between runs, which the tight
  // tolerances rely on.
  options.SetIntraOpNumThreads(1);
  if (customOps) zo::registerGridSampleFast(options);
  std::vector<std::string> names;
  std::vector<FloatTensor> tensors;
  for (const auto& [name, tensor] : inputs) {
    names.push_back(name);
    // The tensors are copied because the session call takes them by move, while the caller reuses
    // the same inputs for the second run.
    tensors.push_back(tensor);
  }
  return runSession(model, options, names, std::move(tensors), outputs);
}

double maxAbsDiff(const FloatTensor& a, const FloatTensor& b) {
  // A shape mismatch counts as an infinite difference, so it fails every tolerance check instead
  // of comparing a common prefix.
  if (a.shape != b.shape || a.values.size() != b.values.size()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (size_t i = 0; i < a.values.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(a.values[i]) - b.values[i]));
  return worst;
}

// Copies the model field by field and appends the extra bytes to the graph. Protobuf allows a
// repeated field's entries to appear anywhere in a message, so more nodes or initializers can
// simply go at the end. Writing the graph again also renews its length prefix.
Bytes withGraphFields(const Bytes& model, const Bytes& extra) {
  Bytes out;
  GsReader r(gsSliceOf(model));
  GsField f;
  while (r.next(f)) {
    if (!f.is(7, kWireBytes)) {
      gsPutRaw(out, f.whole());
      continue;
    }
    Bytes graph(f.data, f.data + f.len);
    graph.insert(graph.end(), extra.begin(), extra.end());
    gsPutBytes(out, 7, graph.data(), graph.size());
  }
  return out;
}

// Returns a complete initializer field (field 5 of a graph), ready to append with withGraphFields.
// The tensor has a name, type and shape but no data, only a location entry naming the path.
Bytes externalInitializer(const std::string& name, const std::string& path) {
  Bytes location, tensor, field;
  gsPutString(location, 1, "location");
  gsPutString(location, 2, path);
  gsPutVarintField(tensor, 1, 1);  // dims [1]
  gsPutVarintField(tensor, 2, 1);  // FLOAT
  gsPutString(tensor, 8, name);
  gsPutBytes(tensor, 13, location.data(), location.size());  // external_data
  gsPutVarintField(tensor, 14, 1);                            // data_location EXTERNAL
  gsPutBytes(field, 5, tensor.data(), tensor.size());
  return field;
}

namespace {

// A node field holding If nodes nested `depth` subgraphs deep.
Bytes nestedIfNode(int depth) {
  // Built from the inside out: each pass wraps the graph so far in a then_branch attribute, an If
  // node and a new graph. Since that graph holds just its node, the bytes returned are also a node
  // field that can be appended to another graph.
  Bytes graph;
  for (int level = 0; level < depth; ++level) {
    Bytes attribute, node, inner;
    gsPutString(attribute, 1, "then_branch");
    gsPutBytes(attribute, 6, graph.data(), graph.size());
    gsPutVarintField(attribute, 20, 5);  // GRAPH
    gsPutString(node, 4, "If");
    gsPutBytes(node, 5, attribute.data(), attribute.size());
    gsPutBytes(inner, 1, node.data(), node.size());
    graph.swap(inner);
  }
  return graph;
}

}  // namespace

// Each variant adds to the model without removing anything, so the part the rewrite looks for is
// still there. Both external paths expect the same text, because pointing outside the file is
// refused whatever the path. The depth of 70 lies past the limit of 64.
std::vector<HostileModel> hostileVariants(const Bytes& model) {
  const GsSlice graph = gsGraphOf(model);
  // Protobuf parsers merge a repeated singular message, so a model with two graph fields could
  // mean something different to a reader that takes only one of them.
  Bytes twice = model;
  gsPutBytes(twice, 7, graph.data, graph.len);
  const std::string external = "a tensor of the graph points at external data, which a rewritten model may not carry";
  return {
      {"repeated graph field", twice, "the model carries 2 graph fields (one expected)"},
      {"external data at an absolute path", withGraphFields(model, externalInitializer("zo_ext", "/etc/hostname")),
       external},
      {"external data up the tree", withGraphFields(model, externalInitializer("zo_ext", "../../../../etc/passwd")),
       external},
      {"subgraphs past the guard's depth", withGraphFields(model, nestedIfNode(70)),
       "the graph nests subgraphs more than 64 levels deep, too deep to check its tensors"},
  };
}

// The unaltered model must be rewritten first, or a rewrite that refused everything would pass.
// The prefix is for callers whose reasons put their own text in front of the shared one. Each
// variant gets its own copy, so the last check can show that a refusal left the bytes alone.
void expectHostileVariantsRefused(const Bytes& model, const std::function<bool(Bytes&, std::string&)>& rewrite,
                                  const std::string& prefix) {
  ASSERT_FALSE(model.empty());
  Bytes plain = model;
  std::string reason;
  ASSERT_TRUE(rewrite(plain, reason)) << "the unaltered model is not rewritten: " << reason;
  for (const HostileModel& h : hostileVariants(model)) {
    SCOPED_TRACE(h.what);
    Bytes bytes = h.bytes;
    reason = "stale";
    EXPECT_FALSE(rewrite(bytes, reason));
    EXPECT_EQ(reason, prefix + h.reason);
    EXPECT_EQ(bytes, h.bytes);
  }
}

}  // namespace zo::test
