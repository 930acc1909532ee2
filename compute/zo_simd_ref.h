// Plain scalar references of the SIMD kernel families, written as the definitions
// read: the tests hold every dispatched variant to them bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zo::simd::ref {

void f32ToF16(const float* src, uint16_t* dst, size_t n);
void f16ToF32(const uint16_t* src, float* dst, size_t n);
void roundF16Mul(const float* a, const float* b, float* out, size_t n);
float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n);
void retrieveTermPooledBatch(const uint16_t* index, size_t stride, size_t count, const uint16_t* b, const uint16_t* w,
                             size_t n, size_t begin, size_t end, float* out);
float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin, size_t end);
float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n);
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t count);
void conv3x3Range(const float* in, int N, int C, int H, int W, const float* weight, const float* bias, int Cout,
                  float* out, int begin, int end);

// The retrieval distance of position i: h(((d0 + d1) + d2) / 3), d_c = |h(a_c - b_c)|.
float retrievalDistance(const uint16_t* a, const uint16_t* b, size_t n, size_t i);

}  // namespace zo::simd::ref
