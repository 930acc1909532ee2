// Which builds of Int8ConvVNNI's row sums this process offers, and the one pinned
// for tests and benchmarks.
#include <atomic>
#include <mutex>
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

struct TestPaths {
  // Guards `paths`: a span is a pointer and a length, and a reader must not catch one updated
  // without the other.
  std::mutex mutex;
  std::span<const DotPath> paths;
};

TestPaths& testPaths() {
  static TestPaths t;
  return t;
}

// Built once, on the first call, so the spans that dotPaths() hands out keep pointing at the same
// array. The 16-bit build enters first and its check is `always`, so the list is never empty and
// its head needs no processor feature.
std::span<const DotPath> realPaths() {
  static const std::vector<DotPath> paths = [] {
    std::vector<DotPath> all = {{"16-bit", always, kWideLayout, rowSumsWideOverrun, rowSumsWide, winogradRows}};
    for (const DotPath& path : hardwareDotPaths()) all.push_back(path);
    return all;
  }();
  return paths;
}

}  // namespace

std::span<const DotPath> dotPaths() {
  TestPaths& t = testPaths();
  const std::lock_guard<std::mutex> lock(t.mutex);
  return t.paths.empty() ? realPaths() : t.paths;
}

const DotPath* pinnedDotPath() { return pinned().load(std::memory_order_acquire); }

// The release pairs with the acquire in pinnedDotPath, so a thread that sees the pointer also sees
// what was written to the DotPath before it was pinned.
void useDotPathForTest(const DotPath* path) { pinned().store(path, std::memory_order_release); }

void useDotPathsForTest(std::span<const DotPath> paths) {
  TestPaths& t = testPaths();
  const std::lock_guard<std::mutex> lock(t.mutex);
  t.paths = paths;
}

}  // namespace zo::int8conv
