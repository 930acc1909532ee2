// Int8ConvVNNI's row sums on the AArch64 8-bit dot products: SDOT of the dot-product
// extension (4 signed byte products per 32-bit lane) and SMMLA of the 8-bit matrix
// extension (a 2 x 8 by 8 x 2 product per register). Both multiply signed bytes, so
// the input is held as q - 128 (the operator adds 128 x the weight sums back into
// its zero-point correction); every sum is exact. Every accumulator is a named
// variable the compiler keeps in a register at any optimisation level; tiles are
// unrolled by templates over their vector count.
#if defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>

#include <algorithm>

#include "graph/int8conv_kernels.h"

#ifndef HWCAP_ASIMDDP
#define HWCAP_ASIMDDP (1 << 20)  // the kernel's bit in AT_HWCAP
#endif
#ifndef HWCAP2_I8MM
#define HWCAP2_I8MM (1 << 13)  // the kernel's bit in AT_HWCAP2
#endif

// The compiler offers these intrinsics from Armv8.2 on (Clang by feature name).
#if defined(__clang__)
#define ZO_DOTPROD __attribute__((target("dotprod"), always_inline)) inline
#define ZO_I8MM __attribute__((target("i8mm"), always_inline)) inline
#define ZO_DOTPROD_TILE __attribute__((target("dotprod"), noinline))
#define ZO_I8MM_TILE __attribute__((target("i8mm"), noinline))
#else
#define ZO_DOTPROD __attribute__((target("arch=armv8.2-a+dotprod"), always_inline)) inline
#define ZO_I8MM __attribute__((target("arch=armv8.2-a+i8mm"), always_inline)) inline
#define ZO_DOTPROD_TILE __attribute__((target("arch=armv8.2-a+dotprod"), noinline))
#define ZO_I8MM_TILE __attribute__((target("arch=armv8.2-a+i8mm"), noinline))
#endif
#define ZO_NEON_INLINE __attribute__((always_inline)) inline

