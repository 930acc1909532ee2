// A bundle's checked manifest (zo/zo_manifest.hpp) and the mapping of member names
// to paths.
#pragma once

#include <cstdint>
#include <string>

#include "base/zo_file.h"
#include "bundle/zo_expand.h"
#include "bundle/zo_manifest_key.h"
#include "zo/zo_manifest.hpp"

namespace zo {

// The largest crop side the paste sharpens (twice the largest crop a director
// renders, 512); a manifest that declares more is refused when it loads.
inline constexpr int32_t kMaxCropSide = 1024;

// The root the manifest holds; for one filled in by hand (no root), its dir opened
// now, for the caller to hold.
file::SharedRoot bundleRootOf(const Manifest& m);

// The director model member of a model key: "model_" + key + ".onnx".
std::string modelMemberName(const std::string& modelKey);

// Checks manifest text as loadManifest does, for a bundle in dir (steps after the
// file is read; the lip template is left empty).
Manifest parseManifest(const std::string& text, const std::string& dir);

// Canonical name of a legacy member name (the name itself when nothing maps it).
std::string canonicalMember(const std::string& name);

// Path of member `name` in dir: the legacy path when that file is there, else the
// canonical one when that is there, else the legacy path. Never throws.
std::string resolveMember(const std::string& dir, const std::string& name);
// The same choice of the name itself, beneath a directory opened once.
std::string resolveMemberName(const file::Root& root, const std::string& name);

// True when name is one plain file name: not empty, not "." or "..", no "/", "\"
// or zero byte. Member names a manifest supplies must pass before they are joined.
bool isPlainMemberName(const std::string& name);

// The member name held by manifest key `key` (a non-empty quoted scalar), else
// fallback. A name that is not one plain file name is refused (std::runtime_error).
std::string manifestMemberName(const std::string& manifestText, const char* key,
                               const std::string& fallback);

}  // namespace zo
