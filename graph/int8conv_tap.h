// The inner step of Int8ConvVNNI: one input pixel's quantised channels times one
// tap's weights, added to the 32-bit sums of every output channel. Weights are
// packed per tap as channel pairs, [pairs][M][2] int16, so that a pair of unsigned
// input bytes widened to 16 bits meets its two weights in one widening
// multiply-add; channels past Cg are packed as 0. Every product is formed at 32
// bits (255 x -128 never saturates), so each target gives the scalar form's integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zo {

// acc[m] += sum over c < 2 x pairs of q[c] * w[c][m], for m in [0, M).
void int8TapAccumulate(const uint8_t* q, const int16_t* wTap, int pairs, int M, int32_t* acc);

namespace ref {
void int8TapAccumulate(const uint8_t* q, const int16_t* wTap, int pairs, int M, int32_t* acc);
}  // namespace ref

}  // namespace zo
