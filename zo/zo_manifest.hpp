// A bundle's manifest as the library reads it: what a host needs to build the
// identity, the driver cursor and the director of a bundle itself.
#ifndef ZO_MANIFEST_HPP
#define ZO_MANIFEST_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "zo/zo_export.h"

namespace zo {

namespace file {
struct Root;  // a directory opened once (the library's own type)
}

// The parsed, checked manifest.json of a bundle; built only by loadManifest, then
// copied by value into what keeps it. The copies share one opened bundle directory
// (root): every member that the identity, the drive data, the driver cursor and the
// director read is opened beneath it, so a manifest's members all come from the
// directory its manifest.json was read from, whatever the bundle's name leads to
// later. dir is that directory's name, for texts and for the host.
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
  // dir, opened by loadManifest and held for the life of the last copy. Empty in a
  // manifest filled in by hand: whatever takes one opens dir once for itself.
  std::shared_ptr<const file::Root> root;

  // The director model member "model_" + key + ".onnx".
  std::string modelPath(const std::string& modelKey) const;
};

// Resolves bundlePath (a directory or a packed container, which is unpacked once),
// reads and checks its manifest. Throws std::runtime_error naming the file or key
// on any failure.
ZO_API Manifest loadManifest(const std::string& bundlePath);

}  // namespace zo

#endif  // ZO_MANIFEST_HPP
