// The face renderer (the director): builds and runs the network that draws a face
// crop from source and driven keypoints.
#ifndef ZO_RENDERER_HPP
#define ZO_RENDERER_HPP

#include <string>

#include "zo/zo_export.h"

namespace zo {

// dir + "/.coreml_cache/ort" + the runtime's version text ("unknown" when it
// reports none). Only builds the text: nothing is created on disk.
ZO_API std::string coremlCacheDir(const std::string& dir);

}  // namespace zo

#endif
