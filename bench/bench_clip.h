// A 1080p H.264 driver clip written once per benchmark process by the ffmpeg tool
// into a scratch directory that is removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zo::bench {

struct Clip1080p {
  static constexpr int kW = 1920, kH = 1080, kFrames = 50;
  std::string dir, path;
  bool ok = false;
  Clip1080p() {
    char templ[] = "/tmp/zo_bench_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    path = dir + "/driver_1080p.mp4";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
        std::to_string(kFrames) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + path + "'";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Clip1080p() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace zo::bench
