// The Lanczos-8 paste row kernel: one frame row of the default paste, on the best
// instruction set present. Every instruction set writes the same bytes.
#ifndef ZO_PASTE_SIMD_HPP
#define ZO_PASTE_SIMD_HPP

#include <cstdint>

#include "zo/zo_export.h"

namespace zo::simd {

// Pastes frame pixels X = x0..x1 of one row (x0 > x1 writes nothing). Pixel X finds
// its crop position sx = rowX + colX[X - x0], sy = rowY + colY[X - x0] in 1/1024 crop
// pixel (rowX and rowY carry the half phase of 16 already), blends with the feather
// mask sampled bilinearly and samples the crop 8 x 8 with the Lanczos phase table.
//   rgba4     side x side pixels, four floats each (R, G, B, unused), 0..255 scale
//   mask      side x side bytes
//   lanczos   32 phases x 8 taps; bilinear: 32 phases x 2 taps
//   colX/colY x1 - x0 + 1 steps each
//   dstRow    the frame row, RGB24: pixel X at bytes 3X .. 3X + 2
// All inputs are borrowed and only read, except dstRow, whose pixels x0..x1 may be
// rewritten.
ZO_API void pasteLanczos8Row(const float* rgba4, int side, const uint8_t* mask, const float* lanczos,
                             const float* bilinear, const int* colX, const int* colY, int rowX, int rowY, int x0,
                             int x1, uint8_t* dstRow);

}  // namespace zo::simd

#endif  // ZO_PASTE_SIMD_HPP
