// A director's model member, read once through one descriptor confined to the
// bundle: onnxruntime's session and the native engine are both made from these
// bytes, so what was checked is what runs, whatever happens to the file afterwards.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zo_file.h"

namespace zo {

// onnxruntime parses no model of 2 GiB or more (a protocol-buffers message is at
// most INT_MAX bytes), so a larger member is refused from its size alone; the
// native engine takes no larger one either.
constexpr uint64_t kMaxModelBytes = INT_MAX;

// The director member of modelKey in the bundle at root: its name (legacy or
// canonical), its path for texts, and its bytes.
struct ModelMember {
  std::string name;
  std::string path;  // root.pathOf(name)
  std::vector<uint8_t> bytes;
};

// The bytes of the director member of modelKey, opened beneath root (a link to
// another member is fine, one leading out is not). Throws std::runtime_error:
// "Renderer: <path> leads outside the bundle <dir> — refusing to read a director
// from there", "... holds N bytes, more than the M onnxruntime parses in one model —
// refused before reading it", "Renderer: cannot open <path>", "Renderer: short read
// on <path>".
ModelMember readModelMember(const file::Root& root, const std::string& modelKey);

}  // namespace zo
