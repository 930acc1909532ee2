// The readable scalar forms of Int8ConvVNNI's kernels; the vector builds give the
// same integers and bits and use these for their tails.
#include <cmath>
#include <cstring>

#include "graph/int8conv_kernels.h"

namespace zo::int8conv::ref {

namespace {

int32_t inputAt(const Layout& layout, const void* base, size_t index) {
  if (layout.elementBytes == 2) return static_cast<const uint16_t*>(base)[index];
  const uint8_t byte = static_cast<const uint8_t*>(base)[index];
  return layout.signedInput ? static_cast<int8_t>(byte) : byte;
}

int32_t weightAt(const Layout& layout, const void* base, size_t index) {
  if (layout.elementBytes == 2) return static_cast<const int16_t*>(base)[index];
  return static_cast<const int8_t*>(base)[index];
}

void storeElement(const Layout& layout, void* out, size_t index, uint32_t value) {
  if (layout.elementBytes == 2) {
    static_cast<uint16_t*>(out)[index] = static_cast<uint16_t>(value);
  } else {
    static_cast<uint8_t*>(out)[index] = static_cast<uint8_t>(value ^ (layout.signedInput ? 0x80u : 0u));
  }
}

}  // namespace

void rowSums(const Layout& layout, const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride,
             int groups, const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride) {
  const int G = layout.group, T = layout.tileChannels;
  for (int tile = 0; tile < mTiles; ++tile)
    for (int c = 0; c < T; ++c)
      for (int ox = 0; ox < ow; ++ox) {
        int32_t sum = 0;
        for (int i = 0; i < nTaps; ++i)
          for (int g = 0; g < groups; ++g)
            for (int e = 0; e < G; ++e) {
              const size_t in = g * groupStride + static_cast<size_t>(ox) * G + e;
              const size_t w = ((static_cast<size_t>(tile) * weightTaps + tapIds[i]) * groups + g) * T * G + c * G + e;
              sum += inputAt(layout, taps[i], in) * weightAt(layout, weights, w);
            }
        acc[static_cast<size_t>(tile * T + c) * accStride + ox] = sum;
      }
}

void rangeScan(const float* x, size_t count, float* lo, float* hi) {
  for (size_t i = 0; i < count; ++i) {
    if (x[i] < *lo) *lo = x[i];
    if (x[i] > *hi) *hi = x[i];
  }
}

uint8_t quantise(float x, float scale, int32_t zp) {
  const float v = static_cast<float>(zp) + std::rint(x / scale);
  if (!(v >= 0.0f)) return 0;  // also NaN
  return static_cast<uint8_t>(v <= 255.0f ? v : 255.0f);
}

void quantiseRun(const float* row, size_t plane, int channels, int width, int64_t first, int step, int begin,
                 int end, float scale, int32_t zp, const Layout& layout, void* out) {
  const int G = layout.group;
  for (int k = begin; k < end; ++k) {
    const int64_t column = first + static_cast<int64_t>(k) * step;
    const bool inside = column >= 0 && column < width;
    for (int e = 0; e < G; ++e) {
      const uint32_t q = inside && e < channels ? quantise(row[e * plane + column], scale, zp) : zp;
      storeElement(layout, out, static_cast<size_t>(k) * G + e, q);
    }
  }
}

void dequantiseRow(const int32_t* acc, int count, int32_t correction, float scale, float bias, float* y) {
  for (int i = 0; i < count; ++i) y[i] = static_cast<float>(acc[i] - correction) * scale + bias;
}

}  // namespace zo::int8conv::ref
