// Any byte string either reads into a tree or is refused with a runtime error;
// the reader must never read past the text, overflow the stack or abort.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz/alloc_peak.h"
#include "mouth/zo_json.h"

namespace {

// Walks the whole tree so every node's fields are touched under the sanitizers.
size_t walk(const zo::tessera::json::JVal& v) {
  size_t n = 1 + v.str.size();
  for (const auto& e : v.arr) n += walk(e);
  for (const auto& [k, e] : v.obj) n += k.size() + walk(e);
  return n;
}

}  // namespace

// Heap bound: strings are copied once; the tree holds at most kMaxValues nodes of
// 96 bytes, half as many again while an array grows: 19 MiB at the cap, which
// the fixed part covers. Without the cap, "0," costs 72 bytes per byte of text
// and a text of a MiB passes the bound.
constexpr size_t kPerByte = 8, kFixed = 24 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("JSON reader", size, kPerByte, kFixed);
  try {
    const auto v = zo::tessera::json::parseDocument(std::string_view(reinterpret_cast<const char*>(data), size));
    volatile size_t sink = walk(v);
    (void)sink;
    (void)v.find("unified");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
