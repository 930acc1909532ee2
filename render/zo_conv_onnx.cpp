#include "render/zo_conv_onnx.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "base/zo_file.h"
#include "base/zo_text.h"
#include "graph/zo_rewrite_nodes.h"
#include "render/zo_model_member.h"

namespace zo::conv {

using namespace onnxf;

// Initializer data is little-endian, copied as it is.
static_assert(std::endian::native == std::endian::little);

bool PbReader::next(PbField& field) {
  GsField f;
  if (!wire_.next(f)) return false;
  field = PbField{f.field, f.wire, f.varint, f.data, f.len};
  return true;
}

namespace {

constexpr uint32_t kDimValue = 1;
constexpr uint32_t kFloatType = 1;

std::string textOf(const PbField& f) { return std::string(reinterpret_cast<const char*>(f.data), f.len); }

std::string fail(const char* what, const std::string& name) { return what + zo::text::escapeControl(name); }

// Elements of a tensor of these dims (1 without dims); dims are outside numbers.
uint64_t elementCount(const std::vector<int64_t>& dims, const std::string& name) {
  uint64_t count = 1;
  for (const int64_t d : dims) {
    if (d < 0) throw std::runtime_error(fail("onnx: negative dimension in ", name));
    const auto extent = static_cast<uint64_t>(d);
    if (extent != 0 && count > std::numeric_limits<uint64_t>::max() / extent)
      throw std::runtime_error(fail("onnx: element count overflows in ", name));
    count *= extent;
  }
  return count;
}

// The fields of one TensorProto the engine reads; later fields of a kind replace
// earlier ones (dims accumulate), as protobuf's own parsers do.
struct TensorFields {
  std::string name;
  std::vector<int64_t> dims;
  bool hasType = false;
  uint64_t dataType = 0;
  const uint8_t* raw = nullptr;  // raw_data, when present
  uint64_t rawLen = 0;
  bool hasRaw = false;
  const uint8_t* floats = nullptr;  // the last packed float_data
  uint64_t floatsLen = 0;
  bool hasFloats = false;
};

// Varints in a packed run: each ends with the one byte of it below 0x80.
uint64_t packedVarints(const PbField& f) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < f.len; ++i) n += f.data[i] < 0x80 ? 1 : 0;
  return n;
}

TensorFields readTensor(const PbField& initializer) {
  TensorFields t;
  uint64_t rank = 0;
  PbReader r(initializer.data, initializer.len);
  PbField f;
  while (r.next(f)) {
    if (f.field == kTensorDims) {
      rank += f.wire == kWireVarint ? 1 : f.wire == kWireBytes ? packedVarints(f) : 0;
    } else if (f.field == kTensorName && f.wire == kWireBytes) {
      t.name = textOf(f);
    } else if (f.field == kTensorDataType && f.wire == kWireVarint) {
      t.hasType = true;
      t.dataType = f.varint;
    } else if (f.field == kTensorRawData && f.wire == kWireBytes) {
      t.hasRaw = true;
      t.raw = f.data;
      t.rawLen = f.len;
    } else if (f.field == kTensorFloatData && f.wire == kWireBytes) {
      t.hasFloats = true;
      t.floats = f.data;
      t.floatsLen = f.len;
    }
  }
  // Counted before any is stored: a dim costs 8 bytes here and may take one in the file.
  if (rank > kMaxRank) {
    throw std::runtime_error(zo::text::format("onnx: initializer %s declares %llu dims, more than the %zu this reader takes",
                                              zo::text::escapeControl(t.name).c_str(),
                                              static_cast<unsigned long long>(rank), kMaxRank));
  }
  hcTensorDims(GsSlice{initializer.data, initializer.len}, t.dims);
  return t;
}

// A model may hold at most kMaxInitializers; refused before the next is kept.
void countInitializer(size_t kept) {
  if (kept >= kMaxInitializers) {
    throw std::runtime_error(
        zo::text::format("onnx: the model holds more than %zu initializers, the most this reader takes", kMaxInitializers));
  }
}

RawTensor loadTensor(const PbField& initializer) {
  TensorFields t = readTensor(initializer);
  if (!t.hasType || t.dataType != kFloatType) throw std::runtime_error(fail("onnx: non-fp32 initializer ", t.name));
  const uint64_t count = elementCount(t.dims, t.name);
  const uint8_t* bytes = nullptr;
  if (t.hasRaw) {
    // Compared as a quotient, so no product of an outside count can wrap.
    if (t.rawLen % 4 != 0 || t.rawLen / 4 != count)
      throw std::runtime_error(fail("onnx: raw size mismatch ", t.name));
    bytes = t.raw;
  } else {
    const uint64_t have = t.hasFloats && t.floatsLen % 4 == 0 ? t.floatsLen / 4 : 0;
    if (have != count) throw std::runtime_error(fail("onnx: no data for ", t.name));
    bytes = t.floats;
  }
  RawTensor out;
  out.name = std::move(t.name);
  out.dims = std::move(t.dims);
  out.data.resize(static_cast<size_t>(count));  // count <= the model's size / 4
  if (count != 0) std::memcpy(out.data.data(), bytes, static_cast<size_t>(count) * 4);
  return out;
}

