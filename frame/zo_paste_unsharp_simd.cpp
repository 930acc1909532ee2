// The unsharp mask over a range of output rows, once per Highway target. Each
// padded row is built and blurred across into a ring of ksize rows as the range
// needs it, and each output row is blurred down from the ring and sharpened, so a
// range reads only the source rows around it: ranges run side by side on one plane.
// Lanes are columns, and every lane adds its taps in the order of the description
// (products and sums rounded apart), and a NaN is stored as the quiet NaN, so the
// bits are those of the scalar reference on every target and for every split into
// ranges.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "frame/zo_paste_unsharp_simd.cpp"
#include "frame/zo_paste_unsharp_simd.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace zo::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using DF = hn::ScalableTag<float>;
using V = hn::Vec<DF>;

// Columns in flight per step: eight vectors share each tap's broadcast, and eight
// chains of additions keep both adders busy through the additions' latency.
constexpr size_t kVectors = 8;

// The one NaN the kernel stores.
constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();

// Reflect-101 into [0, side): the edge pixel is not repeated. Needs k < 2 side - 1.
inline int Reflect(int k, int side) { return k < side ? k : 2 * (side - 1) - k; }

// The padded row of one source row, its values times scale.
void PadRow(DF d, const float* HWY_RESTRICT row, float scale, int side, int r, float* HWY_RESTRICT pad) {
  for (int j = 0; j < r; ++j) pad[j] = row[Reflect(r - j, side)] * scale;
  const size_t n = static_cast<size_t>(side), N = hn::Lanes(d);
  const V s = hn::Set(d, scale);
  size_t x = 0;
  for (; x + N <= n; x += N) hn::StoreU(hn::Mul(hn::LoadU(d, row + x), s), d, pad + r + x);
  for (; x < n; ++x) pad[static_cast<size_t>(r) + x] = row[x] * scale;
  for (int j = r + side; j < side + 2 * r; ++j) pad[j] = row[Reflect(j - r, side)] * scale;
}

// Columns 0 .. side - 1 of one padded row blurred across: t = t + g[k] x pad[x + k].
void BlurAcross(DF d, const float* HWY_RESTRICT pad, const float* HWY_RESTRICT g, int ksize, int side,
                float* HWY_RESTRICT out) {
  const size_t n = static_cast<size_t>(side), N = hn::Lanes(d);
  size_t x = 0;
  for (; x + kVectors * N <= n; x += kVectors * N) {
    V t0 = hn::Zero(d), t1 = hn::Zero(d), t2 = hn::Zero(d), t3 = hn::Zero(d);
    V t4 = hn::Zero(d), t5 = hn::Zero(d), t6 = hn::Zero(d), t7 = hn::Zero(d);
    for (int k = 0; k < ksize; ++k) {
      const V gk = hn::Set(d, g[k]);
      const float* p = pad + x + static_cast<size_t>(k);
      t0 = hn::Add(t0, hn::Mul(gk, hn::LoadU(d, p)));
      t1 = hn::Add(t1, hn::Mul(gk, hn::LoadU(d, p + N)));
      t2 = hn::Add(t2, hn::Mul(gk, hn::LoadU(d, p + 2 * N)));
      t3 = hn::Add(t3, hn::Mul(gk, hn::LoadU(d, p + 3 * N)));
      t4 = hn::Add(t4, hn::Mul(gk, hn::LoadU(d, p + 4 * N)));
      t5 = hn::Add(t5, hn::Mul(gk, hn::LoadU(d, p + 5 * N)));
      t6 = hn::Add(t6, hn::Mul(gk, hn::LoadU(d, p + 6 * N)));
      t7 = hn::Add(t7, hn::Mul(gk, hn::LoadU(d, p + 7 * N)));
    }
    hn::StoreU(t0, d, out + x);
    hn::StoreU(t1, d, out + x + N);
    hn::StoreU(t2, d, out + x + 2 * N);
    hn::StoreU(t3, d, out + x + 3 * N);
    hn::StoreU(t4, d, out + x + 4 * N);
    hn::StoreU(t5, d, out + x + 5 * N);
    hn::StoreU(t6, d, out + x + 6 * N);
    hn::StoreU(t7, d, out + x + 7 * N);
  }
  for (; x + N <= n; x += N) {
    V t = hn::Zero(d);
    for (int k = 0; k < ksize; ++k) t = hn::Add(t, hn::Mul(hn::Set(d, g[k]), hn::LoadU(d, pad + x + k)));
    hn::StoreU(t, d, out + x);
  }
  for (; x < n; ++x) {
    float t = 0.0f;
    for (int k = 0; k < ksize; ++k) t = t + g[k] * pad[x + static_cast<size_t>(k)];
    out[x] = t;
  }
}

// What the sharpening shares across a row.
struct Sharpen {
  float scale, keep, amount;  // keep = amount + 1
};

// std::min(std::max(v, 0), 255) as they read: max gives v unless v < 0, min gives
// the bound only when it is below (-0 passes through as it does there). A NaN
// leaves as the quiet NaN: which NaN a sum of two keeps depends on the operand
// order the compiler picked for the target, so the one that came is dropped.
HWY_INLINE V SharpenLanes(DF d, V value, V acc, const Sharpen& s) {
  const V v = hn::Sub(hn::Mul(value, hn::Set(d, s.keep)), hn::Mul(acc, hn::Set(d, s.amount)));
  const V zero = hn::Zero(d), top = hn::Set(d, 255.0f);
  const V low = hn::IfThenElse(hn::Lt(v, zero), zero, v);
  const V clamped = hn::IfThenElse(hn::Lt(top, low), top, low);
  return hn::IfThenElse(hn::IsNaN(v), hn::Set(d, kQuietNaN), clamped);
}

