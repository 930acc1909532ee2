// The teeth pass's row kernels, one variant per Highway target and every one equal
// to its readable reference: the exact distance term of one window row, the ReLU
// of the blend head, the upsampling of its logits, its softmax over donors and its
// weighted sum of donors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zo::tessera::pass {

// Below every finite logit a head can produce: the softmax's starting maximum.
inline constexpr float kLogitFloor = -1e30f;

// The exact term of n pixels: with frame bytes frame[3j .. 3j + 2] and donor bytes
// donor[3j .. 3j + 2] (black when donor is null), T(a, b) = |h(h(b / 255) -
// h(a / 255))| (the difference table), diff = ((T(R, r) + T(G, g)) + T(B, b)) / 3,
// *total += h(diff) x mask[j] for every j with mask[j] != 0, in ascending j.
void exactRowTerm(const uint8_t* frame, const uint8_t* donor, const float* mask, size_t n, float* total);

// v[i] stays when above 0, else becomes 0 (NaN included), for i < n.
void reluInPlace(float* v, size_t n);

// Per pixel x < count, over n donors (donor i's logit at logits[i x logitStride + x]):
// m = the largest of kLogitFloor and the logits (a NaN never raises it), e_i =
// expf32(logit_i - m), s = the e_i summed from 0 in donor order, and
// weights[i x weightStride + x] = e_i / s.
void donorSoftmax(const float* logits, size_t logitStride, size_t n, float* weights, size_t weightStride, size_t count);

// out[x] = the sum over donors i < n, from 0 in donor order, of
// weights[i x weightStride + x] x values[i x valueStride + x], for x < count.
void weightedSum(const float* weights, size_t weightStride, const float* values, size_t valueStride, size_t n,
                 float* out, size_t count);

// Row y of a bilinear x2 upsampling with half-pixel centres, from its two source
// rows r0 and r1 of `half` values and its vertical fraction fy: for each of the
// 2 x half outputs x, s = max(0, (x + 0.5) x 0.5 - 0.5), x0 = s truncated,
// x1 = min(x0 + 1, half - 1), f = s - x0, each row lerped as (b - a) x f + a, then
// out[x] = (bottom - top) x fy + top.
void upsampleRow2x(const float* r0, const float* r1, size_t half, float fy, float* out);

namespace ref {

// The readable references every variant is tested against.
void exactRowTerm(const uint8_t* frame, const uint8_t* donor, const float* mask, size_t n, float* total);
void reluInPlace(float* v, size_t n);
void donorSoftmax(const float* logits, size_t logitStride, size_t n, float* weights, size_t weightStride, size_t count);
void weightedSum(const float* weights, size_t weightStride, const float* values, size_t valueStride, size_t n,
                 float* out, size_t count);
void upsampleRow2x(const float* r0, const float* r1, size_t half, float fy, float* out);
// Output x of upsampleRow2x.
float upsampledAt(const float* r0, const float* r1, size_t half, float fy, size_t x);

}  // namespace ref
}  // namespace zo::tessera::pass
