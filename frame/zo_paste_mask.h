// The bundle's feather mask for the paste.
#pragma once

#include <cstdint>
#include <vector>

namespace zo {

struct Manifest;

// The member "mask_512.u8" (legacy or canonical name) of the manifest's bundle:
// exactly crop x crop bytes, whatever the crop. Throws std::runtime_error "mask read
// failed" when it cannot be read or holds fewer bytes, refuses a longer one rather
// than take its prefix, and refuses a member that leads out of the bundle.
std::vector<uint8_t> readFeatherMask(const Manifest& man);

}  // namespace zo
