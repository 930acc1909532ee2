#include "audio/zo_motion_dump.h"

#include "base/zo_private_file.h"

namespace zo::motion {

void dumpFloats(const std::string& dir, const char* name, const float* values, size_t n, DumpMode mode) noexcept {
  try {
    const std::string path = dir + name;
    const size_t bytes = n * sizeof(float);
    if (mode == DumpMode::append) file::appendPrivateFile(path, values, bytes);
    else file::writePrivateFile(path, values, bytes);
  } catch (...) {  // no memory for the path: the dump is skipped like any other
  }
}

}  // namespace zo::motion
