/*
 * Writes small ONNX models straight as protobuf wire bytes, so that tests control each field,
 * including tensors without data. An InitTensor becomes one tensor's bytes, and modelBytes wraps
 * such tensors in a graph and the graph in a model. The m4b initializer list comes from the
 * engine's constant tables and serves both as writable tensors and as plain shapes. Renaming goes
 * the other way: it reads a finished model field by field and copies it out with one tensor
 * changed.
 */
#include "conv_fixture.h"

#include <gtest/gtest.h>

#include "support/fixture.h"

#include <cstring>
#include <stdexcept>

#include "compute/zo_half.h"
#include "graph/gs_wire.h"
#include "render/zo_conv_m4b.h"

namespace zo::test {

namespace {

std::vector<int64_t> dimsOf(const int64_t* dims) {
  std::vector<int64_t> out;
  // The table arrays end with a 0, so a dimension of 0 cannot be expressed in them.
  for (; *dims != 0; ++dims) out.push_back(*dims);
  return out;
}

size_t countOf(const std::vector<int64_t>& dims) {
  size_t n = 1;
  // No dimensions give 1, the size of a scalar; a negative one counts as 0, so the product does
  // not wrap to a huge size.
  for (int64_t d : dims) n *= static_cast<size_t>(d < 0 ? 0 : d);
  return n;
}

}  // namespace

Bytes tensorBytes(const InitTensor& t) {
  Bytes b;
  if (t.packedDims) {
    Bytes packed;
    for (int64_t d : t.dims) gsPutVarint(packed, static_cast<uint64_t>(d));
    gsPutBytes(b, 1, packed.data(), packed.size());
  } else {
    for (int64_t d : t.dims) gsPutVarintField(b, 1, static_cast<uint64_t>(d));
  }
  if (t.dataType) gsPutVarintField(b, 2, *t.dataType);
  gsPutString(b, 8, t.name);
  std::vector<float> values = t.values;
  // Given values are written as they are, even if their number does not match dims. Dims of 2 and
  // 3 without values yield six, from 0 to 1.25.
  if (values.empty() && t.data != InitTensor::Data::none) {
    values.resize(countOf(t.dims));
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i);
  }
  if (t.data == InitTensor::Data::raw) gsPutBytes(b, 9, values.data(), values.size() * sizeof(float));
  if (t.data == InitTensor::Data::packedFloats) gsPutBytes(b, 4, values.data(), values.size() * sizeof(float));
  return b;
}

Bytes modelBytes(const std::vector<Bytes>& tensors, std::optional<int64_t> pooledBatch) {
  Bytes g;
  gsPutString(g, 2, "test");
  for (const Bytes& t : tensors) gsPutBytes(g, 5, t.data(), t.size());
  if (pooledBatch) {
    const int64_t dims[4] = {*pooledBatch, 64, 32, 32};
    gsPutTensorValueInfo(g, 11, "pooled64", dims, 4);
  }
  Bytes m;
  gsPutVarintField(m, 1, 8);  // ir_version
  gsPutBytes(m, 7, g.data(), g.size());
  return m;
}

std::vector<InitTensor> m4bInitializersWithoutData() {
  std::vector<InitTensor> tensors;
  const auto add = [&](const std::string& name, std::vector<int64_t> dims) {
    InitTensor s;
    s.name = name;
    s.dims = std::move(dims);
    s.data = InitTensor::Data::none;
    tensors.push_back(std::move(s));
  };
  for (const conv::M4bFixed& f : conv::kM4bFixed) add(f.name, dimsOf(f.dims));
  add(conv::kM4bPreW.name, dimsOf(conv::kM4bPreW.dims));
  add("onnx::Conv_314", {96});
  add(conv::kM4bGrid32.name, dimsOf(conv::kM4bGrid32.dims));
  add(conv::kM4bBasis.name, dimsOf(conv::kM4bBasis.dims));
  return tensors;
}

conv::TensorShapes m4bShapes() {
  conv::TensorShapes shapes;
  for (const InitTensor& s : m4bInitializersWithoutData()) {
    shapes.names.push_back(s.name);
    shapes.dims.push_back(s.dims);
  }
  return shapes;
}

Bytes withInitializerRenamed(const Bytes& model, const std::string& from, const std::string& to) {
  const auto nameOf = [](GsSlice tensor) {
    GsReader r(tensor);
    GsField f;
    while (r.next(f))
      if (f.is(8, kWireBytes)) return std::string(reinterpret_cast<const char*>(f.data), f.len);
    return std::string();
  };
  Bytes out;
  GsReader top(gsSliceOf(model));
  GsField m;
  bool renamed = false;
  while (top.next(m)) {
    if (!m.is(7, kWireBytes)) {
      gsPutRaw(out, m.whole());
      continue;
    }
    Bytes graph;
    GsReader g(m.payload());
    GsField f;
    while (g.next(f)) {
      // Once one tensor is renamed the others are copied raw, so a later duplicate keeps its name.
      if (renamed || !f.is(5, kWireBytes) || nameOf(f.payload()) != from) {
        gsPutRaw(graph, f.whole());
        continue;
      }
      Bytes tensor;
      GsReader t(f.payload());
      GsField tf;
      while (t.next(tf)) {
        if (tf.is(8, kWireBytes)) gsPutString(tensor, 8, to);
        else gsPutRaw(tensor, tf.whole());
      }
      // The new name may differ in length, so the tensor, and after it the graph, is written again
      // under a fresh length.
      gsPutBytes(graph, 5, tensor.data(), tensor.size());
      renamed = true;
    }
    gsPutBytes(out, 7, graph.data(), graph.size());
  }
  if (!renamed) throw std::runtime_error("no initializer named " + from);
  return out;
}

std::vector<conv::half> randomHalves(size_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> magnitude(lo, hi);
  std::vector<conv::half> out(n);
  for (conv::half& h : out) {
    const float v = magnitude(rng);
    // The sign takes a second draw after the magnitude, so each value advances the caller's
    // generator by both. A bound above 65504, the largest half, could give infinities.
    h = zo::half::fromFloat(rng() & 1 ? -v : v);
  }
  return out;
}


}  // namespace zo::test
