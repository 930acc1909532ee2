// Shared by the native-engine tests: model bytes written field by field, the m4b
// initializer table as shapes, and random half values.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "render/zo_conv_layer.h"
#include "render/zo_conv_onnx.h"

namespace zo::test {

using Bytes = std::vector<uint8_t>;

// One initializer as the tests write it.
struct InitTensor {
  std::string name;
  std::vector<int64_t> dims;
  std::optional<uint64_t> dataType = 1;  // absent: no data_type field
  enum class Data { raw, packedFloats, none } data = Data::raw;
  bool packedDims = false;
  std::vector<float> values;  // empty: 0.25 x index, as many as the dims ask
};

Bytes tensorBytes(const InitTensor& t);
// A model of one graph with these initializers (each a TensorProto's bytes) and,
// unless pooledBatch is absent, a "pooled64" input of [batch, 64, 32, 32] (a batch
// of 0 or less is written symbolic).
Bytes modelBytes(const std::vector<Bytes>& tensors, std::optional<int64_t> pooledBatch = 1);

// The 40 initializers of the m4b graph (default names) as shapes.
conv::TensorShapes m4bShapes();
// The same as initializer specs without data: a model that graphSupported takes
// and loadOnnx refuses.
std::vector<InitTensor> m4bInitializersWithoutData();

// The model with its first initializer named `from` renamed `to`, in its place;
// everything else as it was. Throws std::runtime_error when there is none.
Bytes withInitializerRenamed(const Bytes& model, const std::string& from, const std::string& to);

// n random finite halves with magnitudes in [lo, hi).
std::vector<conv::half> randomHalves(size_t n, float lo, float hi, std::mt19937& rng);


}  // namespace zo::test
