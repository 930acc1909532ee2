// Writing the synthetic bundle's videos in process with libavcodec and libavformat.
#pragma once

#include <functional>
#include <string>

#include "support/bundle_builder.h"

namespace zo::test {

struct VideoSpec {
  std::string encoder;   // "libx264" or "libx265"
  std::string format;    // container: "mp4" or "mov"
  int width = 0, height = 0;
  bool yuv444 = false;   // yuv444p, else yuv420p
  int crf = -1;          // below 0: lossless
  int fps = 25;
};

// Encodes `frames` frames given by frameAt(i) into path. Throws std::runtime_error
// naming the step that failed.
void encodeVideo(const std::string& path, const VideoSpec& plan, int frames, const std::function<Yuv(int)>& frameAt);

}  // namespace zo::test
