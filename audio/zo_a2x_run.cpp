/*
 * Wraps the caller's floats as input tensors and hands out raw pointers to output values once
 * their type and size are checked. Both output readers go through tensorOf, so a value that is no
 * tensor or holds other elements throws before its data is read. The pointers lead into the
 * Ort::Value itself, so the caller must keep that value alive while reading, as fill_feat_win does
 * with trunkOut.
 */
#include "audio/zo_a2x_run.h"

#include <stdexcept>
#include <string>

#include "base/zo_text.h"

namespace zo::a2x {
namespace {

const char* typeName(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    default: return "another element type";
  }
}

// The tensor's shape info after checking that v is a tensor of `type`.
Ort::TensorTypeAndShapeInfo tensorOf(const Ort::Value& v, const char* name, ONNXTensorElementDataType type,
                                     const char* wanted) {
  if (!v.IsTensor()) throw std::runtime_error("network output '" + text::escapeControl(name) + "' is not a tensor");
  Ort::TensorTypeAndShapeInfo info = v.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != type) {
    throw std::runtime_error("network output '" + text::escapeControl(name) + "' holds " + typeName(info.GetElementType()) +
                             " values where " + wanted + " values are needed");
  }
  return info;
}

}  // namespace

Ort::Value floatInput(const Ort::MemoryInfo& mem, const float* data, size_t n, const std::vector<int64_t>& shape) {
  // The tensor wraps data without copying it; the cast is there because CreateTensor takes a
  // mutable pointer.
  return Ort::Value::CreateTensor<float>(mem, const_cast<float*>(data), n, shape.data(), shape.size());
}

const float* floatOutput(const Ort::Value& v, const char* name, size_t count, bool atLeast) {
  const size_t got = tensorOf(v, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "float").GetElementCount();
  // With atLeast, fill_feat accepts 12 x 200 x 768 = 1843200 values or more; the head's output
  // must hold exactly 8 x 9216 = 73728.
  if (atLeast ? got < count : got != count) {
    throw std::runtime_error(text::format("network output '%s' holds %zu values where %s%zu are needed",
                                          text::escapeControl(name).c_str(), got,
                                          atLeast ? "at least " : "", count));
  }
  return v.GetTensorData<float>();
}

const uint16_t* halfOutput3(const Ort::Value& v, const char* name, int64_t channels, int64_t* t) {
  const std::vector<int64_t> shape = tensorOf(v, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, "float16").GetShape();
  // T may be any length from 1 up; fill_feat_win indexes the values as c * T + k and clamps k to T
  // - 1.
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != channels || shape[2] < 1) {
    std::string dims;
    for (int64_t d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    throw std::runtime_error(text::format("network output '%s' has shape [%s] where [1, %lld, T] is needed",
                                          text::escapeControl(name).c_str(),
                                          dims.c_str(), static_cast<long long>(channels)));
  }
  *t = shape[2];
  return reinterpret_cast<const uint16_t*>(v.GetTensorData<Ort::Float16_t>());
}

std::string outputName(Ort::Session& s, size_t i) {
  Ort::AllocatorWithDefaultOptions alloc;
  // The string is copied before the temporary owner frees the allocated name at the end of this
  // statement.
  return s.GetOutputNameAllocated(i, alloc).get();
}

}  // namespace zo::a2x
