// Feeds arbitrary bytes to the head network file reader and, as text, to the head
// configuration reader: every outcome is one of the two head variants, a serve
// configuration, or a std::runtime_error; never a crash, a hang or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "zo/zo_zizidav_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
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
    zo::tessera::ServeConfig::fromHeadMemberJson(std::string(bytes.begin(), bytes.end()));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
