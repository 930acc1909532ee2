// SHA-256's compression function on the AArch64 SHA2 instructions (SHA256H,
// SHA256H2, SHA256SU0, SHA256SU1), the state in two registers, ABCD and EFGH.
#if defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>

#include "graph/zo_sha256_blocks.h"

#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1 << 6)  // the kernel's bit in AT_HWCAP
#endif

// The compiler offers the SHA2 intrinsics with the crypto extension; only SHA2
// instructions are used, and the feature flag checked is SHA2 alone.
#define ZO_SHA2 __attribute__((target("+crypto")))

namespace zo::sha256 {

namespace {

bool sha2Supported() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }

ZO_SHA2 void sha2Blocks(uint32_t* state, const uint8_t* p, size_t blocks) {
  uint32x4_t abcd = vld1q_u32(state), efgh = vld1q_u32(state + 4);
  for (; blocks > 0; --blocks, p += 64) {
    const uint32x4_t abcdIn = abcd, efghIn = efgh;
    uint32x4_t w[4];  // the last sixteen schedule words, four per register
    // Unrolled, so that w stays in registers and the first groups' loads need no test.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      uint32x4_t& wg = w[g & 3];
      if (g < 4) {
        // Big-endian message words.
        wg = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * g)));
      } else {
        // W[t..t+3] from W[t-16..t-13] (wg), W[t-12..t-9], W[t-8..t-5] and W[t-4..t-1].
        wg = vsha256su1q_u32(vsha256su0q_u32(wg, w[(g + 1) & 3]), w[(g + 2) & 3], w[(g + 3) & 3]);
      }
      const uint32x4_t wk = vaddq_u32(wg, vld1q_u32(kRound + 4 * g));
      const uint32x4_t abcdOld = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, abcdOld, wk);
    }
    abcd = vaddq_u32(abcd, abcdIn);
    efgh = vaddq_u32(efgh, efghIn);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

constexpr BlockPath kPaths[] = {{"sha2", sha2Supported, sha2Blocks}};

}  // namespace

std::span<const BlockPath> hardwarePaths() { return kPaths; }

}  // namespace zo::sha256
#endif
