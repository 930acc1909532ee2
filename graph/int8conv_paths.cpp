// Which builds of Int8ConvVNNI's row sums this process offers, and how a kernel
// times them to choose one.
#include <algorithm>
#include <atomic>
#include <limits>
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

std::atomic<BuildTimer>& timer() {
  static std::atomic<BuildTimer> t{nullptr};
  return t;
}

std::atomic<void (*)(const BuildChoice&)>& observer() {
  static std::atomic<void (*)(const BuildChoice&)> o{nullptr};
  return o;
}

struct TestPaths {
  std::mutex mutex;
  std::span<const DotPath> paths;
};

TestPaths& testPaths() {
  static TestPaths t;
  return t;
}

std::span<const DotPath> realPaths() {
  static const std::vector<DotPath> paths = [] {
    std::vector<DotPath> all = {{"16-bit", always, kWideLayout, rowSumsWideOverrun, rowSumsWide}};
    for (const DotPath& path : hardwareDotPaths()) all.push_back(path);
    return all;
  }();
  return paths;
}

double leastOfRuns(const std::function<double()>& estimate) {
  double least = std::numeric_limits<double>::infinity();
  for (int i = 0; i < kChoiceRepetitions; ++i) least = std::min(least, estimate());
  return least;
}

}  // namespace

std::span<const DotPath> dotPaths() {
  TestPaths& t = testPaths();
  const std::lock_guard<std::mutex> lock(t.mutex);
  return t.paths.empty() ? realPaths() : t.paths;
}

double timeBuild(const DotPath& build, const std::function<double()>& estimate) {
  if (const BuildTimer t = timer().load(std::memory_order_acquire)) return t(build, estimate);
  return leastOfRuns(estimate);
}

void observeChoices(void (*o)(const BuildChoice&)) { observer().store(o, std::memory_order_release); }

void reportChoice(const BuildChoice& choice) {
  if (const auto o = observer().load(std::memory_order_acquire)) o(choice);
}

const DotPath* pinnedDotPath() { return pinned().load(std::memory_order_acquire); }

void useDotPathForTest(const DotPath* path) { pinned().store(path, std::memory_order_release); }

void useDotPathsForTest(std::span<const DotPath> paths) {
  TestPaths& t = testPaths();
  const std::lock_guard<std::mutex> lock(t.mutex);
  t.paths = paths;
}

void useBuildTimerForTest(BuildTimer t) { timer().store(t, std::memory_order_release); }

}  // namespace zo::int8conv
