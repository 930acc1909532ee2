// Which build of SHA-256's compression function this process runs.
#include <atomic>
#include <vector>

#include "graph/zo_sha256_blocks.h"

namespace zo::sha256 {

#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__)
// An empty span makes chooseBlocks fall through to scheduledBlocks and leaves blockPaths with its
// two general builds.
std::span<const BlockPath> hardwarePaths() { return {}; }
#endif

namespace {

bool always() { return true; }

// Null means nothing is pinned. The function-local static is initialised on first use, so a call
// during another file's static initialisation also finds it ready.
std::atomic<BlocksFn>& pinned() {
  static std::atomic<BlocksFn> fn{nullptr};
  return fn;
}

}  // namespace

BlocksFn chooseBlocks(std::span<const BlockPath> hardware) {
  // Order is preference: the first supported entry wins, even if a later one is supported too.
  for (const BlockPath& path : hardware)
    if (path.supported()) return path.blocks;
  return scheduledBlocks;
}

std::span<const BlockPath> blockPaths() {
  // The returned span points into this static vector, which is never changed once built.
  static const std::vector<BlockPath> paths = [] {
    std::vector<BlockPath> all = {{"portable", always, portableBlocks}, {"vector-schedule", always, scheduledBlocks}};
    for (const BlockPath& path : hardwarePaths()) all.push_back(path);
    return all;
  }();
  return paths;
}

BlocksFn bestBlocks() {
  // Read on every call, ahead of the cached choice, so a pin still takes effect after `best` is
  // set.
  if (BlocksFn fn = pinned().load(std::memory_order_acquire)) return fn;
  static const BlocksFn best = chooseBlocks(hardwarePaths());
  return best;
}

void useBlocksForTest(BlocksFn fn) { pinned().store(fn, std::memory_order_release); }

}  // namespace zo::sha256
