// The small numeric pieces every step of the teeth pass shares.
#include <algorithm>
#include <cmath>

#include "teeth/zo_crop_bytes_simd.h"
#include "teeth/zo_pass_internal.h"
#include "zo/zo_pool.hpp"

namespace zo::tessera::pass {

bool Placement::row(int r, int W, int* c0, int* c1, int64_t* srcRow, int64_t* srcCol) const {
  const int64_t sr = r + rowBase;
  // Both early returns leave the four outputs unwritten, so a caller may read them only after
  // true.
  if (sr < 0 || sr >= storedH) return false;
  // Window columns c with 0 <= c + colBase < storedW, within [0, W).
  const int64_t first = std::max<int64_t>(0, -colBase);
  // With W = 100, storedW = 50 and colBase = -10, first is 10 and end is 60: window columns 10 to
  // 59 show stored columns 0 to 49.
  const int64_t end = std::min<int64_t>(W, storedW - colBase);
  // Past this check 0 <= first < end <= W holds, so the narrowing casts below lose nothing.
  if (first >= end) return false;
  *c0 = static_cast<int>(first);
  *c1 = static_cast<int>(end);
  *srcRow = sr;
  *srcCol = first + colBase;
  return true;
}

Placement placeDonor(const GeometryStamp& s, int32_t rowOff, int32_t colOff, int64_t row, int64_t col) {
  const int64_t pad = s.pad;
  // With pad 8, offset 20 and shift 5, 8 + 15 = 23 clamps to 16 and gives a move of 8. std::clamp
  // needs its bounds in order, so pad must not be negative.
  const auto move = [pad](int64_t offset, int64_t shift) { return std::clamp(pad + offset - shift, int64_t{0}, 2 * pad) - pad; };
  Placement p;
  // A larger move raises the base, so a given stored row shows up that much higher in the window.
  p.rowBase = int64_t{s.shift_margin} - s.band_r0 + move(rowOff, row);
  p.colBase = int64_t{s.shift_margin} - s.band_c0 + move(colOff, col);
  p.storedH = s.stored_h();
  p.storedW = s.stored_w();
  return p;
}

void avgPool(const float* src, int C, int rows, int cols, int k, float* out) {
  const int pr = rows / k, pc = cols / k;
  const float scale = 1.0f / static_cast<float>(k * k);
  const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  for (int c = 0; c < C; ++c) {
    const float* in = src + static_cast<size_t>(c) * plane;
    for (int y = 0; y < pr; ++y) {
      for (int x = 0; x < pc; ++x) {
        float sum = 0.0f;
        for (int by = 0; by < k; ++by) {
          const float* line = in + static_cast<size_t>(y * k + by) * static_cast<size_t>(cols) + static_cast<size_t>(x * k);
          // Float addition is not associative: another summing order could change the last bits of
          // the mean.
          for (int bx = 0; bx < k; ++bx) sum += line[bx];
        }
        *out++ = sum * scale;
      }
    }
  }
}

std::vector<int32_t> stableArgsort(const std::vector<float>& values) {
  std::vector<int32_t> order(values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const float x = values[static_cast<size_t>(a)], y = values[static_cast<size_t>(b)];
    // A bare x < y would make a NaN equivalent to every number, which breaks the strict weak
    // ordering std::stable_sort requires. {2, NaN, 1} gives 2, 0, 1.
    return x < y || (std::isnan(y) && !std::isnan(x));
  });
  return order;
}

void cropToCanvas(const float* crop, size_t pixels, uint8_t* canvas) {
  // Pixels per part: a 512 crop makes 64 parts at most.
  constexpr size_t kGrain = 4096;
  const float* r = crop;
  const float* g = crop + pixels;
  const float* b = crop + 2 * pixels;
  zo::pool::parallelRange(pixels, kGrain, [&](size_t begin, size_t end) {
    // Each part writes only its own bytes, from 3 x begin up to 3 x end, so parts never overlap.
    planarUnitToRgb8(r + begin, g + begin, b + begin, end - begin, canvas + 3 * begin);
  });
}

}  // namespace zo::tessera::pass
