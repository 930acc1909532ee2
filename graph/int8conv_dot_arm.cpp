// Int8ConvVNNI's row sums on the AArch64 8-bit dot products: SDOT of the dot-product
// extension (4 signed byte products per 32-bit lane) and SMMLA of the 8-bit matrix
// extension (a 2 x 8 by 8 x 2 product per register). Both multiply signed bytes, so
// the input is held as q - 128 (the operator adds 128 x the weight sums back into
// its zero-point correction); every sum is exact.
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

// The compiler offers these intrinsics from Armv8.2 on.
#define ZO_DOTPROD __attribute__((target("arch=armv8.2-a+dotprod")))
#define ZO_I8MM __attribute__((target("arch=armv8.2-a+i8mm")))

namespace zo::int8conv {

namespace {

constexpr Layout kSdotLayout = {4, 1, true, 4};
constexpr Layout kSmmlaLayout = {8, 1, true, 4};

bool sdotSupported() { return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0; }
bool smmlaSupported() { return (getauxval(AT_HWCAP2) & HWCAP2_I8MM) != 0; }

void storeLanes(int32x4_t sums, int valid, int32_t* out) {
  int32_t lanes[4];
  vst1q_s32(lanes, sums);
  std::copy(lanes, lanes + valid, out);
}

// SDOT: 4 channels x kVectors vectors of 4 pixels; one 16-byte load holds the four
// channels' weights of a group, and each is used by lane.
template <int kVectors>
ZO_DOTPROD void sdotTile(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                         const int8_t* w, int ox, int valid, int32_t* acc, size_t accStride) {
  constexpr int T = kSdotLayout.tileChannels, G = kSdotLayout.group, kPixels = 4;
  int32x4_t s0[kVectors], s1[kVectors], s2[kVectors], s3[kVectors];
  for (int v = 0; v < kVectors; ++v) s0[v] = s1[v] = s2[v] = s3[v] = vdupq_n_s32(0);
  for (int i = 0; i < nTaps; ++i) {
    const int8_t* q = static_cast<const int8_t*>(taps[i]) + static_cast<size_t>(ox) * G;
    const int8_t* wg = w + static_cast<size_t>(tapIds[i]) * groups * T * G;
    for (int g = 0; g < groups; ++g, q += groupStride, wg += T * G) {
      const int8x16_t wv = vld1q_s8(wg);
      for (int v = 0; v < kVectors; ++v) {
        const int8x16_t in = vld1q_s8(q + v * kPixels * G);
        s0[v] = vdotq_laneq_s32(s0[v], in, wv, 0);
        s1[v] = vdotq_laneq_s32(s1[v], in, wv, 1);
        s2[v] = vdotq_laneq_s32(s2[v], in, wv, 2);
        s3[v] = vdotq_laneq_s32(s3[v], in, wv, 3);
      }
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    const int n = v + 1 < kVectors ? kPixels : valid;
    int32_t* out = acc + ox + v * kPixels;
    storeLanes(s0[v], n, out);
    storeLanes(s1[v], n, out + accStride);
    storeLanes(s2[v], n, out + 2 * accStride);
    storeLanes(s3[v], n, out + 3 * accStride);
  }
}

void sdotRowSums(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                 const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride) {
  constexpr int T = kSdotLayout.tileChannels, G = kSdotLayout.group, kPixels = 4;
  const size_t tileWeights = static_cast<size_t>(weightTaps) * groups * T * G;
  const auto* w = static_cast<const int8_t*>(weights);
  const auto rows = [=](int t) { return acc + static_cast<size_t>(t) * T * accStride; };
  forEachTile(
      mTiles, ow, 4 * kPixels, kPixels,
      [&](int t, int ox) {
        sdotTile<4>(taps, tapIds, nTaps, groupStride, groups, w + t * tileWeights, ox, kPixels, rows(t), accStride);
      },
      [&](int t, int ox, int valid) {
        sdotTile<1>(taps, tapIds, nTaps, groupStride, groups, w + t * tileWeights, ox, valid, rows(t), accStride);
      });
}

int sdotOverrun() { return 4; }

// SMMLA: kPairs pixel pairs x 2 channel pairs. Register (pair p, channel pair c)
// holds [pixel 2p x channel 2c, 2p x 2c+1, 2p+1 x 2c, 2p+1 x 2c+1].
template <int kPairs>
ZO_I8MM void smmlaTile(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                       const int8_t* w, int ox, int valid, int32_t* acc, size_t accStride) {
  constexpr int T = kSmmlaLayout.tileChannels, G = kSmmlaLayout.group;
  int32x4_t c01[kPairs], c23[kPairs];
  for (int p = 0; p < kPairs; ++p) c01[p] = c23[p] = vdupq_n_s32(0);
  for (int i = 0; i < nTaps; ++i) {
    const int8_t* q = static_cast<const int8_t*>(taps[i]) + static_cast<size_t>(ox) * G;
    const int8_t* wg = w + static_cast<size_t>(tapIds[i]) * groups * T * G;
    for (int g = 0; g < groups; ++g, q += groupStride, wg += T * G) {
      const int8x16_t w01 = vld1q_s8(wg), w23 = vld1q_s8(wg + 16);
      for (int p = 0; p < kPairs; ++p) {
        const int8x16_t in = vld1q_s8(q + p * 2 * G);
        c01[p] = vmmlaq_s32(c01[p], in, w01);
        c23[p] = vmmlaq_s32(c23[p], in, w23);
      }
    }
  }
  int32_t* out = acc + ox;
  if constexpr (kPairs % 2 == 0) {
    // Two pairs give each channel four consecutive pixels.
    for (int p = 0; p < kPairs; p += 2, out += 4) {
      vst1q_s32(out, vuzp1q_s32(c01[p], c01[p + 1]));
      vst1q_s32(out + accStride, vuzp2q_s32(c01[p], c01[p + 1]));
      vst1q_s32(out + 2 * accStride, vuzp1q_s32(c23[p], c23[p + 1]));
      vst1q_s32(out + 3 * accStride, vuzp2q_s32(c23[p], c23[p + 1]));
    }
  } else {
    static_assert(kPairs == 1, "an odd tile is a single pair");
    int32_t a[4], b[4];
    vst1q_s32(a, c01[0]);
    vst1q_s32(b, c23[0]);
    for (int k = 0; k < valid; ++k) {
      out[k] = a[2 * k];
      out[accStride + k] = a[2 * k + 1];
      out[2 * accStride + k] = b[2 * k];
      out[3 * accStride + k] = b[2 * k + 1];
    }
  }
}

void smmlaRowSums(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                  const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride) {
  constexpr int T = kSmmlaLayout.tileChannels, G = kSmmlaLayout.group, kTilePairs = 8;
  const size_t tileWeights = static_cast<size_t>(weightTaps) * groups * T * G;
  const auto* w = static_cast<const int8_t*>(weights);
  const auto rows = [=](int t) { return acc + static_cast<size_t>(t) * T * accStride; };
  forEachTile(
      mTiles, ow, 2 * kTilePairs, 2,
      [&](int t, int ox) {
        smmlaTile<kTilePairs>(taps, tapIds, nTaps, groupStride, groups, w + t * tileWeights, ox, 2 * kTilePairs,
                              rows(t), accStride);
      },
      [&](int t, int ox, int valid) {
        smmlaTile<1>(taps, tapIds, nTaps, groupStride, groups, w + t * tileWeights, ox, valid, rows(t), accStride);
      });
}

int smmlaOverrun() { return 2; }

constexpr DotPath kPaths[] = {
    {"smmla", smmlaSupported, kSmmlaLayout, smmlaOverrun, smmlaRowSums},
    {"sdot", sdotSupported, kSdotLayout, sdotOverrun, sdotRowSums},
};

}  // namespace

std::span<const DotPath> hardwareDotPaths() { return kPaths; }

}  // namespace zo::int8conv
#endif
