// Which build of Int8ConvVNNI's row sums this process runs.
#include <atomic>
#include <vector>

#include "graph/int8conv_kernels.h"

namespace zo::int8conv {

#if !defined(__x86_64__) && !defined(__aarch64__)
std::span<const DotPath> hardwareDotPaths() { return {}; }
#endif

namespace {

bool always() { return true; }

std::atomic<const DotPath*>& pinned() {
  static std::atomic<const DotPath*> path{nullptr};
  return path;
}

const DotPath& choose() {
  for (const DotPath& path : hardwareDotPaths())
    if (path.supported()) return path;
  return dotPaths()[0];
}

}  // namespace

std::span<const DotPath> dotPaths() {
  static const std::vector<DotPath> paths = [] {
    std::vector<DotPath> all = {{"16-bit", always, kWideLayout, rowSumsWideOverrun, rowSumsWide}};
    for (const DotPath& path : hardwareDotPaths()) all.push_back(path);
    return all;
  }();
  return paths;
}

const DotPath& bestDotPath() {
  if (const DotPath* path = pinned().load(std::memory_order_acquire)) return *path;
  static const DotPath& best = choose();
  return best;
}

void useDotPathForTest(const DotPath* path) { pinned().store(path, std::memory_order_release); }

}  // namespace zo::int8conv
