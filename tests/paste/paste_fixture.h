// Inputs of the paste tests, and the Lanczos paste rebuilt from its description:
// box, inverse and fixed-point steps computed here, the rows sampled by the scalar
// row reference.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "support/fixture.h"
#include "zo/zo_paste.hpp"

namespace zo::test {

using Matrix = std::array<float, 6>;

// ZO_PASTE_FAST and ZO_PASTE_KSIZE for a scope (null: unset); a Paste reads them
// when it is built.
struct PasteEnv {
  explicit PasteEnv(const char* fast = nullptr, const char* ksize = nullptr)
      : fastVar("ZO_PASTE_FAST", fast), ksizeVar("ZO_PASTE_KSIZE", ksize) {}
  ScopedEnv fastVar;
  ScopedEnv ksizeVar;
};

inline Matrix identityMatrix() { return {1, 0, 0, 0, 1, 0}; }
// Crop pixel (x, y) to frame: scaled by s, turned by degrees, then moved by (tx, ty).
Matrix similarity(double s, double degrees, double tx, double ty);

std::vector<uint8_t> constantMask(int side, uint8_t level);
// 255 in the middle, a ramp to 0 at the border, and random specks.
std::vector<uint8_t> featherMask(int side, std::mt19937& rng);
// Three planes of side x side values in 0..1.
std::vector<float> randomCrop(int side, std::mt19937& rng);
// Three planes of flat blocks of whole levels over 255: after scaling every sample
// inside a block lies within rounding of a whole number, so any change in the order
// of operations shows in the bytes.
std::vector<float> blockCrop(int side, int block, std::mt19937& rng);
// W x H x 3 random bytes.
std::vector<uint8_t> randomFrame(int W, int H, std::mt19937& rng);

// The Lanczos paste of crop into frame as described, from the Paste's own
// sharpened planes; frame comes back pasted.
std::vector<uint8_t> referenceLanczosPaste(Paste& paste, const float* crop, float scale, const Matrix& M,
                                           std::vector<uint8_t> frame, int W, int H);

}  // namespace zo::test
