// Where the full-resolution stage samples the warp prior: a grid value g in [-1, 1]
// addresses source position (g + 1) x n / 2 - 0.5 of an n-pixel axis (pixel centres
// at half-pixels; n = 512 gives g x 256 + 255.5); positions outside take the nearest
// border pixel.
#pragma once

#include <algorithm>

namespace zo::conv {

// The first of the two samples along one axis and the weight of the second.
struct Tap {
  int index;  // 0 .. n - 2, so index + 1 is inside the image
  float weight;
};

inline Tap warpTap(float g, int n) {
  const float halfSide = static_cast<float>(n / 2);
  const float last = static_cast<float>(n - 1);
  const float u = g * halfSide + (halfSide - 0.5f);
  if (u < 0.0f) return {0, 0.0f};
  // A NaN grid value (from NaN keypoints) must not reach the conversion to int: it
  // samples pixel 0 with a NaN weight, so the warped value is NaN.
  if (!(u == u)) return {0, u};
  const float clamped = u > last ? last : u;
  const int index = std::min(static_cast<int>(clamped), n - 2);
  return {index, clamped - static_cast<float>(index)};
}

}  // namespace zo::conv
