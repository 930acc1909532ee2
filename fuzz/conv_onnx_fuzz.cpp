// Model bytes from anywhere through the native engine's reader and matcher: each
// read succeeds or throws a text, the matcher answers with a reason, and a model
// that loads has data of its dims' size and the shapes the shape reader sees.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "render/zo_conv_m4b.h"
#include "render/zo_conv_onnx.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zo::conv;
  bool loaded = false;
  OnnxModel model;
  try {
    model = parseOnnx(data, size);
    loaded = true;
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()).find(':') != std::string::npos);
  }
  if (loaded) {
    check(model.batch >= 1 && model.batch <= kMaxBatch);
    for (const RawTensor& t : model.tensors) {
      size_t count = 1;
      for (int64_t d : t.dims) {
        check(d >= 0);
        count *= static_cast<size_t>(d);
      }
      check(t.data.size() == count);
    }
  }
  try {
    const TensorShapes shapes = readTensorShapes(data, size);
    M4bNames names;
    std::string reason;
    if (!m4bResolve(shapes, names, reason)) check(!reason.empty());
    if (loaded) {
      // The same initializers, less the unnamed ones.
      size_t named = 0;
      for (const RawTensor& t : model.tensors) {
        if (t.name.empty()) continue;
        check(named < shapes.names.size() && shapes.names[named] == t.name && shapes.dims[named] == t.dims);
        ++named;
      }
      check(named == shapes.names.size());
    }
  } catch (const std::runtime_error&) {
    check(!loaded);  // what loads whole also reads as shapes
  }
  return 0;
}
