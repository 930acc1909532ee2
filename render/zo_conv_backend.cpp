// Whether the native engine can run here, and whether a model is its graph.
#include <vector>

#include "base/zo_file.h"
#include "render/zo_conv.h"
#include "render/zo_conv_m4b.h"
#include "render/zo_conv_onnx.h"
#include "render/zo_model_member.h"

namespace zo {

// The portable kernels give the engine's exact bits on every processor.
bool ConvBackend::available() { return true; }

bool ConvBackend::graphSupported(const uint8_t* data, size_t size) {
  try {
    if (size == 0) return false;
    conv::M4bNames names;
    std::string reason;
    return conv::m4bResolve(conv::readTensorShapes(data, size), names, reason);
  } catch (...) {
    return false;
  }
}

bool ConvBackend::graphSupported(const std::string& path) {
  std::vector<uint8_t> bytes;
  const zo::file::Fd fd = zo::file::openRegular(path);
  return fd.ok() && zo::file::readOpened(fd, kMaxModelBytes, bytes) && graphSupported(bytes.data(), bytes.size());
}

}  // namespace zo
