// SHA-256's compression function on the x86 SHA extensions (sha256rnds2,
// sha256msg1, sha256msg2). The state lives in two registers in the order the
// round instruction wants, ABEF and CDGH, across all blocks of a call.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#include "graph/zo_sha256_blocks.h"

#define ZO_SHA_NI __attribute__((target("sha,sse4.1,ssse3")))

namespace zo::sha256 {

namespace {

// CPUID leaf 1 ECX: SSSE3 (bit 9) and SSE4.1 (bit 19) for the shuffles and blends;
// leaf 7 EBX bit 29: the SHA extensions.
bool shaNiSupported() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)) || !(c & (1u << 19))) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;
}

// Four rounds: two per sha256rnds2, the second on the upper two words of wk. Each
// call leaves the new ABEF in its destination and the old one is the new CDGH.
ZO_SHA_NI inline void rounds4(__m128i& abef, __m128i& cdgh, __m128i wk) {
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

ZO_SHA_NI void shaNiBlocks(uint32_t* state, const uint8_t* p, size_t blocks) {
  // Big-endian message words: reverse the bytes of each 32-bit lane.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abefIn = abef, cdghIn = cdgh;
    __m128i w[4];  // the last sixteen schedule words, four per register
    // Unrolled, so that w stays in registers and the first groups' loads need no test.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& wg = w[g & 3];
      if (g < 4) {
        wg = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteSwap);
      } else {
        // W[t..t+3] from W[t-16..t-13] (wg), W[t-12..t-9], W[t-8..t-5] and W[t-4..t-1].
        const __m128i& w12 = w[(g + 1) & 3];
        const __m128i& w8 = w[(g + 2) & 3];
        const __m128i& w4 = w[(g + 3) & 3];
        const __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(wg, w12), _mm_alignr_epi8(w4, w8, 4));
        wg = _mm_sha256msg2_epu32(sum, w4);
      }
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
      rounds4(abef, cdgh, _mm_add_epi32(wg, k));
    }
    abef = _mm_add_epi32(abef, abefIn);
    cdgh = _mm_add_epi32(cdgh, cdghIn);
  }
  // Back to A..D and E..H.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

constexpr BlockPath kPaths[] = {{"sha-ni", shaNiSupported, shaNiBlocks}};

}  // namespace

std::span<const BlockPath> hardwarePaths() { return kPaths; }

}  // namespace zo::sha256
#endif
