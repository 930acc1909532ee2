// Writing the synthetic bundle's videos in process with libavcodec and libavformat.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/bundle_builder.h"

struct AVFrame;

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
// The same with packed RGB24 frames (width x height x 3 bytes) for libx264rgb, whose
// lossless track decodes back to exactly these bytes.
void encodeRgbVideo(const std::string& path, const VideoSpec& plan, int frames,
                    const std::function<std::vector<uint8_t>(int)>& frameAt);

// One run of frames that one encoder writes into a video track.
struct VideoSegment {
  std::string encoder;  // "libx264", "libx264rgb", "libx265"
  int pixFmt = 0;       // the AVPixelFormat the frames are given and coded in
  int width = 0, height = 0;
  int frames = 0;
  int crf = -1;         // below 0: lossless
  // Writes frame i of the segment into an allocated, writable frame.
  std::function<void(int i, AVFrame* frame)> fill;
};

// Writes the segments one after the other as one video stream of `container`
// (fps frames per second, `muxerOptions` such as "movflags=+faststart"). The
// stream parameters are the first segment's, so a later segment of another size
// or pixel format changes them mid-track, its own headers in band.
void encodeSegments(const std::string& path, const std::string& container, const std::vector<VideoSegment>& segments,
                    int fps = 25, const std::string& muxerOptions = "");

}  // namespace zo::test
