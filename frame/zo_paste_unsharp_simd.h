// The paste's unsharp mask as a dispatched kernel over a range of output rows, and
// its scalar reference.
#pragma once

#include <cstddef>

namespace zo::simd {

// Floats of scratch one call of unsharpRows needs: one padded row and a ring of
// ksize blurred rows.
size_t unsharpScratchFloats(int side, int ksize);

// Output rows y0 .. y1 - 1 of the unsharp mask of a side x side plane whose values
// are src[i] x scale, on the best instruction set present. Padded row py (of
// side + ksize - 1) is source row |py - r| and padded column j source column j - r,
// both reflected once at the borders without repeating the edge (r = ksize / 2).
// Across: t = 0, then t = t + gauss[k] x padded[py][x + k] for k in order; down:
// acc = 0, then acc = gauss[k] x t[y + k][x] + acc; then
// dst = min(max(value x (amount + 1) - acc x amount, 0), 255) as std::min and
// std::max read, except that a NaN is stored as the quiet NaN (0x7fc00000) whatever
// its sign and payload were. Products and sums are rounded apart (no fused
// multiply-add), so every instruction set and every split into ranges of rows gives
// the same bits.
// Needs an odd ksize of at least 1 with r < side; scratch holds
// unsharpScratchFloats(side, ksize) floats; src and dst are side x side and must
// not overlap; only rows y0 .. y1 - 1 of dst are written.
void unsharpRows(const float* src, float scale, int side, const float* gauss, int ksize, float amount, int y0, int y1,
                 float* scratch, float* dst);

namespace ref {

// The same rows, pixel by pixel straight from the description.
void unsharpRows(const float* src, float scale, int side, const float* gauss, int ksize, float amount, int y0, int y1,
                 float* dst);

}  // namespace ref
}  // namespace zo::simd
