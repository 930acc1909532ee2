// What the library sees on this machine.
#include <onnxruntime_c_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include <cstdio>

#include "tools/zo_demo.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"

namespace zo::demo {
namespace {

// Takes the version apart as libav packs it, major above bit 16, then eight bits each of minor and
// micro, so 0x010203 prints as 1.2.3.
void printLibav(const char* name, unsigned v) {
  std::printf("%-12s %u.%u.%u\n", name, v >> 16, (v >> 8) & 0xff, v & 0xff);
}

}  // namespace

// Only the ONNX Runtime check decides the result; the other lines are for the reader.
bool printPlatform() {
  const OrtApiBase* base = OrtGetApiBase();
  // GetApi gives null when the runtime is older than the API asked for, so this tests support
  // without creating a session.
  const bool served = base->GetApi(26) != nullptr;
  std::printf("onnxruntime  %s, API %u %s\n", base->GetVersionString(), 26u, served ? "served" : "NOT served");
  printLibav("libavformat", avformat_version());
  printLibav("libavcodec", avcodec_version());
  printLibav("libswscale", swscale_version());
  printLibav("libavutil", avutil_version());
  std::printf("highway      best target %s\n", zo::simd::target());
  // Names go in as text, unchecked by the compiler; the column fits the longest, 22 characters.
  for (const char* family : {"f32ToF16", "f16ToF32", "roundF16Mul", "rgb8ToPlanarF16", "retrieveTermPooled",
                             "retrieveTermExact", "retrieveTermExactRange", "conv3x3Range"}) {
    std::printf("kernel       %-22s %s\n", family, zo::simd::kernelTarget(family));
  }
  std::printf("pool         %d threads per calling thread\n", zo::pool::threads());
  return served;
}

}  // namespace zo::demo
