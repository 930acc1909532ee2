// Memory of one step, measured in a process of its own: the test binary runs the
// current test again as a child, which measures the step's peak resident growth
// and hands it back with the step's text.
//
//   TEST(Reader, AHugeHeaderIsRefusedBeforeAllocating) {
//     zo::test::TempDir dir;  // fixtures are made again in the child
//     ...
//     const auto run = zo::test::inChild([&] { return zo::test::errorOf([&] { open(dir.path()); }); });
//     EXPECT_LT(run.peakGrowthKiB, 64 << 10);
//     EXPECT_EQ(run.text, "...");
//   }
//
// A test may measure several steps; its child measures the one its parent asked
// for and skips the others. In the child, inChild measures the step, records the result and ends the test by
// throwing, so the test's destructors run and its later lines do not; the parent
// waits for the child and returns the record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zo::test {

// ThreadSanitizer shadows every page a step touches, so the step's resident growth
// shows a few times its own: memory bounds are scaled by this.
#if defined(__SANITIZE_THREAD__)
inline constexpr int64_t kShadowFactor = 4;
#else
inline constexpr int64_t kShadowFactor = 1;
#endif

// Bytes a step reads on purpose (and the slack between runs) stay resident once, and
// under ThreadSanitizer with four more for their shadow (AddressSanitizer adds an
// eighth, and its allocator keeps freed blocks).
#if defined(__SANITIZE_THREAD__)
inline constexpr int64_t kResidentPerReadByte = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int64_t kResidentPerReadByte = 2;
#else
inline constexpr int64_t kResidentPerReadByte = 1;
#endif

struct ChildRun {
  int64_t peakGrowthKiB = -1;  // the step's peak resident set above its start
  std::string text;            // what the step returned (an error text, a count)
};

// Runs step in a child process of this test binary (behind the emulator in a cross
// build) and returns its record. A child that crashes, or that has not finished
// after `timeoutSeconds`, fails the current test and gives peakGrowthKiB -1.
ChildRun inChild(const std::function<std::string()>& step, int timeoutSeconds = 120);

// Runs a test's body, its expectations included, in a child of its own: for a body
// that needs what a process does once (a shared encoder loaded, a line printed at
// that load). Each failure of the child becomes a failure of the current test.
void inFreshProcess(const std::function<void()>& body, int timeoutSeconds = 120);

}  // namespace zo::test
