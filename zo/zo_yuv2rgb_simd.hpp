// The YUV 4:2:0 row kernel: one row of a decoded 4:2:0 frame to packed RGB24 with
// BT.601 limited-range integer arithmetic, on the best instruction set present.
#ifndef ZO_YUV2RGB_SIMD_HPP
#define ZO_YUV2RGB_SIMD_HPP

#include <cstdint>

#include "zo/zo_export.h"

namespace zo::simd {

// y: width luma bytes. The chroma of pixel x is u[(x >> 1) * chromaStep] and
// v[(x >> 1) * chromaStep] (planar yuv420p: step 1; nv12: the interleaved row as u,
// the row + 1 as v, step 2). Writes 3 * width bytes R, G, B to rgb; width <= 0
// writes nothing. Every instruction set gives the same bytes.
ZO_API void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                             uint8_t* rgb);

}  // namespace zo::simd

#endif  // ZO_YUV2RGB_SIMD_HPP
