// Any text a motion directory's meta.json may hold reads into the engine's numbers,
// or a refusal, without reading past the text; accepted numbers meet the checks and
// their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "audio/zo_motion_meta.h"
#include "fuzz/alloc_peak.h"

// Heap bound: the reader scans the text in place and keeps a few numbers.
constexpr size_t kPerByte = 4, kFixed = 64 * zo::fuzz::kKiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("motion meta reader", size, kPerByte, kFixed);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const zo::motion::MotionMeta m = zo::motion::readMeta(text);
    if (m.nt < 1 || m.n_src != m.nt || m.n_emo < 1) std::abort();
    if (m.nt > zo::motion::kMaxDriverFrames || m.n_emo > zo::motion::kMaxEmotionRows) std::abort();
  } catch (const std::exception&) {
  }
  for (const char* key : {"nt", "n_src", "n_emo", "s_bridge", "delta_pitch"}) {
    try {
      volatile double v = zo::motion::jsonNum(text, key, 0, false);
      (void)v;
    } catch (const std::exception&) {
    }
  }
  return 0;
}
