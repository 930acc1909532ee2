// SHA-256 (FIPS 180-4): binds a compose structure to the exact member bytes.
#include "graph/zo_sha256.h"

#include <algorithm>
#include <cstring>

#include "graph/zo_sha256_blocks.h"
#include "zo/zo_graph.hpp"

namespace zo {

namespace {

// First 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

Sha256::Sha256() : state_(kInitial) {}

void Sha256::block(const uint8_t* p) { sha256::bestBlocks()(state_.data(), p, 1); }

void Sha256::update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>(bytes_ % 64);
  bytes_ += size;
  if (used) {
    const size_t take = std::min(size, 64 - used);
    std::memcpy(buffer_.data() + used, p, take);
    p += take;
    size -= take;
    used += take;
    if (used < 64) return;
    block(buffer_.data());
  }
  const size_t whole = size / 64;
  if (whole) sha256::bestBlocks()(state_.data(), p, whole);
  p += whole * 64;
  size -= whole * 64;
  if (size) std::memcpy(buffer_.data(), p, size);
}

std::array<uint8_t, 32> Sha256::finish() {
  const uint64_t bits = bytes_ * 8;
  // One 0x80 byte, zeros up to 56 mod 64, then the bit length big-endian.
  uint8_t pad[72] = {0x80};
  const size_t used = static_cast<size_t>(bytes_ % 64);
  const size_t padLen = (used < 56 ? 56 - used : 120 - used);
  for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(pad, padLen + 8);
  std::array<uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  return digest;
}

std::string sha256Hex(const void* data, size_t size) {
  Sha256 h;
  if (size) h.update(data, size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t byte : h.finish()) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

}  // namespace zo
