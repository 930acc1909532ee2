#include "frame/zo_paste_rows.h"

#include <algorithm>
#include <atomic>

#include "zo/zo_pool.hpp"

namespace zo::paste {
namespace {

// A box splits into parts only from this many rows per part on, as before.
constexpr size_t kRowsPerPart = 64;
// Rows taken at a time: small against a part, large against the claim.
constexpr size_t kRowsPerBlock = 8;

}  // namespace

void forRowBlocks(size_t rows, const std::function<void(size_t, size_t)>& fn) {
  const int parts = pool::parts(rows, kRowsPerPart);
  if (parts < 2) {
    fn(0, rows);
    return;
  }
  std::atomic<size_t> next{0};
  pool::parallelRange(static_cast<size_t>(parts), 1, [&](size_t, size_t) {
    for (;;) {
      const size_t begin = next.fetch_add(kRowsPerBlock, std::memory_order_relaxed);
      if (begin >= rows) return;
      fn(begin, std::min(begin + kRowsPerBlock, rows));
    }
  });
}

}  // namespace zo::paste
