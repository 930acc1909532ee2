// Feeds arbitrary text to the manifest key scanner and the manifest checks: every
// outcome is a value or a std::runtime_error, never a crash, an out-of-range index
// or a number converted beyond its type's range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bundle/zo_bundle.h"
#include "fuzz/alloc_peak.h"

namespace {

constexpr const char* kKeys[] = {"format", "agent", "NT",      "frame_count", "H",     "W",
                                 "crop",   "amount", "M_src_w", "P_hevc",      "ksize", ""};

void checkHits(const std::string& text, const char* key) {
  for (const zo::manifest_key::KeyHit& h : zo::manifest_key::keyHits(text, key)) {
    if (h.pos > text.size()) std::abort();
    if (h.scalar && (h.pos >= text.size() || text[h.pos] == '[' || text[h.pos] == '{')) std::abort();
  }
  try {
    const size_t pos = zo::manifest_key::scalarValuePos(text, key);
    if (pos != std::string::npos && pos >= text.size()) std::abort();
    zo::manifest_key::quotedValue(text, key);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

// Heap bound: the harness's copy, the key hits (one small record per key in the
// text) and the values copied out.
constexpr size_t kPerByte = 8, kFixed = 1 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("manifest reader", size, kPerByte, kFixed);
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* key : kKeys) checkHits(text, key);
  try {
    const zo::Manifest m = zo::parseManifest(text, "/fuzz");
    if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1 || m.M_src_w < 1 || m.M_src_h < 1) std::abort();
    // An amount the paste can sharpen with in single precision, or a refusal.
    if (!(std::fabs(m.amount) <= 16777216.0f)) std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    zo::manifestMemberName(text, "P_hevc", "P_hevc.mov");
  } catch (const std::runtime_error&) {
  }
  zo::canonicalMember(text);
  return 0;
}
