// Small video members written by the ffmpeg tool once per test run, and the
// independent decodes (raw planes from the tool) the sources are checked against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo::test {

struct Clips {
  std::string dir;
  // H.264 yuv420p, 64x48, 12 frames, MP4 (B-frames, a key frame every 5).
  std::string h264;
  std::vector<uint8_t> h264Yuv;  // the tool's decode: 12 x yuv420p planes
  // HEVC yuv444p, 32x32, 6 frames, MOV.
  std::string hevc444;
  std::vector<uint8_t> hevc444Yuv;  // 6 x yuv444p planes
  // HEVC yuv420p, 32x32, 3 frames, MOV: a subsampled prior.
  std::string hevc420;
  // H.264 yuvj420p (full range), 64x48, 3 frames, MP4.
  std::string h264Full;
  // H.264 in MP4 that switches from 64x48 to 32x24 after 4 of its 8 frames.
  std::string sizeChange;
  // Raw nv12 of odd width 63x48, 5 frames, in NUT (not an MP4/MOV member).
  std::string nv12Nut;
  std::vector<uint8_t> nv12Raw;  // 5 x nv12 frames as written
  // The H.264 clip in NUT, which declares no frame count.
  std::string h264Nut;
  // Raw yuv444p 4x4, 1 frame, in NUT, with chosen sample values.
  std::string yuv444Nut;
  std::vector<uint8_t> yuv444Raw;
};

// Built on first use; the test fails when the tool is missing or a command fails.
const Clips& clips();

// Runs the ffmpeg tool with these arguments; true on success.
bool ffmpeg(const std::string& args);

}  // namespace zo::test
