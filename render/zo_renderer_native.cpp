// No native half-precision engine is connected to the renderer in this build: a
// request for it is answered with the note, and onnxruntime takes the director.
#include "render/zo_renderer_native.h"

#include <cstdlib>

#include "base/zo_log.h"

namespace zo {

bool nativeRequested(const std::string& ep) {
  if (ep == "neon") return true;
  if (!ep.empty()) return false;
  const char* v = std::getenv("ZO_CONV_BACKEND");
  return v && std::string(v) == "neon";
}

std::unique_ptr<NativeDirector> takeNativeDirector(const Manifest&, const std::string&, int) {
  log::line("[zo] fp16 NEON backend requested but unavailable on this build/CPU; using ORT");
  return nullptr;
}

}  // namespace zo
