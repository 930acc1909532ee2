// A bundle's checked manifest and the mapping of member names to paths.
#pragma once

#include <cstdint>
#include <string>

#include "bundle/zo_expand.h"
#include "bundle/zo_manifest_key.h"

namespace zo {

// The parsed, checked manifest.json of a bundle; built only by loadManifest.
struct Manifest {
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

// Resolves bundlePath (a directory or a packed container), reads and checks its
// manifest. Throws std::runtime_error naming the file or key on any failure.
Manifest loadManifest(const std::string& bundlePath);

// Checks manifest text as loadManifest does, for a bundle in dir (steps after the
// file is read; the lip template is left empty).
Manifest parseManifest(const std::string& text, const std::string& dir);

// Canonical name of a legacy member name (the name itself when nothing maps it).
std::string canonicalMember(const std::string& name);

// Path of member `name` in dir: the legacy path when that file is there, else the
// canonical one when that is there, else the legacy path. Never throws.
std::string resolveMember(const std::string& dir, const std::string& name);

// True when name is one plain file name: not empty, not "." or "..", no "/", "\"
// or zero byte. Member names a manifest supplies must pass before they are joined.
bool isPlainMemberName(const std::string& name);

// The member name held by manifest key `key` (a non-empty quoted scalar), else
// fallback. A name that is not one plain file name is refused (std::runtime_error).
std::string manifestMemberName(const std::string& manifestText, const char* key,
                               const std::string& fallback);

}  // namespace zo
