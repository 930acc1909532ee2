// The crop's scaling into the work planes and the unsharp mask: a separable
// Gaussian blur over a reflect-101 padded copy of the plane, then
// (1 + amount) x value - amount x blur, clamped to [0, 255]. Each part of a
// parallel range over the crop rows sharpens its own rows of all three planes
// from the crop itself (and, for the Lanczos kernel, interleaves them), so one
// fork and join serves what the passes need.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "bundle/zo_bundle.h"
#include "frame/zo_paste_unsharp_simd.h"
#include "zo/zo_paste.hpp"
#include "zo/zo_pool.hpp"

namespace zo {
namespace {

constexpr size_t kGrain = 64;

// Sides above the crop a manifest may declare are refused, as they always were:
// callers know the text.
static_assert(kMaxCropSide == 1024, "the refusal names the side");

void checkSide(int side) {
  if (side > kMaxCropSide) throw std::runtime_error("paste: side > 1024");
}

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

float* Paste::unsharpScratchOf(size_t begin) {
  const size_t rows = static_cast<size_t>(side_);
  const size_t chunk = (rows + unsharpParts_ - 1) / unsharpParts_;
  const size_t part = std::min(begin / chunk, unsharpParts_ - 1);
  return unsharpScratch_.data() + part * simd::unsharpScratchFloats(side_, ksize_);
}

void Paste::unsharpPlane(float* plane) {
  checkSide(side_);
  const size_t count = static_cast<size_t>(side_) * static_cast<size_t>(side_);
  std::memcpy(unsharpSource_.data(), plane, count * sizeof(float));
  pool::parallelRange(static_cast<size_t>(side_), kCropRowsPerPart, [&](size_t begin, size_t end) {
    simd::unsharpRows(unsharpSource_.data(), 1.0f, side_, gauss_.data(), ksize_, amount_, static_cast<int>(begin),
                      static_cast<int>(end), unsharpScratchOf(begin), plane);
  });
}

void Paste::sharpenCrop(const float* crop, float scale) {
  checkSide(side_);
  const size_t plane = static_cast<size_t>(side_) * static_cast<size_t>(side_);
  const bool interleave = fastMode_ == PasteMode::lanczos8;
  pool::parallelRange(static_cast<size_t>(side_), kCropRowsPerPart, [&](size_t begin, size_t end) {
    float* scratch = unsharpScratchOf(begin);
    for (size_t c = 0; c < 3; ++c) {
      simd::unsharpRows(crop + c * plane, scale, side_, gauss_.data(), ksize_, amount_, static_cast<int>(begin),
                        static_cast<int>(end), scratch, planes_[c].data());
    }
    if (interleave) interleaveRows(begin, end);
  });
}

void Paste::interleaveRows(size_t begin, size_t end) {
  const size_t side = static_cast<size_t>(side_);
  const float* r = planes_[0].data();
  const float* g = planes_[1].data();
  const float* b = planes_[2].data();
  for (size_t i = begin * side; i < end * side; ++i) {
    float* px = rgba4_.data() + 4 * i;
    px[0] = r[i];
    px[1] = g[i];
    px[2] = b[i];
    px[3] = 0.0f;
  }
}

}  // namespace zo
