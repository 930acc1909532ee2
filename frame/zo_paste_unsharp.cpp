// The crop's scaling into the work planes and the unsharp mask: a separable
// Gaussian blur over a reflect-101 padded copy of the plane, then
// (1 + amount) x value - amount x blur, clamped to [0, 255].
#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "zo/zo_paste.hpp"
#include "zo/zo_pool.hpp"

namespace zo {
namespace {

constexpr size_t kGrain = 64;

// The vertical pass keeps one row of accumulators on the stack.
constexpr int kMaxSide = 1024;

// Reflect-101 index into [0, side): each border reflects once, its edge pixel not
// repeated. Needs k < 2 x side - 1.
inline int reflect101(int k, int side) { return k < side ? k : 2 * (side - 1) - k; }

}  // namespace

void Paste::fillPlanes(const float* crop, float scale) {
  const size_t side = static_cast<size_t>(side_);
  const size_t plane = side * side;
  pool::parallelRange(side, kGrain, [&](size_t begin, size_t end) {
    for (size_t c = 0; c < 3; ++c) {
      const float* src = crop + c * plane;
      float* dst = planes_[c].data();
      for (size_t i = begin * side; i < end * side; ++i) dst[i] = src[i] * scale;
    }
  });
}

void Paste::unsharpPlane(float* plane) {
  if (side_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
  const int side = side_;
  const int r = ksize_ / 2;
  const size_t P = static_cast<size_t>(paddedSide_);
  const float* g = gauss_.data();

  // Padding and horizontal blur, one padded row at a time: the blur of a row reads
  // only that row. Columns 0..side - 1 are all the vertical pass reads.
  pool::parallelRange(P, kGrain, [&](size_t begin, size_t end) {
    for (size_t py = begin; py < end; ++py) {
      int sy = std::abs(static_cast<int>(py) - r);
      sy = reflect101(sy, side);
      const float* src = plane + static_cast<size_t>(sy) * static_cast<size_t>(side);
      float* pad = padded_.data() + py * P;
      for (int j = 0; j < r; ++j) pad[j] = src[reflect101(r - j, side)];
      std::copy(src, src + side, pad + r);
      for (int j = r + side; j < paddedSide_; ++j) pad[j] = src[reflect101(j - r, side)];

      float* out = tmp_.data() + py * P;
      std::fill(out, out + side, 0.0f);
      for (int k = 0; k < ksize_; ++k) {
        const float gk = g[k];
        const float* in = pad + k;
        for (int x = 0; x < side; ++x) out[x] = out[x] + gk * in[x];
      }
    }
  });

  // Vertical blur and sharpening, one output row at a time.
  const float keep = amount_ + 1.0f;
  const float amount = amount_;
  pool::parallelRange(static_cast<size_t>(side), kGrain, [&](size_t begin, size_t end) {
    float acc[kMaxSide];
    for (size_t y = begin; y < end; ++y) {
      std::fill(acc, acc + side, 0.0f);
      for (int k = 0; k < ksize_; ++k) {
        const float gk = g[k];
        const float* in = tmp_.data() + (y + static_cast<size_t>(k)) * P;
        for (int x = 0; x < side; ++x) acc[x] = gk * in[x] + acc[x];
      }
      float* row = plane + y * static_cast<size_t>(side);
      for (int x = 0; x < side; ++x) row[x] = std::min(std::max(row[x] * keep - acc[x] * amount, 0.0f), 255.0f);
    }
  });
}

}  // namespace zo
