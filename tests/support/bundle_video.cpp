#include "support/bundle_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <memory>
#include <stdexcept>

#include "bundle/zo_ff_handles.h"

namespace zo::test {
namespace {

using ff::CodecPtr;
using ff::FramePtr;
using ff::OutputPtr;
using ff::PacketPtr;

std::string averr(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

void check(int rc, const std::string& what, const std::string& path) {
  if (rc < 0) throw std::runtime_error("video " + path + ": " + what + " failed (" + averr(rc) + ")");
}

// libx265's motion search reads parts of its reference pictures it never wrote, so
// now and then (more often the more the process's heap was used before) an inter
// frame it calls lossless decodes a few values off. Frames it predicts from
// themselves alone come back exact: its lossless videos are intra only.
constexpr const char* kX265Lossless = "lossless=1:keyint=1";
// Its thread pool and frame threads now and then stop for good in rate control on a
// loaded machine; one frame thread without a pool encodes the same, unblocked.
constexpr const char* kX265Common = ":pools=none:frame-threads=1:log-level=error";

// Encoder options: lossless, or a constant rate factor; quiet either way.
void setQuality(AVCodecContext* ctx, const std::string& encoder, int crf) {
  const std::string crfText = std::to_string(crf);
  if (encoder == "libx265") {
    const std::string params = (crf < 0 ? std::string(kX265Lossless) : "crf=" + crfText) + kX265Common;
    av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
  } else {
    av_opt_set(ctx->priv_data, crf < 0 ? "qp" : "crf", crf < 0 ? "0" : crfText.c_str(), 0);
    av_opt_set(ctx->priv_data, "x264-params", "log=-1", 0);
  }
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
}

void copyPlane(uint8_t* dst, int stride, const std::vector<uint8_t>& src, int w, int h) {
  for (int y = 0; y < h; ++y) std::memcpy(dst + static_cast<ptrdiff_t>(y) * stride, src.data() + static_cast<size_t>(y) * w, static_cast<size_t>(w));
}

// Sends one frame (null: end of stream) and writes every packet that comes out.
void drain(AVCodecContext* enc, AVFrame* frame, AVFormatContext* out, AVStream* stream, AVPacket* pkt,
           const std::string& path) {
  check(avcodec_send_frame(enc, frame), "sending a frame", path);
  for (;;) {
    const int rc = avcodec_receive_packet(enc, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check(rc, "encoding", path);
    // One frame per tick; without a duration the muxer's edit list drops the last frame.
    if (pkt->duration == 0) pkt->duration = 1;
    av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
    pkt->stream_index = stream->index;
    check(av_interleaved_write_frame(out, pkt), "writing a packet", path);
  }
}

// An open encoder for one segment. With headers in band and no B-frames, the
// packets of several encoders follow each other in one stream.
CodecPtr openEncoder(const VideoSegment& seg, int fps, bool globalHeader, bool inBand, const std::string& path) {
  const AVCodec* codec = avcodec_find_encoder_by_name(seg.encoder.c_str());
  if (!codec) throw std::runtime_error("video " + path + ": this libavcodec has no " + seg.encoder + " encoder");
  CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) throw std::runtime_error("video " + path + ": out of memory");
  enc->width = seg.width;
  enc->height = seg.height;
  enc->pix_fmt = static_cast<AVPixelFormat>(seg.pixFmt);
  enc->time_base = AVRational{1, fps};
  enc->framerate = AVRational{fps, 1};
  enc->gop_size = 12;
  enc->thread_count = 2;
  if (inBand) enc->max_b_frames = 0;
  // The encoder's own notices (its settings line) two levels down: only errors show.
  enc->log_level_offset = AV_LOG_INFO - AV_LOG_ERROR;
  if (globalHeader) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  setQuality(enc.get(), seg.encoder, seg.crf);
  check(avcodec_open2(enc.get(), codec, nullptr), "opening " + seg.encoder, path);
  return enc;
}

}  // namespace

void encodeSegments(const std::string& path, const std::string& container, const std::vector<VideoSegment>& segments,
                    int fps, const std::string& muxerOptions) {
  if (segments.empty()) throw std::runtime_error("video " + path + ": no segments");
  AVFormatContext* rawOut = nullptr;
  check(avformat_alloc_output_context2(&rawOut, nullptr, container.c_str(), path.c_str()), "choosing the container", path);
  OutputPtr out(rawOut);

  // One encoder's headers go into the container; several keep theirs in band.
  const bool inBand = segments.size() > 1;
  const bool globalHeader = !inBand && (out->oformat->flags & AVFMT_GLOBALHEADER);
  std::vector<CodecPtr> encoders;
  for (const VideoSegment& seg : segments) encoders.push_back(openEncoder(seg, fps, globalHeader, inBand, path));

  AVStream* stream = avformat_new_stream(out.get(), nullptr);
  if (!stream) throw std::runtime_error("video " + path + ": out of memory");
  stream->time_base = encoders[0]->time_base;
  check(avcodec_parameters_from_context(stream->codecpar, encoders[0].get()), "copying the stream parameters", path);
  check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "creating the file", path);
  AVDictionary* options = nullptr;
  if (!muxerOptions.empty()) check(av_dict_parse_string(&options, muxerOptions.c_str(), "=", ":", 0), "reading the muxer options", path);
  const int written = avformat_write_header(out.get(), &options);
  av_dict_free(&options);
  check(written, "writing the header", path);

