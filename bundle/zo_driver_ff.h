// Frame sources over FFmpeg: the driver video (4:2:0 to packed RGB24) and the
// streamed warp prior (yuv444p to three binary16 planes R, G, B in [0, 1]).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/zo_file.h"
#include "bundle/zo_ff_member.h"
#include "zo/zo_driver.hpp"

namespace zo {

// binary32 to binary16, round to nearest, ties to even; too large values, infinities
// and NaN all become a signed infinity.
uint16_t f32ToF16(float x);

namespace driver {

// How a member is opened. The defaults are the library's; tests widen them.
struct FfOpenOptions {
  // Demuxers a member may be read with (FFmpeg's format whitelist): the MP4/MOV
  // family only, so a disguised playlist or reference file cannot open other files.
  std::string formats = ff::kMp4Family;
  // Tried first for H.264 driver video unless ZO_DRIVER_HWDEC is "0".
  std::string hardwareDecoder = "h264_cuvid";
  // The bundle a member belongs to, opened once: the source holds it and opens the
  // member beneath it at every (re)open, whatever the bundle's name leads to by
  // then. Null for a file named directly rather than as a member.
  file::SharedRoot within;
};

// path: the member's name below options.within, or with no within the file's path.
std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H);
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop);

std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H, const FfOpenOptions& options);
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop, const FfOpenOptions& options);

}  // namespace driver
}  // namespace zo
