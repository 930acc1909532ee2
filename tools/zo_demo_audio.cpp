// The speech the demo streams: a 16 kHz mono file decoded with libavformat and
// libavcodec into float samples, and its loudness per video frame.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "bundle/zo_ff_handles.h"
#include "tools/zo_demo.h"

namespace zo::demo {
namespace {

constexpr int kSampleRate = 16000;
constexpr size_t kFrameSamples = 640;  // 16000 / 25 fps

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("speech " + path + ": " + why);
}

void check(int rc, const std::string& path, const char* step) {
  if (rc >= 0) return;
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  refuse(path, std::string(step) + " failed (" + text + ")");
}

// Appends a decoded mono frame's samples, whichever of the common sample formats
// the decoder gives (planar and packed are alike for one channel).
void appendSamples(const AVFrame& frame, const std::string& path, std::vector<float>& out) {
  const uint8_t* data = frame.data[0];
  const auto format = static_cast<AVSampleFormat>(frame.format);
  for (int i = 0; i < frame.nb_samples; ++i) {
    switch (av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_S16: {
        int16_t v;
        std::memcpy(&v, data + 2 * i, sizeof v);
        out.push_back(static_cast<float>(v) / 32768.0f);
        break;
      }
      case AV_SAMPLE_FMT_S32: {
        int32_t v;
        std::memcpy(&v, data + 4 * i, sizeof v);
        out.push_back(static_cast<float>(v / 2147483648.0));
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        float v;
        std::memcpy(&v, data + 4 * i, sizeof v);
        out.push_back(v);
        break;
      }
      default:
        refuse(path, std::string("samples of format ") + av_get_sample_fmt_name(format) +
                         " are not read (16-bit, 32-bit or float PCM are)");
    }
  }
}

void receiveAll(AVCodecContext* dec, AVFrame* frame, const std::string& path, std::vector<float>& out) {
  for (;;) {
    const int rc = avcodec_receive_frame(dec, frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check(rc, path, "decoding");
    appendSamples(*frame, path, out);
    av_frame_unref(frame);
  }
}

}  // namespace

std::vector<float> readSpeech(const std::string& path) {
  AVFormatContext* raw = nullptr;
  check(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), path, "opening");
  ff::InputPtr in(raw);
  check(avformat_find_stream_info(in.get(), nullptr), path, "reading the stream information");
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || !codec) refuse(path, "holds no audio stream that this libavcodec decodes");
  const AVCodecParameters* par = in->streams[index]->codecpar;
  if (par->sample_rate != kSampleRate || par->ch_layout.nb_channels != 1) {
    refuse(path, "is " + std::to_string(par->sample_rate) + " Hz with " + std::to_string(par->ch_layout.nb_channels) +
                     " channels; the library takes 16000 Hz mono (e.g. ffmpeg -i IN -ar 16000 -ac 1 OUT.wav)");
  }
  ff::CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) refuse(path, "out of memory");
  check(avcodec_parameters_to_context(dec.get(), par), path, "setting up the decoder");
  check(avcodec_open2(dec.get(), codec, nullptr), path, "opening the decoder");
  ff::PacketPtr pkt(av_packet_alloc());
  ff::FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) refuse(path, "out of memory");

  std::vector<float> pcm;
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) {
      check(avcodec_send_packet(dec.get(), pkt.get()), path, "decoding");
      receiveAll(dec.get(), frame.get(), path, pcm);
    }
    av_packet_unref(pkt.get());
  }
  check(avcodec_send_packet(dec.get(), nullptr), path, "flushing the decoder");
  receiveAll(dec.get(), frame.get(), path, pcm);
  if (pcm.empty()) refuse(path, "holds no samples");
  return pcm;
}

std::vector<float> frameLoudness(const std::vector<float>& pcm) {
  std::vector<float> rms((pcm.size() + kFrameSamples - 1) / kFrameSamples);
  for (size_t f = 0; f < rms.size(); ++f) {
    double sum = 0.0;
    for (size_t i = f * kFrameSamples; i < std::min(pcm.size(), (f + 1) * kFrameSamples); ++i) sum += pcm[i] * pcm[i];
    rms[f] = static_cast<float>(std::sqrt(sum / kFrameSamples));
  }
  return rms;
}

}  // namespace zo::demo
