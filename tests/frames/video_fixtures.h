// Small video members written by the ffmpeg tool on first use in a test process, and
// the independent decodes (raw planes from the tool) the sources are checked against.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace zo::test {

// Each member is written the first time it is asked for; a failing tool command
// fails the current test.
class Clips {
 public:
  // H.264 yuv420p, 64x48, 12 frames, MP4 (B-frames, a key frame every 5).
  const std::string& h264() const { return path("h264"); }
  const std::vector<uint8_t>& h264Yuv() const { return raw("h264"); }  // 12 x yuv420p planes
  // HEVC yuv444p, 32x32, 6 frames, MOV.
  const std::string& hevc444() const { return path("hevc444"); }
  const std::vector<uint8_t>& hevc444Yuv() const { return raw("hevc444"); }  // 6 x yuv444p planes
  // HEVC yuv420p, 32x32, 3 frames, MOV: a subsampled prior.
  const std::string& hevc420() const { return path("hevc420"); }
  // H.264 yuvj420p (full range), 64x48, 3 frames, MP4.
  const std::string& h264Full() const { return path("h264Full"); }
  // H.264 in MP4 that switches from 64x48 to 32x24 after 4 of its 8 frames.
  const std::string& sizeChange() const { return path("sizeChange"); }
  // MJPEG (yuv420p) in MP4: 4 frames of 64x48, then 2 of 4096x4096, the size only in
  // each frame's own headers, which MJPEG's parser does not read.
  const std::string& mjpegGrowing() const { return path("mjpegGrowing"); }
  // Raw nv12 of odd width 63x48, 5 frames, in NUT (not an MP4/MOV member).
  const std::string& nv12Nut() const { return path("nv12Nut"); }
  const std::vector<uint8_t>& nv12Raw() const { return raw("nv12Nut"); }  // the frames as written
  // The H.264 clip in NUT, which declares no frame count.
  const std::string& h264Nut() const { return path("h264Nut"); }
  // Raw yuv444p 4x4, 1 frame, in NUT, with chosen sample values.
  const std::string& yuv444Nut() const { return path("yuv444Nut"); }
  const std::vector<uint8_t>& yuv444Raw() const { return raw("yuv444Nut"); }

 private:
  struct Member {
    std::string path;
    std::vector<uint8_t> raw;
  };
  const Member& member(const std::string& name) const;
  const std::string& path(const std::string& name) const { return member(name).path; }
  const std::vector<uint8_t>& raw(const std::string& name) const { return member(name).raw; }

  mutable std::unique_ptr<TempDir> dir_;
  mutable std::map<std::string, Member> members_;
};

const Clips& clips();

// Runs the ffmpeg tool with these arguments; true on success.
bool ffmpeg(const std::string& args);

}  // namespace zo::test
