// The engine's debug dumps: raw float files in the dump directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "compute/zo_half.h"
#include "render/zo_conv_engine.h"

namespace zo::conv {

void Engine::dumpRaw(const char* name, const float* values, size_t count) const {
  const std::string path = dumpDir + "/" + name + ".f32";
  // No link is followed and nothing but a regular file is written: a FIFO without
  // a reader fails the non-blocking open, one with a reader fails the check below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const char* p = reinterpret_cast<const char*>(values);
    size_t left = count * sizeof(float);
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a short dump is not reported
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

void Engine::dumpNHWC(const char* name, const half* data, int rowStride, int H, int W, int pitch, int C) const {
  std::vector<float> planar(static_cast<size_t>(C) * static_cast<size_t>(H) * static_cast<size_t>(W));
  size_t at = 0;
  for (int c = 0; c < C; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        planar[at++] = zo::half::toFloat(data[static_cast<ptrdiff_t>(y) * rowStride + static_cast<ptrdiff_t>(x) * pitch + c]);
  dumpRaw(name, planar.data(), planar.size());
}

}  // namespace zo::conv
