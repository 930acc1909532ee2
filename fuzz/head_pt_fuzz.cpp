// Feeds arbitrary bytes to the head network file reader and, as text, to the head
// configuration reader: every outcome is one of the two head variants, a serve
// configuration, or a std::runtime_error; never a crash, a hang or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "zo/zo_zizidav_head.hpp"

// Heap bounds. The network reader: the harness's copy, the archive's entries (48
// bytes for each 46-byte central header), texts copied once and the ten tensors'
// floats (16 KiB: each is gathered to its expected shape, so a view of stride 0
// makes no more than that); the pickle's values are capped (8192, at about 150
// bytes each), which the fixed part covers. Without the cap, EMPTY_TUPLE costs
// 140 bytes per byte and a program of 16 KiB passes the bound. The configuration
// reader: the text copied once, a tree of at most kMaxValues nodes (19 MiB at the
// cap).
constexpr size_t kPtPerByte = 8, kPtFixed = 2 * zo::fuzz::kMiB;
constexpr size_t kJsonPerByte = 8, kJsonFixed = 24 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const zo::fuzz::HeapBound bound("head network reader", size, kPtPerByte, kPtFixed);
    const zo::tessera::HeadWeights w = zo::tessera::loadHeadPt(bytes);
    const bool full = !w.syn0_w.empty();
    if (w.cand0_w.size() != 1008 || w.cand0_b.size() != 16 || w.cand2_w.size() != 2304 || w.cand2_b.size() != 16 ||
        w.cand4_w.size() != 144 || w.cand4_b.size() != 1)
      std::abort();
    if (w.syn0_w.size() != (full ? 432u : 0u) || w.syn0_b.size() != (full ? 16u : 0u) ||
        w.syn2_w.size() != (full ? 144u : 0u) || w.syn2_b.size() != (full ? 1u : 0u))
      std::abort();
    if (w.params() != (full ? 4082 : 3489)) std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    const zo::fuzz::HeapBound bound("head configuration reader", size, kJsonPerByte, kJsonFixed);
    zo::tessera::ServeConfig::fromHeadMemberJson(std::string(bytes.begin(), bytes.end()));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
