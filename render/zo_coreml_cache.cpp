#include <string>

#include "base/zo_ort.h"
#include "zo/zo_renderer.hpp"

namespace zo {

std::string coremlCacheDir(const std::string& dir) {
  const OrtApiBase* base = OrtGetApiBase();
  const char* version = base ? base->GetVersionString() : nullptr;
  // The cache is keyed by runtime version: compiled models do not move between them.
  return dir + "/.coreml_cache/ort" + (version && *version ? version : "unknown");
}

}  // namespace zo
