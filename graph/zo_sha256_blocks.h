// SHA-256's compression function in its several builds: the portable one, the one
// with a vectorised message schedule, and those on the processor's hash instructions,
// chosen once by the processor's feature flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zo::sha256 {

// Compresses `blocks` consecutive 64-byte blocks at p into the eight state words.
using BlocksFn = void (*)(uint32_t* state, const uint8_t* p, size_t blocks);

struct BlockPath {
  const char* name;
  bool (*supported)();  // the processor and the system offer the instructions
  BlocksFn blocks;
};

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
alignas(16) inline constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The message's 32-bit words are big-endian.
inline uint32_t bigEndianWord(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A block's last words added to the state it began from.
inline void addToState(uint32_t* state, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                       uint32_t g, uint32_t h) {
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// The readable reference: schedule and rounds of one block after the other.
void portableBlocks(uint32_t* state, const uint8_t* p, size_t blocks);

// Schedules of several blocks at once in vector lanes, rounds in scalar code; on the
// best vector instruction set of the processor (Highway's choice, which tests and
// benchmarks pin to each target in turn).
void scheduledBlocks(uint32_t* state, const uint8_t* p, size_t blocks);

// The builds for this processor architecture, the portable one first and the
// vectorised schedule second; each entry says whether this processor can run it.
std::span<const BlockPath> blockPaths();

// The best supported build, chosen on the first call: chooseBlocks(hardwarePaths()).
BlocksFn bestBlocks();

// The first of the hash-instruction builds the processor supports, else the
// vectorised schedule.
BlocksFn chooseBlocks(std::span<const BlockPath> hardware);

// Every Sha256 uses fn (or, with nullptr, the best build again) from now on.
void useBlocksForTest(BlocksFn fn);

// Per-architecture entries (empty where the architecture has no such build).
std::span<const BlockPath> hardwarePaths();

}  // namespace zo::sha256
