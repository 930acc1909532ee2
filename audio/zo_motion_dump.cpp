#include "audio/zo_motion_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/zo_file.h"

namespace zo::motion {

void dumpFloats(const std::string& dir, const char* name, const float* values, size_t n, DumpMode mode) noexcept {
  try {
    const std::string path = dir + name;
    // Non-blocking, so a FIFO planted under the name cannot stall the open; the
    // kind is checked on the opened descriptor before anything is truncated.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                      (mode == DumpMode::append ? O_APPEND : 0);
    file::Fd fd(::open(path.c_str(), flags, S_IRUSR | S_IWUSR));
    if (!fd.ok()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (mode == DumpMode::replace && ::ftruncate(fd.get(), 0) != 0) return;
    file::writeAll(fd.get(), values, n * sizeof(float));
  } catch (...) {  // no memory for the path: the dump is skipped like any other
  }
}

}  // namespace zo::motion
