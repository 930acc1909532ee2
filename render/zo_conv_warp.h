// Where the full-resolution stage samples the warp prior: a grid value g in [-1, 1]
// addresses source position (g + 1) x 256 - 0.5 of a 512-pixel axis (pixel centres
// at half-pixels); positions outside take the nearest border pixel.
#pragma once

#include <algorithm>

namespace zo::conv {

// The first of the two samples along one axis and the weight of the second.
struct Tap {
  int index;  // 0 .. 510, so index + 1 is inside the image
  float weight;
};

inline Tap warpTap(float g) {
  constexpr float kLast = 511.0f;
  const float u = g * 256.0f + 255.5f;
  if (u < 0.0f) return {0, 0.0f};
  // A NaN grid value (from NaN keypoints) must not reach the conversion to int: it
  // samples pixel 0 with a NaN weight, so the warped value is NaN.
  if (!(u == u)) return {0, u};
  const float clamped = u > kLast ? kLast : u;
  const int index = std::min(static_cast<int>(clamped), 510);
  return {index, clamped - static_cast<float>(index)};
}

}  // namespace zo::conv
