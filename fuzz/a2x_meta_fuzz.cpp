// Any text a motion directory's a2x_meta.json may hold (at most kMaxMetaBytes: a
// larger file is refused before it is read) reads into integers without reading past
// the text or overflowing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/zo_a2x_members.h"
#include "audio/zo_a2x_meta.h"
#include "fuzz/alloc_peak.h"

// Heap bound: the reader scans the text in place and keeps a key's few digits; the
// harness itself copies nothing.
constexpr size_t kPerByte = 1, kFixed = 64 * zo::fuzz::kKiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > zo::a2x::kMaxMetaBytes) return 0;
  const zo::fuzz::HeapBound bound("a2x meta reader", size, kPerByte, kFixed);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t mix = 0;  // unsigned: the values may be anything an int32 holds
  for (const char* key : {"h", "window", "left", "layers", "silence_prime"}) {
    mix ^= static_cast<uint32_t>(zo::a2x::json_int(text, key, -1));
  }
  mix ^= static_cast<uint32_t>(zo::a2x::json_flag(text, "width", 0));
  volatile uint32_t sink = mix;
  (void)sink;
  return 0;
}
