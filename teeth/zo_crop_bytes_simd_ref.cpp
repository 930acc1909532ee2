/*
 * Converts three float planes to interleaved RGB bytes pixel by pixel; the vector kernel finishes
 * its leftover pixels here.
 */
#include "teeth/zo_crop_bytes_simd.h"
#include "teeth/zo_pass_internal.h"

namespace zo::tessera::pass::ref {

void planarUnitToRgb8(const float* r, const float* g, const float* b, size_t n, uint8_t* rgb) {
  for (size_t i = 0; i < n; ++i) {
    rgb[3 * i] = unitToByte(r[i]);
    rgb[3 * i + 1] = unitToByte(g[i]);
    rgb[3 * i + 2] = unitToByte(b[i]);
  }
}

}  // namespace zo::tessera::pass::ref
