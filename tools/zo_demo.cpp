// What the library sees on this machine: the inference runtime and the interface
// version it serves, the video libraries, and the instruction sets it chose.
#include <onnxruntime_c_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include <hwy/targets.h>

#include <cstdio>

namespace {

void printLibav(const char* name, unsigned v) {
  std::printf("%-12s %u.%u.%u\n", name, v >> 16, (v >> 8) & 0xff, v & 0xff);
}

}  // namespace

int main() {
  const OrtApiBase* base = OrtGetApiBase();
  std::printf("onnxruntime  %s, API %u %s\n", base->GetVersionString(), 26u,
              base->GetApi(26) ? "served" : "NOT served");
  printLibav("libavformat", avformat_version());
  printLibav("libavcodec", avcodec_version());
  printLibav("libswscale", swscale_version());
  printLibav("libavutil", avutil_version());
  std::printf("highway      best target %s\n", hwy::TargetName(hwy::SupportedTargets() & -hwy::SupportedTargets()));
  return base->GetApi(26) ? 0 : 1;
}
