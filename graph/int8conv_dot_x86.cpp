// Int8ConvVNNI's row sums on the x86 8-bit dot product, vpdpbusd: each 32-bit lane
// adds the four products of a pixel's four unsigned input bytes with one channel's
// four signed weights, exactly (no saturation). The tile is 4 output channels x 3
// vectors of 8 pixels; the same code runs with the VEX encoding (AVX-VNNI) or the
// EVEX one (AVX-512 VNNI on 256-bit registers), emitted directly so that the rest
// of the kernel stays plain AVX2.
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "graph/int8conv_kernels.h"

#define ZO_AVX2 __attribute__((target("avx2")))

namespace zo::int8conv {

namespace {

constexpr Layout kVnniLayout = {4, 1, false, 4};
constexpr int kPixels = 8;  // per 256-bit vector of 32-bit lanes

struct Cpuid {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

Cpuid cpuid(unsigned leaf, unsigned sub) {
  Cpuid r;
  if (!__get_cpuid_count(leaf, sub, &r.a, &r.b, &r.c, &r.d)) return Cpuid{};
  return r;
}

// The system saves the register state in `mask` of XCR0 (AVX: bits 1 and 2;
// AVX-512 adds 5, 6 and 7).
bool systemSaves(uint64_t mask) {
  if (!(cpuid(1, 0).c & (1u << 27))) return false;  // OSXSAVE
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const uint64_t xcr0 = (uint64_t{hi} << 32) | lo;
  return (xcr0 & mask) == mask;
}

bool hasAvx2() { return (cpuid(7, 0).b & (1u << 5)) != 0; }

// CPUID leaf 7 subleaf 1 EAX bit 4.
bool avxVnniSupported() { return hasAvx2() && (cpuid(7, 1).a & (1u << 4)) && systemSaves(0x6); }

// Leaf 7 ECX bit 11 (AVX512_VNNI), EBX bits 16 (AVX512F) and 31 (AVX512VL).
bool avx512VnniSupported() {
  const Cpuid leaf7 = cpuid(7, 0);
  return hasAvx2() && (leaf7.c & (1u << 11)) && (leaf7.b & (1u << 16)) && (leaf7.b & (1u << 31)) &&
         systemSaves(0xE6);
}

template <bool kEvex>
ZO_AVX2 inline __m256i dot(__m256i acc, __m256i q, __m256i w) {
  if constexpr (kEvex) {
    __asm__("%{evex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(q), "x"(w));
  } else {
    __asm__("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(q), "x"(w));
  }
  return acc;
}

ZO_AVX2 inline __m256i weightQuad(const int8_t* w) {
  int32_t quad;
  std::memcpy(&quad, w, sizeof quad);
  return _mm256_set1_epi32(quad);
}

ZO_AVX2 inline void store(__m256i sums, int valid, int32_t* out) {
  if (valid == kPixels) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sums);
    return;
  }
  alignas(32) int32_t lanes[kPixels];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  std::memcpy(out, lanes, static_cast<size_t>(valid) * sizeof(int32_t));
}

// Four channels x `kVectors` vectors of pixels from column ox, of which `valid`
// pixels of the last vector are stored.
template <bool kEvex, int kVectors>
ZO_AVX2 void tile(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                  const int8_t* w, int ox, int valid, int32_t* acc, size_t accStride) {
  constexpr int T = kVnniLayout.tileChannels, G = kVnniLayout.group;
  __m256i sum[T][kVectors];
  for (auto& channel : sum)
    for (auto& v : channel) v = _mm256_setzero_si256();
  for (int i = 0; i < nTaps; ++i) {
    const uint8_t* q = static_cast<const uint8_t*>(taps[i]) + static_cast<size_t>(ox) * G;
    const int8_t* wg = w + static_cast<size_t>(tapIds[i]) * groups * T * G;
    for (int g = 0; g < groups; ++g, q += groupStride, wg += T * G) {
      __m256i in[kVectors];
      for (int v = 0; v < kVectors; ++v)
        in[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + v * kPixels * G));
      for (int c = 0; c < T; ++c) {
        const __m256i wc = weightQuad(wg + c * G);
        for (int v = 0; v < kVectors; ++v) sum[c][v] = dot<kEvex>(sum[c][v], in[v], wc);
      }
    }
  }
  for (int c = 0; c < T; ++c)
    for (int v = 0; v < kVectors; ++v)
      store(sum[c][v], v + 1 < kVectors ? kPixels : valid, acc + c * accStride + ox + v * kPixels);
}

template <bool kEvex>
void rowSums(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
                     const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride) {
  constexpr int T = kVnniLayout.tileChannels, G = kVnniLayout.group;
  const size_t tileWeights = static_cast<size_t>(weightTaps) * groups * T * G;
  const auto* w = static_cast<const int8_t*>(weights);
  const auto rows = [=](int t) { return acc + static_cast<size_t>(t) * T * accStride; };
  forEachTile(
      mTiles, ow, 3 * kPixels, kPixels,
      [&](int t, int ox) {
        tile<kEvex, 3>(taps, tapIds, nTaps, groupStride, groups, w + t * tileWeights, ox, kPixels, rows(t), accStride);
      },
      [&](int t, int ox, int valid) {
        tile<kEvex, 1>(taps, tapIds, nTaps, groupStride, groups, w + t * tileWeights, ox, valid, rows(t), accStride);
      });
}

int overrun() { return kPixels; }

constexpr DotPath kPaths[] = {
    {"avx512-vnni", avx512VnniSupported, kVnniLayout, overrun, rowSums<true>},
    {"avx-vnni", avxVnniSupported, kVnniLayout, overrun, rowSums<false>},
};

}  // namespace

std::span<const DotPath> hardwareDotPaths() { return kPaths; }

}  // namespace zo::int8conv
#endif
