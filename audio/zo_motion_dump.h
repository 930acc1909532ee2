// The motion pipeline's float32 dumps (ZO_MOTION_DUMP): raw arrays written into the
// dump directory, skipped silently when a file cannot be written.
#pragma once

#include <cstddef>
#include <string>

namespace zo::motion {

enum class DumpMode { replace, append };

// Writes n floats to dir + name (name begins with "/"), replacing the file or
// appending to it, as zo::file::writePrivateFile and appendPrivateFile do: private
// to the user, never through a link; a name held by anything but a plain file of
// the user's own (a link, a FIFO, a device) is left alone.
void dumpFloats(const std::string& dir, const char* name, const float* values, size_t n, DumpMode mode) noexcept;

}  // namespace zo::motion
