/*
 * Converts a whole row through the scalar loop alone.
 */
#include "bundle/zo_yuv2rgb_simd.h"

namespace zo::simd::ref {

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb) {
  // A width of 0 or less writes nothing.
  yuv420PixelsToRgb24(y, u, v, 0, width, chromaStep, rgb);
}

}  // namespace zo::simd::ref
