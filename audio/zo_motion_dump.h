// The motion pipeline's float32 dumps (ZO_MOTION_DUMP): raw arrays written into the
// dump directory, skipped silently when a file cannot be written.
#pragma once

#include <cstddef>
#include <string>

namespace zo::motion {

enum class DumpMode { replace, append };

// Writes n floats to dir + name (name begins with "/"). The file is opened without following a
// link in its place and, when new, created readable and writable by the user
// alone; anything but a regular file there (a FIFO, a device) is left alone.
void dumpFloats(const std::string& dir, const char* name, const float* values, size_t n, DumpMode mode) noexcept;

}  // namespace zo::motion
