// The engine's debug dumps: raw float files in the dump directory.
#include <vector>

#include "base/zo_private_file.h"
#include "compute/zo_half.h"
#include "render/zo_conv_engine.h"

namespace zo::conv {

void Engine::dumpRaw(const char* name, const float* values, size_t count) const {
  // Written as a new private file that then takes the name: never through a link
  // planted there, and a name that holds anything but a plain file of ours is skipped.
  zo::file::writePrivateFile(dumpDir + "/" + name + ".f32", values, count * sizeof(float));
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