  PacketPtr pkt(av_packet_alloc());
  if (!pkt) throw std::runtime_error("video " + path + ": out of memory");
  int64_t pts = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    const VideoSegment& seg = segments[s];
    AVCodecContext* enc = encoders[s].get();
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::runtime_error("video " + path + ": out of memory");
    frame->format = seg.pixFmt;
    frame->width = seg.width;
    frame->height = seg.height;
    check(av_frame_get_buffer(frame.get(), 0), "allocating a frame", path);
    for (int i = 0; i < seg.frames; ++i) {
      check(av_frame_make_writable(frame.get()), "reusing the frame", path);
      seg.fill(i, frame.get());
      frame->pts = pts++;
      drain(enc, frame.get(), out.get(), stream, pkt.get(), path);
    }
    drain(enc, nullptr, out.get(), stream, pkt.get(), path);
  }
  check(av_write_trailer(out.get()), "writing the trailer", path);
}

void encodeVideo(const std::string& path, const VideoSpec& plan, int frames, const std::function<Yuv(int)>& frameAt) {
  if (!plan.yuv444 && (plan.width % 2 || plan.height % 2)) {
    throw std::runtime_error("video " + path + ": 4:2:0 video needs an even width and height");
  }
  VideoSegment seg{plan.encoder, plan.yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P, plan.width, plan.height, frames,
                   plan.crf, [&](int i, AVFrame* frame) {
                     const Yuv f = frameAt(i);
                     copyPlane(frame->data[0], frame->linesize[0], f.y, f.w, f.h);
                     copyPlane(frame->data[1], frame->linesize[1], f.u, f.cw, f.ch);
                     copyPlane(frame->data[2], frame->linesize[2], f.v, f.cw, f.ch);
                   }};
  encodeSegments(path, plan.format, {seg}, plan.fps);
}

void encodeRgbVideo(const std::string& path, const VideoSpec& plan, int frames,
                    const std::function<std::vector<uint8_t>(int)>& frameAt) {
  VideoSegment seg{plan.encoder, AV_PIX_FMT_RGB24, plan.width, plan.height, frames, plan.crf,
                   [&](int i, AVFrame* frame) {
                     copyPlane(frame->data[0], frame->linesize[0], frameAt(i), plan.width * 3, plan.height);
                   }};
  encodeSegments(path, plan.format, {seg}, plan.fps);
}

}  // namespace zo::test
