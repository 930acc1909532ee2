/*
 * Pastes one frame row pixel by pixel, leaving pixels outside the crop or with a zero mask level
 * untouched.
 */
#include "frame/zo_paste_simd.h"

namespace zo::simd::ref {

void pasteLanczos8Row(const float* rgba4, int side, const uint8_t* mask, const float* lanczos, const float* bilinear,
                      const int* colX, const int* colY, int rowX, int rowY, int x0, int x1, uint8_t* dstRow) {
  // x1 is inclusive; colX and colY count from x0, dstRow from column 0.
  for (int64_t X = x0; X <= x1; ++X) {
    PasteSource s;
    if (!pasteSource(rowX, rowY, colX[X - x0], colY[X - x0], side, &s)) continue;
    float alpha;
    if (!pasteAlpha(mask, side, bilinear, s, &alpha)) continue;
    lanczosPixelPerChannel(rgba4, side, lanczos, s, alpha, dstRow + 3 * static_cast<size_t>(X));
  }
}

}  // namespace zo::simd::ref
