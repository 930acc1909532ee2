// The crop-to-bytes row kernel of the stream borrow: three planes of floats on the
// 0..1 scale to interleaved RGB bytes by the pass's byte rule (unitToByte).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zo::tessera::pass {

// Pixel i of planes r, g, b to rgb[3i], rgb[3i + 1], rgb[3i + 2], for i in [0, n);
// one variant per Highway target, every one equal to the reference.
void planarUnitToRgb8(const float* r, const float* g, const float* b, size_t n, uint8_t* rgb);

namespace ref {

// The readable reference every variant is tested against.
void planarUnitToRgb8(const float* r, const float* g, const float* b, size_t n, uint8_t* rgb);

}  // namespace ref
}  // namespace zo::tessera::pass