namespace zo::int8conv {

namespace {

constexpr Layout kSdotLayout = {4, 1, true, 4};
constexpr Layout kSmmlaLayout = {8, 1, true, 4};
constexpr int kPixels = 4;       // per vector of 32-bit lanes
constexpr int kMostVectors = 4;  // per tile

bool sdotSupported() { return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0; }
bool smmlaSupported() { return (getauxval(AT_HWCAP2) & HWCAP2_I8MM) != 0; }

// The first n (1 to 4) lanes of v, lane by lane where fewer than four.
ZO_NEON_INLINE void storeFirst(int32_t* p, int32x4_t v, int n) {
  if (n == 4) return vst1q_s32(p, v);
  if (n >= 2) vst1_s32(p, vget_low_s32(v));
  if (n == 3) vst1q_lane_s32(p + 2, v, 2);
  if (n == 1) vst1q_lane_s32(p, v, 0);
}
ZO_NEON_INLINE void storeFirst(float* p, float32x4_t v, int n) {
  if (n == 4) return vst1q_f32(p, v);
  if (n >= 2) vst1_f32(p, vget_low_f32(v));
  if (n == 3) vst1q_lane_f32(p + 2, v, 2);
  if (n == 1) vst1q_lane_f32(p, v, 0);
}

// Vector v of channel m's sums at column ox (the last with `valid` pixels) to its
// row of acc, or dequantised to its output row.
template <int kVectors>
ZO_NEON_INLINE void writeVector(int32x4_t sums, int v, int m, int ox, int valid, int32_t* acc, size_t accStride,
                                const RowOutput* out) {
  const int n = v + 1 < kVectors ? kPixels : valid;
  const size_t at = static_cast<size_t>(ox + v * kPixels);
  if (!out) return storeFirst(acc + static_cast<size_t>(m) * accStride + at, sums, n);
  if (m >= out->channels) return;
  const float32x4_t sum = vcvtq_f32_s32(vsubq_s32(sums, vdupq_n_s32(out->correction[m])));
  const float32x4_t y = vaddq_f32(vmulq_f32(sum, vdupq_n_f32(out->scale[m])), vdupq_n_f32(out->bias[m]));
  storeFirst(out->y + static_cast<size_t>(m) * out->yStride + at, y, n);
}

// A channel's sums over up to four vectors; those past the tile's count are unused.
struct Channel {
  int32x4_t s0, s1, s2, s3;
};

template <int kVectors>
ZO_NEON_INLINE void writeChannel(const Channel& c, int m, int ox, int valid, int32_t* acc, size_t accStride,
                                 const RowOutput* out) {
  writeVector<kVectors>(c.s0, 0, m, ox, valid, acc, accStride, out);
  if constexpr (kVectors > 1) writeVector<kVectors>(c.s1, 1, m, ox, valid, acc, accStride, out);
  if constexpr (kVectors > 2) writeVector<kVectors>(c.s2, 2, m, ox, valid, acc, accStride, out);
  if constexpr (kVectors > 3) writeVector<kVectors>(c.s3, 3, m, ox, valid, acc, accStride, out);
}

// SDOT: channel kLane of the group's four weight words times each pixel vector.
template <int kLane, int kVectors>
ZO_DOTPROD void sdotAdd(Channel& c, int8x16_t q0, int8x16_t q1, int8x16_t q2, int8x16_t q3, int8x16_t w) {
  c.s0 = vdotq_laneq_s32(c.s0, q0, w, kLane);
  if constexpr (kVectors > 1) c.s1 = vdotq_laneq_s32(c.s1, q1, w, kLane);
  if constexpr (kVectors > 2) c.s2 = vdotq_laneq_s32(c.s2, q2, w, kLane);
  if constexpr (kVectors > 3) c.s3 = vdotq_laneq_s32(c.s3, q3, w, kLane);
}

template <int kVectors, int v>
ZO_NEON_INLINE int8x16_t loadVector(const int8_t* q, int pixelBytes) {
  if constexpr (v < kVectors) {
    return vld1q_s8(q + v * kPixels * pixelBytes);
  } else {
    return vdupq_n_s8(0);
  }
}

// 4 channels x kVectors vectors of 4 pixels from column ox; one 16-byte load holds
// the four channels' weights of a group, each used by lane. The last vector may
// read past its `valid` pixels, within the overrun.
template <int kVectors>
ZO_DOTPROD_TILE void sdotTile(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride,
                              int groups, const int8_t* w, int ox, int valid, int m0, int32_t* acc, size_t accStride,
                              const RowOutput* out) {
  constexpr int T = kSdotLayout.tileChannels, G = kSdotLayout.group;
  const int32x4_t z = vdupq_n_s32(0);
  Channel c0{z, z, z, z}, c1{z, z, z, z}, c2{z, z, z, z}, c3{z, z, z, z};
  for (int i = 0; i < nTaps; ++i) {
    const int8_t* q = static_cast<const int8_t*>(taps[i]) + static_cast<size_t>(ox) * G;
    const int8_t* wg = w + static_cast<size_t>(tapIds[i]) * groups * T * G;
    for (int g = 0; g < groups; ++g, q += groupStride, wg += T * G) {
      const int8x16_t wv = vld1q_s8(wg);
      const int8x16_t q0 = loadVector<kVectors, 0>(q, G), q1 = loadVector<kVectors, 1>(q, G);
      const int8x16_t q2 = loadVector<kVectors, 2>(q, G), q3 = loadVector<kVectors, 3>(q, G);
      sdotAdd<0, kVectors>(c0, q0, q1, q2, q3, wv);
      sdotAdd<1, kVectors>(c1, q0, q1, q2, q3, wv);
      sdotAdd<2, kVectors>(c2, q0, q1, q2, q3, wv);
      sdotAdd<3, kVectors>(c3, q0, q1, q2, q3, wv);
    }
  }
  writeChannel<kVectors>(c0, m0, ox, valid, acc, accStride, out);
  writeChannel<kVectors>(c1, m0 + 1, ox, valid, acc, accStride, out);
  writeChannel<kVectors>(c2, m0 + 2, ox, valid, acc, accStride, out);
  writeChannel<kVectors>(c3, m0 + 3, ox, valid, acc, accStride, out);
}

// SMMLA: a vector of 4 pixels is two pixel pairs; register (pair p, channel pair c)
// holds [pixel 2p x channel 2c, 2p x 2c+1, 2p+1 x 2c, 2p+1 x 2c+1], so the two
// pairs of a vector give each channel its four pixels by one unzip.
struct Quad {
  int32x4_t a0, a1, b0, b1;  // channels 0-1 and 2-3 of the vector's two pairs
};

template <int kVectors, int v>
ZO_I8MM void smmlaAdd(Quad& d, const int8_t* q, int8x16_t w01, int8x16_t w23) {
  if constexpr (v < kVectors) {
    constexpr int G = kSmmlaLayout.group;
    const int8x16_t p0 = vld1q_s8(q + (2 * v) * 2 * G), p1 = vld1q_s8(q + (2 * v + 1) * 2 * G);
    d.a0 = vmmlaq_s32(d.a0, p0, w01);
    d.a1 = vmmlaq_s32(d.a1, p1, w01);
    d.b0 = vmmlaq_s32(d.b0, p0, w23);
    d.b1 = vmmlaq_s32(d.b1, p1, w23);
  }
}

template <int kVectors, int v>
ZO_NEON_INLINE void writeQuad(const Quad& d, int m0, int ox, int valid, int32_t* acc, size_t accStride,
                              const RowOutput* out) {
  if constexpr (v < kVectors) {
    writeVector<kVectors>(vuzp1q_s32(d.a0, d.a1), v, m0, ox, valid, acc, accStride, out);
    writeVector<kVectors>(vuzp2q_s32(d.a0, d.a1), v, m0 + 1, ox, valid, acc, accStride, out);
    writeVector<kVectors>(vuzp1q_s32(d.b0, d.b1), v, m0 + 2, ox, valid, acc, accStride, out);
    writeVector<kVectors>(vuzp2q_s32(d.b0, d.b1), v, m0 + 3, ox, valid, acc, accStride, out);
  }
}

// 4 channels x kVectors vectors of 4 pixels from column ox.
template <int kVectors>
ZO_I8MM_TILE void smmlaTile(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                            const int8_t* w, int ox, int valid, int m0, int32_t* acc, size_t accStride,
                            const RowOutput* out) {
  constexpr int T = kSmmlaLayout.tileChannels, G = kSmmlaLayout.group;
  const int32x4_t z = vdupq_n_s32(0);
  Quad d0{z, z, z, z}, d1{z, z, z, z}, d2{z, z, z, z}, d3{z, z, z, z};
  for (int i = 0; i < nTaps; ++i) {
    const int8_t* q = static_cast<const int8_t*>(taps[i]) + static_cast<size_t>(ox) * G;
    const int8_t* wg = w + static_cast<size_t>(tapIds[i]) * groups * T * G;
    for (int g = 0; g < groups; ++g, q += groupStride, wg += T * G) {
      const int8x16_t w01 = vld1q_s8(wg), w23 = vld1q_s8(wg + 16);
      smmlaAdd<kVectors, 0>(d0, q, w01, w23);
      smmlaAdd<kVectors, 1>(d1, q, w01, w23);
      smmlaAdd<kVectors, 2>(d2, q, w01, w23);
      smmlaAdd<kVectors, 3>(d3, q, w01, w23);
    }
  }
  writeQuad<kVectors, 0>(d0, m0, ox, valid, acc, accStride, out);
  writeQuad<kVectors, 1>(d1, m0, ox, valid, acc, accStride, out);
  writeQuad<kVectors, 2>(d2, m0, ox, valid, acc, accStride, out);
  writeQuad<kVectors, 3>(d3, m0, ox, valid, acc, accStride, out);
}

using TileFn = void (*)(const void* const*, const int32_t*, int, size_t, int, const int8_t*, int, int, int, int32_t*,
                        size_t, const RowOutput*);

// A build's row: spans of up to kMostVectors vectors of kPixels, tiles[vectors - 1]
// for each.
void rowSums(const Layout& layout, const TileFn (&tiles)[kMostVectors], const void* const* taps,
             const int32_t* tapIds, int nTaps, size_t groupStride, int groups, const void* weights, int weightTaps,
             int mTiles, int ow, int32_t* acc, size_t accStride, const RowOutput* out) {
  const int T = layout.tileChannels, G = layout.group;
  const size_t tileWeights = static_cast<size_t>(weightTaps) * groups * T * G;
  const auto* w = static_cast<const int8_t*>(weights);
  const int vectors = (ow + kPixels - 1) / kPixels;
  for (int t = 0; t < mTiles; ++t)
    for (int v = 0; v < vectors;) {
      const int take = spanVectors(vectors - v, kMostVectors), ox = v * kPixels;
      const int valid = std::min(ow - ox - (take - 1) * kPixels, kPixels);
      tiles[take - 1](taps, tapIds, nTaps, groupStride, groups, w + t * tileWeights, ox, valid, t * T, acc, accStride,
                      out);
      v += take;
    }
}

constexpr TileFn kSdotTiles[kMostVectors] = {sdotTile<1>, sdotTile<2>, sdotTile<3>, sdotTile<4>};
constexpr TileFn kSmmlaTiles[kMostVectors] = {smmlaTile<1>, smmlaTile<2>, smmlaTile<3>, smmlaTile<4>};

void sdotRowSums(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                 const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                 const RowOutput* out) {
  rowSums(kSdotLayout, kSdotTiles, taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow, acc,
          accStride, out);
}

void smmlaRowSums(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                  const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
                  const RowOutput* out) {
  rowSums(kSmmlaLayout, kSmmlaTiles, taps, tapIds, nTaps, groupStride, groups, weights, weightTaps, mTiles, ow, acc,
          accStride, out);
}

// The last vector of a row reads whole: up to kPixels - 1 pixels past ow.
int overrun() { return kPixels; }

constexpr DotPath kPaths[] = {
    {"smmla", smmlaSupported, kSmmlaLayout, overrun, smmlaRowSums, nullptr},
    {"sdot", sdotSupported, kSdotLayout, overrun, sdotRowSums, nullptr},
};

}  // namespace

std::span<const DotPath> hardwareDotPaths() { return kPaths; }

}  // namespace zo::int8conv
#endif
