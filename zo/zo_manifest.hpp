// A bundle's manifest as the library reads it: what a host needs to build the
// identity, the driver cursor and the director of a bundle itself.
#ifndef ZO_MANIFEST_HPP
#define ZO_MANIFEST_HPP

#include <cstdint>
#include <string>

#include "zo/zo_export.h"

namespace zo {

// The parsed, checked manifest.json of a bundle; built only by loadManifest, then
// copied by value into what keeps it.
struct ZO_API Manifest {
  std::string dir;    // bundle directory as resolveBundlePath returned it
  std::string agent;
  int32_t NT = 0;     // identity (source) frames
  int32_t H = 0;      // canvas height
  int32_t W = 0;      // canvas width
  int32_t M_src_w = 0;  // paste space the matrices were authored in
  int32_t M_src_h = 0;
  int32_t crop = 0;   // side of the square face crop
  float amount = 0.f;  // unsharp mask of the paste
  float sigma = 0.f;
  int32_t ksize = 0;
  int32_t frames = 0;  // idle-loop frames
  std::string lipTemplate;  // lip_template.v1.json, or empty when absent

  // The director model member "model_" + key + ".onnx".
  std::string modelPath(const std::string& modelKey) const;
};

// Resolves bundlePath (a directory or a packed container, which is unpacked once),
// reads and checks its manifest. Throws std::runtime_error naming the file or key
// on any failure.
ZO_API Manifest loadManifest(const std::string& bundlePath);

}  // namespace zo

#endif  // ZO_MANIFEST_HPP
