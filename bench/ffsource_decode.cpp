// FfSource decoding and converting a 1080p H.264 clip against a bare libavcodec
// decode of the same clip with the same 4 frame threads, timed side by side in each
// iteration by the wall clock (a whole pass over the clip, then a rewind, on both
// sides). Counter
// "x_bare": FfSource time / bare decode time, the cost of delivering RGB24.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

#include "bench/bench_clip.h"
#include "bench/bench_timing.h"
#include "bundle/zo_driver_ff.h"

namespace {

using Clip = zo::bench::Clip1080p;
constexpr int kW = Clip::kW, kH = Clip::kH, kFrames = Clip::kFrames;
constexpr int kDecodeThreads = 4;  // FfSource's frame threads, the yardstick's too

// Demux and decode only, no conversion: the yardstick.
class BareDecoder {
 public:
  explicit BareDecoder(const std::string& path) {
    if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(fmt_, nullptr) < 0) return;
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return;
    const AVCodec* codec = avcodec_find_decoder(fmt_->streams[stream_]->codecpar->codec_id);
    dec_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec_, fmt_->streams[stream_]->codecpar);
    dec_->thread_count = kDecodeThreads;
    dec_->thread_type = FF_THREAD_FRAME;
    if (avcodec_open2(dec_, codec, nullptr) < 0) return;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~BareDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
  }
  bool ok() const { return frame_ != nullptr; }
  int pass() {
    int frames = 0;
    bool draining = false;
    for (;;) {
      const int rc = avcodec_receive_frame(dec_, frame_);
      if (rc == 0) {
        ++frames;
        av_frame_unref(frame_);
        continue;
      }
      if (rc != AVERROR(EAGAIN) || draining) break;
      if (av_read_frame(fmt_, pkt_) < 0) {
        draining = true;
        avcodec_send_packet(dec_, nullptr);
        continue;
      }
      if (pkt_->stream_index == stream_) avcodec_send_packet(dec_, pkt_);
      av_packet_unref(pkt_);
    }
    av_seek_frame(fmt_, stream_, 0, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(dec_);
    return frames;
  }

 private:
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
};

void BM_ffSourceDecode_1080p(benchmark::State& state) {
  static Clip clip;
  if (!clip.ok) {
    state.SkipWithError("the ffmpeg tool could not write the 1080p clip");
    return;
  }
  std::unique_ptr<zo::driver::Source> src = zo::driver::openMp4(clip.path, kFrames, kW, kH);
  BareDecoder bare(clip.path);
  if (!bare.ok()) {
    state.SkipWithError("bare decoder did not open");
    return;
  }
  std::vector<uint8_t> rgb(src->frameBytes());
  bool whole = true;  // every pass saw every frame
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(kDecodeThreads),
      [&] {
        int delivered = 0;
        while (src->next(rgb.data())) ++delivered;
        src->rewind();
        benchmark::ClobberMemory();
        whole = whole && delivered == kFrames;
      },
      [&] { whole = whole && bare.pass() == kFrames; });
  if (!whole) {
    state.SkipWithError("a pass did not see every frame");
    return;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);  // frames
  state.counters["x_bare"] = sides.ratio();
}

}  // namespace

BENCHMARK(BM_ffSourceDecode_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
