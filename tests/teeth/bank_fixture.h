// Bank tracks for the decoder's tests: the synthetic bundle's donors, or runs of
// frames that break one rule, encoded with libavcodec into container bytes.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/bundle_teeth.h"
#include "support/bundle_video.h"
#include "support/fixture.h"
#include "support/teeth_bank.h"

namespace zo::test {

inline void fillPlane(AVFrame* f, int plane, int w, int h, const uint8_t* src, int srcStride) {
  for (int y = 0; y < h; ++y)
    std::memcpy(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane], src + static_cast<size_t>(y) * srcStride,
                static_cast<size_t>(w));
}

// Track frames [first, first + count) of the plan's bank, frame i showing donor
// trackOrder[i mod donors]: RGB24 for libx264rgb, else yuv444p for libx264.
inline VideoSegment donorSegment(const TeethPlan& t, bool rgb, int first, int count) {
  const int w = teethBandW(t), h = teethBandH(t);
  const std::vector<int> order = teethTrackOrder(t);
  const auto donor = [order, first](int i) { return order[static_cast<size_t>(first + i) % order.size()]; };
  if (rgb) {
    return {"libx264rgb", AV_PIX_FMT_RGB24, w, h, count, -1, [=](int i, AVFrame* f) {
              const std::vector<uint8_t> px = teethDonorRgb(t, donor(i));
              fillPlane(f, 0, w * 3, h, px.data(), w * 3);
            }};
  }
  return {"libx264", AV_PIX_FMT_YUV444P, w, h, count, -1, [=](int i, AVFrame* f) {
            const Yuv y = teethDonorYuv(t, donor(i));
            fillPlane(f, 0, w, h, y.y.data(), w);
            fillPlane(f, 1, w, h, y.u.data(), w);
            fillPlane(f, 2, w, h, y.v.data(), w);
          }};
}

// `count` mid-grey frames of w x h in the encoder's pixel format (planar YUV).
inline VideoSegment greySegment(const std::string& encoder, AVPixelFormat fmt, int w, int h, int count) {
  return {encoder, fmt, w, h, count, -1, [fmt](int, AVFrame* f) {
            for (int p = 0; p < 3; ++p) {
              const int ph = p == 0 || fmt == AV_PIX_FMT_YUV444P ? f->height : (f->height + 1) / 2;
              std::memset(f->data[p], 128, static_cast<size_t>(f->linesize[p]) * static_cast<size_t>(ph));
            }
          }};
}

// The container bytes of the segments, written through a file.
inline std::vector<uint8_t> trackBytes(const std::vector<VideoSegment>& segments, const std::string& container = "mp4",
                                       const std::string& muxerOptions = "") {
  TempDir tmp;
  const std::string path = tmp.file("track." + container);
  encodeSegments(path, container, segments, 25, muxerOptions);
  return readFile(path);
}

inline std::vector<uint8_t> donorTrack(const TeethPlan& t, bool rgb, int frames, const std::string& muxerOptions = "") {
  return trackBytes({donorSegment(t, rgb, 0, frames)}, "mp4", muxerOptions);
}

inline std::vector<int32_t> order32(const TeethPlan& t) {
  const std::vector<int> o = teethTrackOrder(t);
  return std::vector<int32_t>(o.begin(), o.end());
}

}  // namespace zo::test
