// Model-byte utilities of libzo_core's graph surgery.
#pragma once

#include <cstddef>
#include <string>

#include "zo/zo_export.h"

namespace zo {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
ZO_API std::string sha256Hex(const void* data, size_t size);

}  // namespace zo
