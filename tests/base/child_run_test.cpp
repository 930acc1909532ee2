// The child-process memory measure that the readers' bound tests rely on: it must
// see what a step allocates and touches, and only that step.
#include "support/child_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zo::test {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Every page written through a volatile pointer, so the block cannot be elided.
std::string touch(size_t bytes) {
  std::unique_ptr<char[]> block(new char[bytes]);
  volatile char* p = block.get();
  for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
  return std::to_string(static_cast<int>(p[bytes - 4096]));
}

TEST(ChildRun, MeasuresThePeakOfEachStepInAProcessOfItsOwn) {
  const std::string big(64 * kMiB, 'x');  // the parent's memory is not the step's
  const ChildRun none = inChild([] { return std::string("quiet"); });
  const ChildRun some = inChild([] { return touch(96 * kMiB); });
  EXPECT_EQ(none.text, "quiet");
  EXPECT_EQ(some.text, "1");
  EXPECT_GE(none.peakGrowthKiB, 0);
  EXPECT_LT(none.peakGrowthKiB, 16 * 1024);
  EXPECT_GE(some.peakGrowthKiB, 88 * 1024);  // less what the heap held already
  EXPECT_LT(some.peakGrowthKiB, 160 * 1024);
  EXPECT_EQ(big.size(), 64 * kMiB);
}

}  // namespace
}  // namespace zo::test
