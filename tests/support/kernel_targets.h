// The kernel test idiom: every dispatched kernel runs on each Highway target that is
// compiled in and supported here, against its scalar reference, with exact-size heap
// buffers so that AddressSanitizer sees any access past the end.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zo::test {

// Prints, once per test, the targets its kernels run on, as
// "[  targets ] Suite.Test: SVE2 SVE NEON" (best first); the emulated AArch64 runs
// collect these lines per processor model.
inline void announceTargets(const std::vector<int64_t>& targets) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return;
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  static std::string announced;  // the last test announced; tests run one at a time
  if (name == announced) return;
  announced = name;
  std::string line = "[  targets ] " + name + ":";
  for (int64_t target : targets) line += std::string(" ") + hwy::TargetName(target);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Calls fn(target) with the dispatch pinned to each target in turn; restores the
// normal choice afterwards. Wrappers re-dispatch because Highway resets its chosen
// target whenever the supported set changes.
template <class Fn>
void forEachTarget(Fn&& fn) {
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  announceTargets(targets);
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(::testing::Message() << "target " << hwy::TargetName(target));
    fn(target);
  }
  hwy::SetSupportedTargetsForTest(0);
}

// A heap buffer of exactly n elements (never rounded up), so the sanitizer catches
// an overrun by one element. n = 0 still yields a distinct, non-null pointer.
template <class T>
class ExactBuffer {
 public:
  explicit ExactBuffer(size_t n) : n_(n), p_(new T[n == 0 ? 0 : n]()) {}
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* begin() { return p_.get(); }
  T* end() { return p_.get() + n_; }

 private:
  size_t n_;
  std::unique_ptr<T[]> p_;
};

// Lengths around every vector width up to 16 lanes of 32 bits (AVX-512) and the
// NEON/SVE widths: 0, 1, L-1, L, L+1 for L in 4, 8, 16, plus odd and larger sizes.
inline std::vector<size_t> sweepLengths() {
  return {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 15, 16, 17, 23, 31, 32, 33, 47, 63, 64, 65, 100, 257, 1023};
}

// NaNs of both signs, quiet and signalling, with and without payloads: which of two
// NaNs an operation keeps is up to the instruction set and the operand order the
// compiler chose, so bit tests carry them all.
inline constexpr uint32_t kNaNBits[] = {0x7FC00000u, 0xFFC00000u, 0x7FC00001u, 0xFFD55555u,
                                        0x7FA00001u, 0xFF800001u, 0x7FFFFFFFu, 0xFFBFFFFFu};
inline constexpr size_t kNaNCount = sizeof(kNaNBits) / sizeof(kNaNBits[0]);

// The i-th of them, round and round.
inline float nanOf(size_t i) { return std::bit_cast<float>(kNaNBits[i % kNaNCount]); }

template <class A, class B>
bool sameBits(const A& a, const B& b) {
  static_assert(sizeof(A) == sizeof(B));
  return std::memcmp(&a, &b, sizeof(A)) == 0;
}

}  // namespace zo::test
