// The demuxer of one video member. The library opens the file itself (a regular
// file, checked on the opened descriptor, without a blocking open) and FFmpeg reads
// it through custom I/O over that descriptor; no protocol is whitelisted and every
// nested open is refused, so nothing a container or playlist names can make the
// demuxer open another file or a URL.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

#include "base/zo_file.h"

namespace zo::ff {

// The MP4/MOV family: the only demuxers a video member is read with, so a playlist
// or reference file disguised as a member is never parsed.
inline constexpr const char* kMp4Family = "mov,mp4,m4a,3gp,3g2,mj2";
// Bytes FFmpeg reads through custom I/O per call.
inline constexpr int kIoBufferBytes = 64 * 1024;

// Confines a demuxer that reads through custom I/O (flagged as such here): only the
// demuxers in `formats`, only the decoders in `codecs` while the stream information
// is probed (null: any), and no protocol at all, by an empty protocol whitelist and
// an io_open that refuses every open. False when memory runs out.
bool confineInput(AVFormatContext* format, const std::string& formats, const char* codecs);

class MemberDemuxer {
 public:
  // Opens `path` with the demuxers named in `formats` (FFmpeg's format whitelist).
  // With `within`, path is a member's name below that opened root and the file is
  // opened beneath it (member::open's rule). Throws std::runtime_error "zo_driver: "
  // + shown + " is not a regular file ...", "zo_driver: " + shown + " is not a
  // readable container", or "zo_driver: " + the refusal of a member leading out of
  // `within`.
  MemberDemuxer(const std::string& path, const std::string& shown, const std::string& formats,
                const file::Root* within = nullptr);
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
