// Shared by the reader fuzzers: the heap a reader takes for one input, held to a
// bound of the input's size. libFuzzer's own limits cannot see a reader that builds
// a hundred times its input: the malloc limit is per allocation and the RSS limit
// sits far above the fuzzers' own baseline. The sanitizer allocator's hooks count
// the bytes live on the heap while a HeapBound is in scope, and the allocation that
// takes them past perByte x size + fixed traps where it is made, so the report's
// stack shows the reader building too much.
//
// perByte is what the format legitimately costs per byte of input (its copies of
// the bytes, what one byte can make under the reader's caps) and fixed what the
// capped structures cost whatever the size; each fuzzer states its derivation.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zo::fuzz {

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;

class HeapBound {
 public:
  HeapBound(const char* reader, size_t size, size_t perByte, size_t fixed) {
    static const Hooks installed;
    (void)installed;
    reader_ = reader;
    size_ = size;
    live_.store(0, std::memory_order_relaxed);
    limit_.store(static_cast<int64_t>(perByte * size + fixed), std::memory_order_relaxed);
  }
  ~HeapBound() { limit_.store(kUnbounded, std::memory_order_relaxed); }
  HeapBound(const HeapBound&) = delete;
  HeapBound& operator=(const HeapBound&) = delete;

 private:
  static constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

  struct Hooks {
    Hooks() {
      if (!__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree)) {
        std::fprintf(stderr, "alloc_peak: the sanitizer allocator takes no more hooks\n");
        std::abort();
      }
    }
  };

  static void onMalloc(const volatile void*, size_t size) {
    const int64_t n = static_cast<int64_t>(size);
    const int64_t live = live_.fetch_add(n, std::memory_order_relaxed) + n;
    const int64_t limit = limit_.load(std::memory_order_relaxed);
    if (live <= limit) return;
    limit_.store(kUnbounded, std::memory_order_relaxed);  // the report's own allocations pass
    char text[256];
    const int len = std::snprintf(text, sizeof text,
                                  "alloc_peak: %s holds %lld bytes of heap for %zu bytes of input, more than its "
                                  "bound of %lld\n",
                                  reader_, static_cast<long long>(live), size_, static_cast<long long>(limit));
    if (len > 0) (void)!::write(2, text, static_cast<size_t>(len));
    __builtin_trap();
  }

  // Runs before the block is released, while its size can still be asked for.
  // Blocks from before the scope take the count below zero, which only leaves room.
  static void onFree(const volatile void* p) {
    live_.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))),
                    std::memory_order_relaxed);
  }

  static inline std::atomic<int64_t> live_{0};
  static inline std::atomic<int64_t> limit_{kUnbounded};
  static inline const char* reader_ = "";
  static inline size_t size_ = 0;
};

}  // namespace zo::fuzz
