// The arithmetic of the GridSampleFast and WarpDirector operators as plain band
// functions over one batch item of dense row-major float32 tensors: the image is
// [C, H, W] (NCHW without N), the grid [H, W, 2] holding gx then gy in [-1, 1].
#pragma once

#include "zo/zo_export.h"

namespace zo {

// Bilinear grid sampling with border padding and align_corners 0, output rows
// [max(row0, 0), min(row1, H)). Grid values that are NaN, infinite or far outside
// sample the edge.
ZO_API void gridsample_fast_band(const float* x, const float* grid, float* out, int C, int H, int W,
                                 int row0, int row1);
ZO_API void gridsample_fast(const float* x, const float* grid, float* out, int C, int H, int W);

// WarpDirector on a 3-channel source. Pass 1 derives, per source pixel, the
// planes P, Dxx, Dyy, Dxxyy of each channel (12 floats, pixel-major); pass 2 gathers
// them bilinearly and applies the second-difference correction.
ZO_API void warpDirectorPlanesBand(const float* src, float* planes, int W, int H, int row0, int row1);
ZO_API void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H,
                                   int row0, int row1);
// Both passes in one, without the plane scratch; the same bits.
ZO_API void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int row0,
                             int row1);
ZO_API void warpDirector(const float* src, const float* grid, float* out, int W, int H);
// Name of the warp body in use.
ZO_API const char* warpBody();

}  // namespace zo