// The first field `number` of a message as a length-delimited payload, if any.
bool firstMessage(const uint8_t* data, uint64_t len, uint32_t number, PbField& out) {
  PbReader r(data, len);
  PbField f;
  while (r.next(f)) {
    if (f.field == number && f.wire == kWireBytes) {
      out = f;
      return true;
    }
  }
  return false;
}

// The batch a graph input declares when it is "pooled64" with a first dimension of
// at least 1; -1 otherwise.
int pooledBatch(const PbField& input) {
  std::string name;
  PbReader r(input.data, input.len);
  PbField f;
  while (r.next(f))
    if (f.field == kValueInfoName && f.wire == kWireBytes) name = textOf(f);
  PbField type, tensor, shape, dim;
  if (name != "pooled64" || !firstMessage(input.data, input.len, kValueInfoType, type)) return -1;
  // TypeProto.tensor_type (1), its shape (2), the shape's first dim (1).
  if (!firstMessage(type.data, type.len, 1, tensor) || !firstMessage(tensor.data, tensor.len, 2, shape) ||
      !firstMessage(shape.data, shape.len, 1, dim))
    return -1;
  PbReader dr(dim.data, dim.len);
  while (dr.next(f)) {
    if (f.field != kDimValue || f.wire != kWireVarint) continue;
    const auto value = static_cast<int64_t>(f.varint);
    if (value < 1) return -1;
    if (value > kMaxBatch)
      throw std::runtime_error(zo::text::format("zo_conv: pooled64 batch %lld is above the engine's limit of %d",
                                                static_cast<long long>(value), kMaxBatch));
    return static_cast<int>(value);
  }
  return -1;
}

// Calls fn(field) for every field of every graph (field 7) of the model.
template <class Fn>
void forEachGraphField(const uint8_t* data, size_t size, Fn&& fn) {
  PbReader model(data, size);
  PbField g;
  while (model.next(g)) {
    if (g.field != kModelGraph || g.wire != kWireBytes) continue;
    PbReader graph(g.data, g.len);
    PbField f;
    while (graph.next(f)) fn(f);
  }
}

}  // namespace

const RawTensor& OnnxModel::get(const std::string& name) const {
  for (const RawTensor& t : tensors)
    if (t.name == name) return t;
  throw std::runtime_error(fail("onnx: missing initializer ", name));
}

long TensorShapes::find(const std::string& name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<long>(i);
  return -1;
}

OnnxModel parseOnnx(const uint8_t* data, size_t size) {
  OnnxModel model;
  forEachGraphField(data, size, [&](const PbField& f) {
    if (f.wire != kWireBytes) return;
    if (f.field == kGraphInitializer) {
      countInitializer(model.tensors.size());
      model.tensors.push_back(loadTensor(f));
    } else if (f.field == kGraphInput && model.batch == -1) {
      model.batch = pooledBatch(f);
    }
  });
  if (model.batch < 1) throw std::runtime_error("zo_conv: pooled64 input not found");
  return model;
}

OnnxModel loadOnnx(const std::string& path) {
  std::vector<uint8_t> bytes;
  zo::file::Failure why;
  const zo::file::Fd fd = zo::file::openRegular(path, &why);
  if (!fd.ok() || !zo::file::readOpened(fd, kMaxModelBytes, bytes, &why)) {
    if (why.tooLarge) {
      throw std::runtime_error(fail("zo_conv: ", path) + " holds " + std::to_string(why.size) +
                               " bytes, more than a model may hold");
    }
    const char* what = why.step == zo::file::Failure::Step::read ? "zo_conv: short read " : "zo_conv: cannot open ";
    throw std::runtime_error(fail(what, path));
  }
  return parseOnnx(bytes.data(), bytes.size());
}

TensorShapes readTensorShapes(const uint8_t* data, size_t size) {
  TensorShapes shapes;
  forEachGraphField(data, size, [&](const PbField& f) {
    if (f.field != kGraphInitializer || f.wire != kWireBytes) return;
    countInitializer(shapes.names.size());
    TensorFields t = readTensor(f);
    if (t.name.empty()) return;
    shapes.names.push_back(std::move(t.name));
    shapes.dims.push_back(std::move(t.dims));
  });
  return shapes;
}

TensorShapes shapesOf(const OnnxModel& model) {
  TensorShapes shapes;
  for (const RawTensor& t : model.tensors) {
    shapes.names.push_back(t.name);
    shapes.dims.push_back(t.dims);
  }
  return shapes;
}

}  // namespace zo::conv
