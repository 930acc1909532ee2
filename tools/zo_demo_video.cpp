// The demo's video: RGB24 frames converted to yuv420p with libswscale and encoded
// as H.264 into an MP4 file, one frame at a time as the stream delivers them, with
// the speech beside them as an AAC track.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <stdexcept>

#include "bundle/zo_ff_handles.h"
#include "tools/zo_demo.h"

namespace zo::demo {
namespace {

// Visually lossless and quick to write; the index in front so players start at once.
constexpr char kCrf[] = "18";
constexpr char kPreset[] = "veryfast";
// The index moves to the front when the trailer is written, so finish() does that extra pass over
// the file.
constexpr char kMuxerFlags[] = "+faststart";
constexpr int kKeyframeSeconds = 2;
constexpr int kSpeechRate = 16000;
constexpr int64_t kAudioBitRate = 64000;  // plenty for one voice channel

}  // namespace

// Both encoders feed one muxer through drain(), which empties an encoder before it returns, so a
// single packet serves them both. The streams are plain pointers because the format context owns
// them.
struct Mp4Writer::Impl {
  std::string path;
  ff::OutputPtr out;
  ff::CodecPtr enc;
  ff::ScalePtr scale;
  ff::FramePtr yuv;
  ff::PacketPtr pkt;
  AVStream* stream = nullptr;
  ff::CodecPtr audioEnc;
  AVStream* audioStream = nullptr;
  int width = 0, height = 0;
  int64_t frames = 0;
  bool finished = false;

  void check(int rc, const char* step) const {
    if (rc >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    throw std::runtime_error("video " + path + ": " + step + " failed (" + text + ")");
  }

  void need(const void* p) const {
    if (!p) throw std::runtime_error("video " + path + ": out of memory");
  }

  // Sends a frame (null: the end) to an encoder and writes every packet it gives back.
  void drain(AVCodecContext* codec, AVStream* to, const AVFrame* frame) {
    // A null frame puts the encoder into draining, after which it gives up the packets it was
    // still holding.
    check(avcodec_send_frame(codec, frame), "sending a frame");
    for (;;) {
      const int rc = avcodec_receive_packet(codec, pkt.get());
      // Neither code is an error here: EAGAIN means the encoder wants another frame first, EOF
      // that draining is complete.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, "encoding");
      // One video frame per tick; without a duration the muxer drops the last frame.
      if (pkt->duration == 0 && codec == enc.get()) pkt->duration = 1;
      // Writing the header may replace the time base asked for, so the stream's current one is
      // read for each packet. If the muxer chose 1/12800, frame 3 at 25 fps would get timestamp
      // 1536.
      av_packet_rescale_ts(pkt.get(), codec->time_base, to->time_base);
      pkt->stream_index = to->index;
      // The muxer takes over the packet's data and leaves the packet blank, ready for the next
      // receive.
      check(av_interleaved_write_frame(out.get(), pkt.get()), "writing a packet");
    }
  }

  // An encoder's context for codec, or the refusal naming what this libavcodec lacks.
  ff::CodecPtr encoderFor(const AVCodec* codec, const char* what) const {
    if (!codec) throw std::runtime_error("video " + path + ": this libavcodec has no " + what + " encoder");
    ff::CodecPtr context(avcodec_alloc_context3(codec));
    need(context.get());
    return context;
  }

  // Has to run before the header is written, since the header describes every track.
  void openAudio() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    audioEnc = encoderFor(codec, "AAC");
    // Planar float with one channel is a single array of floats, so writeAudio can copy the speech
    // in without converting it.
    audioEnc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audioEnc->sample_rate = kSpeechRate;
    audioEnc->bit_rate = kAudioBitRate;
    audioEnc->time_base = AVRational{1, kSpeechRate};
    av_channel_layout_default(&audioEnc->ch_layout, 1);
    // MP4 keeps codec setup data in its header rather than in the packets; the encoder must be
    // told so before it is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) audioEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(audioEnc.get(), codec, nullptr), "opening the AAC encoder");
    audioStream = avformat_new_stream(out.get(), nullptr);
    need(audioStream);
    audioStream->time_base = audioEnc->time_base;
    // Copied after opening, because opening the encoder produces the setup data the track needs.
    check(avcodec_parameters_from_context(audioStream->codecpar, audioEnc.get()), "copying the sound's parameters");
  }

