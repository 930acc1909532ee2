// Owning handles for the FFmpeg objects the decoders (and the test encoders) hold,
// each freed by the call that also clears FFmpeg's own pointer.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace zo::ff {

struct InputCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFreer {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
// Custom I/O: the buffer FFmpeg holds at the end (it may have replaced the one it
// was given), then the context.
struct IoContextFreer {
  void operator()(AVIOContext* p) const {
    av_freep(&p->buffer);
    avio_context_free(&p);
  }
};
// A muxer's context with the file it writes (the test encoders' and the demo's).
struct OutputCloser {
  void operator()(AVFormatContext* p) const {
    if (p->pb) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};
struct ScaleFreer {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};

// A demuxer opened with avformat_open_input.
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
// Outlives the demuxer reading through it: declare it before the InputPtr.
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFreer>;
using ScalePtr = std::unique_ptr<SwsContext, ScaleFreer>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

}  // namespace zo::ff
