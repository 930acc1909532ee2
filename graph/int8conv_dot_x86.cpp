// Int8ConvVNNI's row sums on the x86 8-bit dot product, vpdpbusd: each 32-bit lane
// adds the four products of a pixel's four unsigned input bytes with one channel's
// four signed weights, exactly (no saturation). Builds:
//   avx512-vnni      512-bit registers: 8 channels x 48 pixels per tile, each
//                    channel's weights broadcast once for its three vectors
//   avx512-vnni-ymm  256-bit registers: 4 channels x 24 pixels
//   avx-vnni         the same code in the VEX encoding
// The 16-bit layout's pairs on vpdpwssd, with the four-column and two-row forms, were
// slower than avx512-vnni on every 3 x 3 shape measured (their transforms cost what
// the fewer products save), so no such build is offered.
// Each tile (int8conv_dot_x86_tile.h) is compiled in a target region of its
// instruction set, so the rest of the library stays plain x86-64.
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "graph/int8conv_kernels.h"

#define ZO_DOT_INLINE __attribute__((always_inline)) inline
#define ZO_DOT_NOINLINE __attribute__((noinline))

namespace zo::int8conv {

namespace {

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

int noOverrun() { return 0; }  // the last vector of a row is read masked

// A channel's four weight bytes as one 32-bit value.
ZO_DOT_INLINE int32_t weightWord(const uint8_t* w) {
  int32_t word;
  std::memcpy(&word, w, sizeof word);
  return word;
}

}  // namespace

// The instruction sets' regions: what each defines is all its tile uses.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512vl,avx512vnni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl,avx512vnni")
#endif

namespace zmm {
namespace {
using V = __m512i;
using F = __m512;
using Mask = __mmask16;
constexpr int kLanes = 16, kChannels = 8, kMostVectors = 3;  // 24 sums and 3 inputs of 32 registers
ZO_DOT_INLINE V zero() { return _mm512_setzero_si512(); }
ZO_DOT_INLINE V load(const uint8_t* p) { return _mm512_loadu_si512(p); }
ZO_DOT_INLINE V loadFirst(const uint8_t* p, Mask m) { return _mm512_maskz_loadu_epi32(m, p); }
ZO_DOT_INLINE Mask firstLanes(int n) { return static_cast<Mask>((1u << n) - 1u); }
ZO_DOT_INLINE V broadcast(const uint8_t* w) { return _mm512_set1_epi32(weightWord(w)); }
ZO_DOT_INLINE V setI(int32_t v) { return _mm512_set1_epi32(v); }
ZO_DOT_INLINE F setF(float v) { return _mm512_set1_ps(v); }
ZO_DOT_INLINE void store(int32_t* p, V v) { _mm512_storeu_si512(p, v); }
ZO_DOT_INLINE void storeFirst(int32_t* p, V v, Mask m) { _mm512_mask_storeu_epi32(p, m, v); }
ZO_DOT_INLINE void store(float* p, F v) { _mm512_storeu_ps(p, v); }
ZO_DOT_INLINE void storeFirst(float* p, F v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
ZO_DOT_INLINE void stream(float* p, F v) { _mm512_stream_ps(p, v); }
// The zero-masked conversion: the plain one's intrinsic starts from an undefined
// vector that GCC reports as uninitialised.
ZO_DOT_INLINE F dequantise(V sums, V correction, F scale, F bias) {
  const F f = _mm512_maskz_cvtepi32_ps(static_cast<Mask>(0xFFFF), _mm512_sub_epi32(sums, correction));
  return _mm512_add_ps(_mm512_mul_ps(f, scale), bias);
}
struct Bytes {
  static constexpr int kElementBytes = 1;
  static ZO_DOT_INLINE V dot(V sum, V q, V w) { return _mm512_dpbusd_epi32(sum, q, w); }
};
#include "graph/int8conv_dot_x86_tile.h"
}  // namespace
}  // namespace zmm

// The 256-bit form; the VEX one below is the same code on other instructions.
namespace ymm {
namespace {
#define ZO_DOT_YMM(dotBytes, mostVectors)                                                                        \
  using V = __m256i;                                                                                            \
  using F = __m256;                                                                                             \
  using Mask = __m256i;                                                                                         \
  constexpr int kLanes = 8, kChannels = 4, kMostVectors = mostVectors;                                          \
  ZO_DOT_INLINE V zero() { return _mm256_setzero_si256(); }                                                     \
  ZO_DOT_INLINE V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }    \
  ZO_DOT_INLINE V loadFirst(const uint8_t* p, Mask m) {                                                         \
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), m);                                           \
  }                                                                                                             \
  ZO_DOT_INLINE Mask firstLanes(int n) {                                                                        \
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));                \
  }                                                                                                             \
  ZO_DOT_INLINE V broadcast(const uint8_t* w) { return _mm256_set1_epi32(weightWord(w)); }                     \
  ZO_DOT_INLINE V setI(int32_t v) { return _mm256_set1_epi32(v); }                                              \
  ZO_DOT_INLINE F setF(float v) { return _mm256_set1_ps(v); }                                                   \
  ZO_DOT_INLINE void store(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }          \
  ZO_DOT_INLINE void storeFirst(int32_t* p, V v, Mask m) { _mm256_maskstore_epi32(reinterpret_cast<int*>(p), m, v); } \
  ZO_DOT_INLINE void store(float* p, F v) { _mm256_storeu_ps(p, v); }                                           \
  ZO_DOT_INLINE void storeFirst(float* p, F v, Mask m) { _mm256_maskstore_ps(p, m, v); }                        \
  ZO_DOT_INLINE void stream(float* p, F v) { _mm256_stream_ps(p, v); }                                          \
  ZO_DOT_INLINE F dequantise(V sums, V correction, F scale, F bias) {                                           \
    return _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(sums, correction)), scale), bias);   \
  }                                                                                                             \
  struct Bytes {                                                                                                \
    static constexpr int kElementBytes = 1;                                                                     \
    static ZO_DOT_INLINE V dot(V sum, V q, V w) { return dotBytes(sum, q, w); }                                 \
  };
