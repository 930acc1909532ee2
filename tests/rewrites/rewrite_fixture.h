// Shared by the rewrite tests: synthetic director graphs written by Debian's
// python-onnx at test time, onnx's own parser and checker on the results, and runs
// of model bytes in onnxruntime (with the library's custom operators registered).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/ort_run.h"

namespace zo::test {

using Bytes = std::vector<uint8_t>;

// Python helpers every fixture script starts with: `vi(name, shape)`,
// `init(name, array, dtype=float32)`, `const(name, array, dtype)` (a Constant node),
// `model(nodes, inputs, outputs, inits=[], opsets=[], meta={})` and `save(name, ...)`
// (a ModelProto or model()'s arguments) writing argv[1]/name.onnx.
extern const char* const kPyPrelude;

// Runs kPyPrelude + body with a scratch directory as argv[1] and returns every
// name.onnx it wrote, keyed by name. Empty (with a test failure) when it failed.
std::map<std::string, Bytes> modelsFromPython(const std::string& body);
// The same, every file it wrote, keyed by file name.
std::map<std::string, Bytes> filesFromPython(const std::string& body);

// A tensor of the shape with values uniform in [lo, hi) from a fixed seed.
FloatTensor randomTensor(std::vector<int64_t> shape, float lo, float hi, uint32_t seed);
FloatTensor filledTensor(std::vector<int64_t> shape, float value);

// One CPU run; the custom-operator domains are registered when `customOps`.
std::vector<FloatTensor> run(const Bytes& model, const std::vector<std::pair<std::string, FloatTensor>>& inputs,
                             const std::vector<std::string>& outputs, bool customOps = false);

// Largest absolute difference; infinite when the shapes differ.
double maxAbsDiff(const FloatTensor& a, const FloatTensor& b);

// A model a rewrite must not touch, made from one it would rewrite, and the reason
// the guard gives for it.
struct HostileModel {
  std::string what;
  Bytes bytes;
  std::string reason;
};
// The model with its graph field repeated; with an initializer whose data lives in
// a file outside (an absolute and a climbing path); with subgraphs nested past the
// guard's depth.
std::vector<HostileModel> hostileVariants(const Bytes& model);
// `rewrite` (true when it rewrote, with its reason) rewrites `model`, and refuses
// every hostile variant with the guard's reason after `prefix`, leaving the bytes.
void expectHostileVariantsRefused(const Bytes& model, const std::function<bool(Bytes&, std::string&)>& rewrite,
                                  const std::string& prefix = "");
// The graph of `model` with `extra` (encoded graph fields) appended.
Bytes withGraphFields(const Bytes& model, const Bytes& extra);
// An initializer field (GraphProto field 5) of one float whose data lives in `path`.
Bytes externalInitializer(const std::string& name, const std::string& path);

}  // namespace zo::test