  // The whole sound at once, in the encoder's frames (the last one zero-padded); the
  // muxer interleaves it with the video as that arrives.
  void writeAudio(const std::vector<float>& speech) {
    ff::FramePtr frame(av_frame_alloc());
    need(frame.get());
    // The encoder sets its frame size when opened; 0 means it accepts any size, and then 1024 is
    // used.
    const int size = audioEnc->frame_size > 0 ? audioEnc->frame_size : 1024;
    frame->format = audioEnc->sample_fmt;
    frame->sample_rate = audioEnc->sample_rate;
    frame->nb_samples = size;
    check(av_channel_layout_copy(&frame->ch_layout, &audioEnc->ch_layout), "copying the channel layout");
    check(av_frame_get_buffer(frame.get(), 0), "allocating a sound frame");
    for (size_t at = 0; at < speech.size(); at += static_cast<size_t>(size)) {
      // The encoder may still hold a reference to the previous buffer; this gives the frame a
      // fresh one in that case, so queued sound isn't overwritten.
      check(av_frame_make_writable(frame.get()), "reusing the sound frame");
      float* samples = reinterpret_cast<float*>(frame->data[0]);
      const size_t n = std::min(speech.size() - at, static_cast<size_t>(size));
      std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(at), n, samples);
      std::fill(samples + n, samples + size, 0.0f);
      // The time base is one sample, so the offset is the timestamp. With a frame size of 1024,
      // 2500 samples go out at 0, 1024 and 2048, the last frame holding 452 samples and 572 zeros.
      frame->pts = static_cast<int64_t>(at);
      drain(audioEnc.get(), audioStream, frame.get());
    }
    drain(audioEnc.get(), audioStream, nullptr);
  }

  void openEncoder(int fps) {
    // libx264 is preferred because the options set below are its own; another H.264 encoder is the
    // fallback. Their results go unchecked, so an encoder that lacks them still opens.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    enc = encoderFor(codec, "H.264");
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, fps};
    enc->framerate = AVRational{fps, 1};
    enc->gop_size = kKeyframeSeconds * fps;
    enc->log_level_offset = AV_LOG_INFO - AV_LOG_ERROR;  // the encoder's settings line stays quiet
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(enc->priv_data, "crf", kCrf, 0);
    av_opt_set(enc->priv_data, "preset", kPreset, 0);
    av_opt_set(enc->priv_data, "x264-params", "log=-1", 0);
    check(avcodec_open2(enc.get(), codec, nullptr), "opening the H.264 encoder");
  }
};

// The order matters: both tracks exist before the header, and the header is written before any
// packet. If a step throws, impl_ is already built and releases what was opened so far.
Mp4Writer::Mp4Writer(const std::string& path, int width, int height, int fps, const std::vector<float>& speech)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.path = path;
  d.width = width;
  d.height = height;
  // Chroma is stored at half size both ways. Checking first means a refused size creates no file.
  if (width < 2 || height < 2 || width % 2 || height % 2) {
    throw std::runtime_error("video " + path + ": 4:2:0 video needs an even width and height");
  }
  AVFormatContext* raw = nullptr;
  d.check(avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()), "choosing the MP4 container");
  d.out.reset(raw);
  d.openEncoder(fps);
  d.stream = avformat_new_stream(d.out.get(), nullptr);
  d.need(d.stream);
  d.stream->time_base = d.enc->time_base;
  d.check(avcodec_parameters_from_context(d.stream->codecpar, d.enc.get()), "copying the stream parameters");
  if (!speech.empty()) d.openAudio();
  // The file is created only once the encoders have opened, so a missing encoder leaves nothing on
  // disk.
  d.check(avio_open(&d.out->pb, path.c_str(), AVIO_FLAG_WRITE), "creating the file");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", kMuxerFlags, 0);
  const int written = avformat_write_header(d.out.get(), &options);
  // Freed before the result is checked, since check() may throw and the dictionary has no owner to
  // release it.
  av_dict_free(&options);
  d.check(written, "writing the header");

  // Both sizes are the same, so only the pixel format changes.
  d.scale.reset(sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                               nullptr, nullptr));
  d.yuv.reset(av_frame_alloc());
  d.pkt.reset(av_packet_alloc());
  d.need(d.scale.get());
  d.need(d.yuv.get());
  d.need(d.pkt.get());
  d.yuv->format = AV_PIX_FMT_YUV420P;
  d.yuv->width = width;
  d.yuv->height = height;
  d.check(av_frame_get_buffer(d.yuv.get(), 0), "allocating a frame");
  // Needs the packet allocated above and the header already written.
  if (!speech.empty()) d.writeAudio(speech);
}

// Defined here, where Impl is complete, as unique_ptr requires. It doesn't call finish(), so the
// caller must do that to get the index written.
Mp4Writer::~Mp4Writer() = default;

void Mp4Writer::write(const uint8_t* rgb) {
  Impl& d = *impl_;
  // As with the sound frame, the encoder may still be reading the last picture from this buffer.
  d.check(av_frame_make_writable(d.yuv.get()), "reusing the frame");
  const uint8_t* src[1] = {rgb};
  const int stride[1] = {d.width * 3};
  sws_scale(d.scale.get(), src, stride, 0, d.height, d.yuv->data, d.yuv->linesize);
  // One tick is one frame, so frame n is shown at n / fps seconds, starting from 0.
  d.yuv->pts = d.frames++;
  d.drain(d.enc.get(), d.stream, d.yuv.get());
}

void Mp4Writer::finish() {
  Impl& d = *impl_;
  if (d.finished) return;
  // Set before the work, so a second call does nothing even if the first one threw.
  d.finished = true;
  d.drain(d.enc.get(), d.stream, nullptr);
  d.check(av_write_trailer(d.out.get()), "writing the index");
}

int Mp4Writer::frames() const { return static_cast<int>(impl_->frames); }

}  // namespace zo::demo
