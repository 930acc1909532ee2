// The demuxer of one video member. The library opens the file itself (a regular
// file, checked on the opened descriptor, without a blocking open) and FFmpeg reads
// it through custom I/O over that descriptor; no protocol is whitelisted, so nothing
// a container or playlist names can make the demuxer open another file or a URL.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

#include "base/zo_file.h"

namespace zo::ff {

class MemberDemuxer {
 public:
  // Opens `path` with the demuxers named in `formats` (FFmpeg's format whitelist).
  // Throws std::runtime_error "zo_driver: " + shown + " is not a regular file ..."
  // or "zo_driver: " + shown + " is not a readable container".
  MemberDemuxer(const std::string& path, const std::string& shown, const std::string& formats);
  ~MemberDemuxer();
  MemberDemuxer(const MemberDemuxer&) = delete;
  MemberDemuxer& operator=(const MemberDemuxer&) = delete;

  AVFormatContext* get() const { return format_; }

 private:
  static int readPacket(void* opaque, uint8_t* buf, int size);
  static int64_t seekTo(void* opaque, int64_t offset, int whence);
  void release();

  file::Fd fd_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

}  // namespace zo::ff
