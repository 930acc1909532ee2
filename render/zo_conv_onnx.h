// The native engine's reader of ONNX model files: every initializer as 32-bit
// floats with its name and dims, and the batch of the "pooled64" input. Only what
// the engine needs is decoded; graph structure is not looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "graph/gs_wire.h"

namespace zo::conv {

// One decoded protobuf field: number and wire type; the value of a varint (wire type
// 0); the payload of a length-delimited field (wire type 2).
struct PbField {
  uint32_t field = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  const uint8_t* data = nullptr;
  uint64_t len = 0;
};

// Cursor over the fields of one message. next() is false at the end and throws
// "onnx: bad varint", "onnx: truncated" or "onnx: bad wire type" on malformed bytes.
class PbReader {
 public:
  PbReader(const uint8_t* data, uint64_t size) : wire_(GsSlice{data, size}) {}
  bool next(PbField& field);

 private:
  GsReader wire_;  // the library's one wire decoder
};

struct RawTensor {
  std::string name;
  std::vector<int64_t> dims;
  int dataType = 1;         // FLOAT: nothing else loads
  std::vector<float> data;  // product of dims values (1 without dims)
};

// The largest batch the engine takes. Directors are exported with batches up to 24
// (the steady chunk renderer); 64 bounds the per-item buffers, about 0.45 MiB an
// item, and keeps a hostile dimension from sizing them.
inline constexpr int kMaxBatch = 64;

// What the reader builds is bounded by the bytes it reads, whatever a file declares.
// A dim costs 8 bytes and may take 1 in the file; the m4b graph's tensors have at most
// five, so 8 dims bound a tensor's list. An initializer costs a name and a list however
// few bytes it takes; the m4b graph has 40, and 4096 bound the lists to about 1 MiB.
inline constexpr size_t kMaxRank = 8;
inline constexpr size_t kMaxInitializers = 4096;

struct OnnxModel {
  std::vector<RawTensor> tensors;  // file order; duplicate names kept
  int batch = -1;                  // first dimension of "pooled64"; -1 until found

  // The first tensor named name; throws "onnx: missing initializer " + name.
  const RawTensor& get(const std::string& name) const;
};

// Names and dims of initializers in file order (duplicates kept; lookups take the
// first), without their data.
struct TensorShapes {
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> dims;

  // Index of the first entry named name, or -1.
  long find(const std::string& name) const;
};

// Reads the model file at path, of at most kMaxModelBytes. Throws "zo_conv: cannot
// open " + path, "zo_conv: " + path + " holds N bytes, more than a model may hold",
// "zo_conv: short read " + path, the reader's texts, "onnx: non-fp32 initializer ",
// "onnx: raw size mismatch ", "onnx: no data for ", "onnx: negative dimension in ",
// "onnx: element count overflows in " (each + the tensor's name), a text naming an
// initializer of more than kMaxRank dims, or a model of more than kMaxInitializers,
// or "zo_conv: pooled64 input not found".
OnnxModel loadOnnx(const std::string& path);
// The same over the bytes of a model file.
OnnxModel parseOnnx(const uint8_t* data, size_t size);

// Names and dims of every named initializer of every graph; data types and data
// are not looked at. Throws the reader's texts and the two bounds' texts.
TensorShapes readTensorShapes(const uint8_t* data, size_t size);
// Names and dims of a loaded model's tensors.
TensorShapes shapesOf(const OnnxModel& model);

}  // namespace zo::conv
