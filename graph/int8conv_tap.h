// The inner step of Int8ConvVNNI: quantised input pixels times one tap's weights,
// added to the 32-bit sums of every output channel. Each pixel's channels are held
// widened to 16 bits, so a channel pair is one 32-bit load; weights are packed per
// tap as channel pairs, [pairs][M][2] int16, so that the pair meets its two weights
// in one widening multiply-add; channels past Cg are packed as 0. Every product is
// formed at 32 bits (255 x -128 never saturates), so each target gives the scalar
// form's integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zo {

// For k < pixels: acc[k * M + m] += sum over c < 2 x pairs of q[k * qStride + c] * w[c][m].
// Groups of kTapPixels pixels share every weight load.
inline constexpr int kTapPixels = 4;
void int8TapAccumulate(const uint16_t* q, size_t qStride, int pixels, const int16_t* wTap, int pairs, int M,
                       int32_t* acc);

namespace ref {
void int8TapAccumulate(const uint16_t* q, size_t qStride, int pixels, const int16_t* wTap, int pairs, int M,
                       int32_t* acc);
}  // namespace ref

}  // namespace zo
