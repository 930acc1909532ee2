// Writing frames as PNG images, for a host's debugging and previews.
#ifndef ZO_IMAGE_HPP
#define ZO_IMAGE_HPP

#include <cstdint>
#include <string>

#include "zo/zo_export.h"

namespace zo {

// Writes w x h packed RGB24 (row stride w * 3) to path as a PNG file.
// Throws std::runtime_error "png write failed: " + path.
ZO_API void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

}  // namespace zo

#endif  // ZO_IMAGE_HPP