// One output row: acc = g[k] x t[k][x] + acc over the ring rows in order (row k of
// the window is ring slot (first + k) mod ksize), then sharpened into dst.
void BlurDownAndSharpen(DF d, const float* HWY_RESTRICT ring, int first, const float* HWY_RESTRICT g, int ksize,
                        int side, const float* HWY_RESTRICT src, const Sharpen& s, float* HWY_RESTRICT dst) {
  const size_t n = static_cast<size_t>(side), N = hn::Lanes(d);
  const V scale = hn::Set(d, s.scale);
  const auto slotRow = [&](int k) {
    const int slot = first + k < ksize ? first + k : first + k - ksize;
    return ring + static_cast<size_t>(slot) * n;
  };
  size_t x = 0;
  for (; x + kVectors * N <= n; x += kVectors * N) {
    V a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    V a4 = hn::Zero(d), a5 = hn::Zero(d), a6 = hn::Zero(d), a7 = hn::Zero(d);
    for (int k = 0; k < ksize; ++k) {
      const V gk = hn::Set(d, g[k]);
      const float* t = slotRow(k) + x;
      a0 = hn::Add(hn::Mul(gk, hn::LoadU(d, t)), a0);
      a1 = hn::Add(hn::Mul(gk, hn::LoadU(d, t + N)), a1);
      a2 = hn::Add(hn::Mul(gk, hn::LoadU(d, t + 2 * N)), a2);
      a3 = hn::Add(hn::Mul(gk, hn::LoadU(d, t + 3 * N)), a3);
      a4 = hn::Add(hn::Mul(gk, hn::LoadU(d, t + 4 * N)), a4);
      a5 = hn::Add(hn::Mul(gk, hn::LoadU(d, t + 5 * N)), a5);
      a6 = hn::Add(hn::Mul(gk, hn::LoadU(d, t + 6 * N)), a6);
      a7 = hn::Add(hn::Mul(gk, hn::LoadU(d, t + 7 * N)), a7);
    }
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x), scale), a0, s), d, dst + x);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x + N), scale), a1, s), d, dst + x + N);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x + 2 * N), scale), a2, s), d, dst + x + 2 * N);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x + 3 * N), scale), a3, s), d, dst + x + 3 * N);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x + 4 * N), scale), a4, s), d, dst + x + 4 * N);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x + 5 * N), scale), a5, s), d, dst + x + 5 * N);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x + 6 * N), scale), a6, s), d, dst + x + 6 * N);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x + 7 * N), scale), a7, s), d, dst + x + 7 * N);
  }
  for (; x + N <= n; x += N) {
    V a = hn::Zero(d);
    for (int k = 0; k < ksize; ++k) a = hn::Add(hn::Mul(hn::Set(d, g[k]), hn::LoadU(d, slotRow(k) + x)), a);
    hn::StoreU(SharpenLanes(d, hn::Mul(hn::LoadU(d, src + x), scale), a, s), d, dst + x);
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int k = 0; k < ksize; ++k) acc = g[k] * slotRow(k)[x] + acc;
    const float v = (src[x] * s.scale) * s.keep - acc * s.amount;
    dst[x] = std::isnan(v) ? kQuietNaN : std::min(std::max(v, 0.0f), 255.0f);
  }
}

}  // namespace

void UnsharpRows(const float* HWY_RESTRICT src, float scale, int side, const float* HWY_RESTRICT gauss, int ksize,
                 float amount, int y0, int y1, float* HWY_RESTRICT scratch, float* HWY_RESTRICT dst) {
  if (y0 >= y1) return;
  const DF d;
  const int r = ksize / 2;
  const size_t n = static_cast<size_t>(side);
  float* pad = scratch;                                        // side + ksize - 1
  float* ring = scratch + n + static_cast<size_t>(ksize) - 1;  // ksize rows of side
  const Sharpen s{scale, amount + 1.0f, amount};
  // Output row y reads padded rows y .. y + ksize - 1; padded row py sits in ring
  // slot py mod ksize.
  for (int py = y0; py < y1 + ksize - 1; ++py) {
    const int sy = Reflect(std::abs(py - r), side);
    PadRow(d, src + static_cast<size_t>(sy) * n, scale, side, r, pad);
    BlurAcross(d, pad, gauss, ksize, side, ring + static_cast<size_t>(py % ksize) * n);
    const int y = py - (ksize - 1);
    if (y < y0) continue;
    const size_t row = static_cast<size_t>(y) * n;
    BlurDownAndSharpen(d, ring, y % ksize, gauss, ksize, side, src + row, s, dst + row);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace zo::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

// UnsharpRowsHighwayDispatchTable: the chooser, then the variant of each compiled target.
HWY_EXPORT(UnsharpRows);

size_t unsharpScratchFloats(int side, int ksize) {
  const size_t n = static_cast<size_t>(side), k = static_cast<size_t>(ksize);
  return n + k - 1 + k * n;
}

void unsharpRows(const float* src, float scale, int side, const float* gauss, int ksize, float amount, int y0, int y1,
                 float* scratch, float* dst) {
  HWY_DYNAMIC_DISPATCH(UnsharpRows)(src, scale, side, gauss, ksize, amount, y0, y1, scratch, dst);
}

}  // namespace zo::simd
#endif