ZO_DOT_YMM(_mm256_dpbusd_epi32, 3)
#include "graph/int8conv_dot_x86_tile.h"
}  // namespace
}  // namespace ymm

#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,avxvnni"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,avxvnni")
#endif

// 12 sums, 3 inputs and a weight would fill the 16 registers exactly; Clang then
// spills a sum in the loop, so its tiles take 2 vectors.
namespace vex {
namespace {
#if defined(__clang__)
ZO_DOT_YMM(_mm256_dpbusd_avx_epi32, 2)
#else
ZO_DOT_YMM(_mm256_dpbusd_avx_epi32, 3)
#endif
#include "graph/int8conv_dot_x86_tile.h"
}  // namespace
}  // namespace vex

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#undef ZO_DOT_YMM

namespace {

constexpr Layout kBytesLayout = {4, 1, false, zmm::kChannels};
constexpr Layout kBytesYmmLayout = {4, 1, false, ymm::kChannels};

constexpr DotPath kPaths[] = {
    {"avx512-vnni", avx512VnniSupported, kBytesLayout, noOverrun, zmm::rowSums<zmm::Bytes>, nullptr},
    {"avx512-vnni-ymm", avx512VnniSupported, kBytesYmmLayout, noOverrun, ymm::rowSums<ymm::Bytes>, nullptr},
    {"avx-vnni", avxVnniSupported, kBytesYmmLayout, noOverrun, vex::rowSums<vex::Bytes>, nullptr},
};

}  // namespace

std::span<const DotPath> hardwareDotPaths() { return kPaths; }

}  // namespace zo::int8conv
#endif
