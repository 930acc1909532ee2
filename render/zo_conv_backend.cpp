// Whether the native engine can run here, and whether a model is its graph.
#include <vector>

#include "base/zo_file.h"
#include "render/zo_conv.h"
#include "render/zo_conv_m4b.h"
#include "render/zo_conv_onnx.h"

namespace zo {

// The portable kernels give the engine's exact bits on every processor.
bool ConvBackend::available() { return true; }

bool ConvBackend::graphSupported(const std::string& path) {
  try {
    std::vector<uint8_t> bytes;
    if (!zo::file::readWhole(path, bytes) || bytes.empty()) return false;
    conv::M4bNames names;
    std::string reason;
    return conv::m4bResolve(conv::readTensorShapes(bytes.data(), bytes.size()), names, reason);
  } catch (...) {
    return false;
  }
}

}  // namespace zo
