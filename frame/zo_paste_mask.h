// The bundle's feather mask for the paste.
#pragma once

#include <cstdint>
#include <vector>

namespace zo {

struct Manifest;

// The first crop x crop bytes of the member "mask_512.u8" (legacy or canonical
// name) of the manifest's bundle, whatever the crop; bytes beyond them are not read
// (a notice names a longer member's size once). Throws std::runtime_error "mask read
// failed" when it cannot be read or holds fewer bytes, and the refusal of a member
// that leads out of the bundle.
std::vector<uint8_t> readFeatherMask(const Manifest& man);

}  // namespace zo
