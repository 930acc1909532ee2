// Model bytes from anywhere through the native engine's reader and matcher: each
// read succeeds or throws a text, the matcher answers with a reason, a model that
// loads has data of its dims' size and the shapes the shape reader sees, and every
// name a match resolves leads to a tensor of the shape the match judged.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "render/zo_conv_m4b.h"
#include "render/zo_conv_onnx.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <size_t N>
std::vector<int64_t> dimsOf(const int64_t (&dims)[N]) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < N && dims[i] != 0; ++i) out.push_back(dims[i]);
  return out;
}

// What the engine fetches by the names a match gives is what the match judged: each
// name leads, as a lookup by name does (the first of that name), to a tensor of the
// table's dims, and in a loaded model to that many values.
void checkFetched(const zo::conv::TensorShapes& shapes, const zo::conv::OnnxModel* model, const std::string& name,
                  const std::vector<int64_t>& dims) {
  const long at = shapes.find(name);
  check(at >= 0 && shapes.dims[static_cast<size_t>(at)] == dims);
  if (!model) return;
  const zo::conv::RawTensor& t = model->get(name);
  check(t.dims == dims);
  size_t count = 1;
  for (int64_t d : dims) count *= static_cast<size_t>(d);
  check(t.data.size() == count);
}

}  // namespace

// Heap bound: a model's tensors hold their data as floats, at most four bytes for
// each byte of data (a half-precision tensor takes two), the shape table a copy
// of names and dims; the fixed part covers the table of at most kMaxInitializers
// entries.
constexpr size_t kPerByte = 8, kFixed = 2 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("native model reader", size, kPerByte, kFixed);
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
    const bool matched = m4bResolve(shapes, names, reason);
    if (!matched) check(!reason.empty());
    if (matched) {
      const OnnxModel* fetched = loaded ? &model : nullptr;
      for (const M4bFixed& f : kM4bFixed) checkFetched(shapes, fetched, f.name, dimsOf(f.dims));
      checkFetched(shapes, fetched, names.preW, dimsOf(kM4bPreW.dims));
      checkFetched(shapes, fetched, names.preB, {96});
      checkFetched(shapes, fetched, names.grid32, dimsOf(kM4bGrid32.dims));
      checkFetched(shapes, fetched, names.basis, dimsOf(kM4bBasis.dims));
    }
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
