// FfSource: one video member demuxed and decoded by FFmpeg, one frame per `next`,
// converted straight into the cursor's buffer. Untrusted files are opened by the
// library as regular files only and demuxed by the MP4/MOV family alone, with no
// protocol open to the demuxer (zo_ff_member.h).
#include "bundle/zo_driver_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_ff_handles.h"
#include "bundle/zo_ff_member.h"
#include "bundle/zo_ff_size_guard.h"
#include "bundle/zo_moviedec_ff.h"
#include "bundle/zo_yuv2rgb_simd.h"

namespace zo::driver {
namespace {

using ff::CodecPtr;
using ff::FramePtr;
using ff::PacketPtr;

// Releases a packet's or a frame's buffers on every way out of a scope.
struct PacketUnref {
  // Non-owning: packet_ keeps the AVPacket itself and only its payload is dropped, so the same
  // object can be filled again by the next read.
  AVPacket* p;
  ~PacketUnref() { av_packet_unref(p); }
};
struct FrameUnref {
  AVFrame* f;
  ~FrameUnref() { av_frame_unref(f); }
};

// Frame threading keeps about a frame per thread in flight, so raising this also raises what
// residentBytes reports: 4 threads count as 4 + 5 = 9 frames.
constexpr int kSoftwareThreads = 4;
// The kind settles four things together: the pixel format accepted, the conversion, the bytes per
// frame and whether a hardware decoder is tried.
constexpr int kDriverKind = 0;
constexpr int kPriorKind = 1;

// BT.601 limited range with 16 fraction bits: 76312 = 255/219 * 65536,
// 104600 = 1.596 * 65536, 25672 = 0.392 * 65536, 53280 = 0.813 * 65536,
// 132200 = 2.017 * 65536; 32768 rounds the >> 16.
inline int priorChannel(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// The constructor only stores its arguments; open() must succeed before `next` can deliver
// anything, because without a decoder `next` just returns false. A single packet and a single
// frame are reused for the whole stream, so `next`, `rewind` and `seek` share state and must not
// run at the same time. Only residentBytes is written to be read from another thread.
class FfSource final : public Source {
 public:
  FfSource(int kind, std::string path, int nt, int w, int h, FfOpenOptions options);
  ~FfSource() override = default;

  int NT() const override { return nt_; }
  int W() const override { return w_; }
  int H() const override { return h_; }
  // The driver takes 3 bytes per pixel and the prior three planes of 2-byte values. A 512x512
  // frame is 786432 bytes as driver and 1572864 as prior. The product is formed in 64 bits so that
  // two large ints cannot overflow.
  size_t frameBytes() const override {
    const uint64_t px = static_cast<uint64_t>(w_) * static_cast<uint64_t>(h_);
    return static_cast<size_t>(px * (kind_ == kPriorKind ? 6u : 3u));
  }
  bool next(uint8_t* dst) override;
  void rewind() override;
  void seek(int i) override;
  std::string name() const override { return name_; }
  size_t residentBytes() const override;

  static std::string averr(int err);
  void open();

 private:
  std::string where() const { return text::escapeControl(options_.within ? options_.within->pathOf(path_) : path_); }
  void close();
  void chooseDecoder(const AVStream* stream);
  bool tryHardwareDecoder(const AVStream* stream);
  void openSoftwareDecoder(const AVStream* stream);
  CodecPtr allocDecoder(const AVCodec* codec, const AVStream* stream);
  // The end of the frames: false, or the refusal of a size change that ended them.
  bool ended() const;
  void convertDriver(uint8_t* dst) const;
  void convertPrior(uint8_t* dst) const;

  const int kind_;
  const std::string path_;  // the member's name below options_.within, else the file's path
  const int nt_, w_, h_;
  const FfOpenOptions options_;
  // Filled for the prior kind only; the index is an 8-bit channel value and the entry is that
  // value over 255 in binary16.
  std::array<uint16_t, 256> table_{};
  // Declared so that destruction frees frame, packet, decoder, then container.
  std::unique_ptr<ff::MemberDemuxer> format_;
  CodecPtr decoder_;
  std::unique_ptr<ff::SizeGuard> sizeGuard_;
  PacketPtr packet_;
  FramePtr frame_;
  int streamIndex_ = -1;
  // Set once the null packet has been sent. From then on no packet is read, and a decoder asking
  // for more input counts as the end.
  bool draining_ = false;
  bool sizeChanged_ = false;  // a packet would have switched the size: drained, then refused
  // Frames delivered so far, which is also the index of the frame the next call yields; seek
  // relies on that.
  int frameIndex_ = 0;
  // Read by residentBytes from other threads while the producer decodes.
  std::atomic<int> largestPacket_{0};
  std::atomic<int> decoderThreads_{0};  // 0: no decoder context
  std::string name_;
};

FfSource::FfSource(int kind, std::string path, int nt, int w, int h, FfOpenOptions options)
    : kind_(kind), path_(std::move(path)), nt_(nt), w_(w), h_(h), options_(std::move(options)) {
  // Converting the 256 possible values once spares a float conversion per channel and pixel. Entry
  // 0 is 0x0000 and entry 255 is 0x3C00, exactly 1.0.
  if (kind_ == kPriorKind) {
    for (int v = 0; v < 256; ++v) table_[static_cast<size_t>(v)] = f32ToF16(static_cast<float>(v) / 255.0f);
  }
}

std::string FfSource::averr(int err) {
  char buf[64] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Follows the same order as destruction, the decoder going before the container. Setting
// decoderThreads_ to 0 keeps residentBytes from counting threads that are gone. name_ and
// largestPacket_ survive until they are next written.
void FfSource::close() {
  frame_.reset();
  packet_.reset();
  sizeGuard_.reset();
  decoder_.reset();
  decoderThreads_ = 0;
  format_.reset();
  streamIndex_ = -1;
}

// Also serves as the second half of a reopen, so it sets every piece of playback state anew. The
// stream is checked against the manifest before a decoder exists; a throw up to that point leaves
// decoder_ null.
void FfSource::open() {
  format_ = std::make_unique<ff::MemberDemuxer>(path_, where(), options_.formats, options_.within.get());
  // Reads ahead until the codec parameters are filled in, which the size check and the decoder
  // setup below depend on. Packets read here are buffered by the library and still come out of
  // av_read_frame.
  if (avformat_find_stream_info(format_->get(), nullptr) < 0) {
    throw std::runtime_error("zo_driver: " + where() + " carries no stream info");
  }
  streamIndex_ = -1;
  // The first video stream wins; packets of the other streams are dropped in `next`.
  for (unsigned s = 0; s < format_->get()->nb_streams; ++s) {
    if (format_->get()->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      streamIndex_ = static_cast<int>(s);
      break;
    }
  }
  if (streamIndex_ < 0) throw std::runtime_error("zo_driver: " + where() + " has no video stream");
  const AVStream* stream = format_->get()->streams[streamIndex_];
  const AVCodecParameters* par = stream->codecpar;
  if (par->width != w_ || par->height != h_) {
    throw std::runtime_error(text::format("zo_driver: %s is %dx%d, the manifest says %dx%d — refusing to rescale the driver",
                                          where().c_str(), par->width, par->height, w_, h_));
  }
  // A count of 0 means the container does not state one, so there is nothing to compare.
  if (stream->nb_frames > 0 && stream->nb_frames != nt_) {
    throw std::runtime_error(text::format("zo_driver: %s carries %lld frames, the manifest says NT=%d — member/manifest mismatch, refusing",
                                          where().c_str(), static_cast<long long>(stream->nb_frames), nt_));
  }
  chooseDecoder(stream);
  sizeGuard_ = std::make_unique<ff::SizeGuard>(par, w_, h_);
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!packet_ || !frame_) throw std::runtime_error("zo_driver: out of memory");
  draining_ = false;
  sizeChanged_ = false;
  frameIndex_ = 0;
  // Takes the name from the decoder that was really opened, so the log tells hardware from
  // software after a fallback.
  name_ = std::string(kind_ == kDriverKind ? "mp4/libavcodec " : "hevc444/libavcodec ") + libavcodecVersion() + " " +
          decoder_->codec->name;
}

void FfSource::chooseDecoder(const AVStream* stream) {
  const char* hw = std::getenv("ZO_DRIVER_HWDEC");
  // Only the exact text "0" turns the hardware attempt off. The variable is read at every open,
  // including the reopen that rewind may do.
  if (hw && std::strcmp(hw, "0") == 0) {
    log::line(text::format("[zo-driver] ZO_DRIVER_HWDEC=0 — %s not attempted; the software decoder is the one decoder on this fleet (same samples)",
                           options_.hardwareDecoder.c_str()));
  } else if (kind_ == kDriverKind && stream->codecpar->codec_id == AV_CODEC_ID_H264 && tryHardwareDecoder(stream)) {
    return;
  }
  openSoftwareDecoder(stream);
}

// Copies the stream's parameters into a fresh context and leaves it unopened, so the callers can
// still set threading. On a throw the CodecPtr frees the context.
CodecPtr FfSource::allocDecoder(const AVCodec* codec, const AVStream* stream) {
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::runtime_error("zo_driver: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) {
    throw std::runtime_error("zo_driver: avcodec_parameters_to_context failed");
  }
  // Has to be in place before avcodec_open2, so that the limit holds from the first packet on.
  ff::limitPixels(ctx.get(), w_, h_);
  return ctx;
}

// False means "use software instead": the decoder is absent or would not open. A failure to build
// the context throws from allocDecoder and is not a fallback.
bool FfSource::tryHardwareDecoder(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder_by_name(options_.hardwareDecoder.c_str());
  if (!codec) return false;  // not in this FFmpeg build: nothing to announce
  CodecPtr ctx = allocDecoder(codec, stream);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    ctx.reset();
    log::line(text::format("[zo-driver] %s refused %s — falling back to the software h264 decoder (same samples, more CPU)",
                           options_.hardwareDecoder.c_str(), where().c_str()));
    return false;
  }
  decoder_ = std::move(ctx);
  // Read back after opening, since the library may settle on another count. The floor of 1 matters
  // because 0 stands for no decoder.
  decoderThreads_ = std::max(decoder_->thread_count, 1);
  return true;
}

void FfSource::openSoftwareDecoder(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) {
    throw std::runtime_error(text::format("zo_driver: no decoder for %s (codec id %d)", where().c_str(),
                                          static_cast<int>(stream->codecpar->codec_id)));
  }
  CodecPtr ctx = allocDecoder(codec, stream);
  // Threading is fixed when the codec opens, so both fields must be set before avcodec_open2.
  // Frame threading delays output: several packets go in before the first frame comes out, which
  // the loop in `next` absorbs.
  ctx->thread_count = kSoftwareThreads;
  ctx->thread_type = FF_THREAD_FRAME;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    throw std::runtime_error("zo_driver: could not open the decoder for " + where());
  }
  decoder_ = std::move(ctx);
  decoderThreads_ = std::max(decoder_->thread_count, 1);
}

// Reached only once the decoder has nothing left, so good frames are delivered first. sizeChanged_
// stays set until a rewind or reopen, so each further call to `next` throws again.
bool FfSource::ended() const {
  if (sizeChanged_) throw std::runtime_error("zo_driver: " + where() + " changed size mid-stream — refusing");
  return false;
}

// Writes frameBytes() bytes to dst on true and nothing on false. Each turn of the loop asks for a
// frame and, failing that, feeds one packet.
bool FfSource::next(uint8_t* dst) {
  if (!decoder_) return false;
  AVFrame* frame = frame_.get();
  for (;;) {
    // Asking before feeding matters: one packet may yield no frame, and frames may be waiting from
    // earlier ones. When this answers EAGAIN the decoder has room for input.
    const int rc = avcodec_receive_frame(decoder_.get(), frame);
    if (rc == 0) break;
    if (rc == AVERROR_EOF) return ended();
    if (rc != AVERROR(EAGAIN)) {
      throw std::runtime_error(text::format("zo_driver: %s decode fault at frame %d (%s)", where().c_str(),
                                            frameIndex_, averr(rc).c_str()));
    }
    if (draining_) return ended();
    AVPacket* pkt = packet_.get();
    const int got = av_read_frame(format_->get(), pkt);
    if (got == AVERROR_EOF) {
      draining_ = true;
      avcodec_send_packet(decoder_.get(), nullptr);  // the decoder yields what it holds, then EOF
      continue;
    }
    if (got < 0) {
      throw std::runtime_error(text::format("zo_driver: %s read fault (%s)", where().c_str(), averr(got).c_str()));
    }
    // Covers the continues and throws below as well as the normal end of the turn. The decoder
    // holds its own reference to the data it was sent.
    PacketUnref release{pkt};
    if (pkt->stream_index != streamIndex_) continue;
    // Only `next` writes this value, so a relaxed read is enough for the comparison.
    if (pkt->size > largestPacket_.load(std::memory_order_relaxed)) largestPacket_ = pkt->size;
    if (!sizeGuard_->keeps(pkt)) {
      // Never decoded: the frames before it are delivered, then the refusal.
      sizeChanged_ = true;
      draining_ = true;
      avcodec_send_packet(decoder_.get(), nullptr);
      continue;
    }
    const int sent = avcodec_send_packet(decoder_.get(), pkt);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      throw std::runtime_error(text::format("zo_driver: %s packet refused (%s)", where().c_str(), averr(sent).c_str()));
    }
  }

  // Lives until the conversion is done, since convertDriver and convertPrior read the planes
  // straight from frame_.
  FrameUnref release{frame};
  // The conversions loop over w_ and h_, not over the frame's own size, so a smaller frame would
  // be read past its planes.
  if (frame->width != w_ || frame->height != h_) {
    throw std::runtime_error("zo_driver: " + where() + " changed size mid-stream — refusing");
  }
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(frame->format);
  const char* fmtName = av_get_pix_fmt_name(fmt);
  // The format is checked before converting because convertPrior reads chroma at full width and
  // height; 4:2:0 planes hold only a quarter of those samples.
  if (kind_ == kPriorKind) {
    if (fmt != AV_PIX_FMT_YUV444P) {
      throw std::runtime_error(text::format("zo_driver: %s decoded to %s, not the yuv444p a warp prior is authored in — a subsampled prior is a different mouth, refusing",
                                            where().c_str(), fmtName ? fmtName : "?"));
    }
    convertPrior(dst);
  } else {
    if (fmt != AV_PIX_FMT_YUV420P && fmt != AV_PIX_FMT_NV12) {
      throw std::runtime_error(text::format("zo_driver: %s decoded to %s, not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — refusing rather than pasting onto a different pixel domain",
                                            where().c_str(), fmtName ? fmtName : "?"));
    }
    convertDriver(dst);
  }
  // Counted only after a successful conversion, so a fault message names the frame that failed.
  ++frameIndex_;
  return true;
}

// Rows are found through linesize, which may exceed the width because of padding, while dst is
// packed with no gap between rows.
void FfSource::convertDriver(uint8_t* dst) const {
  const AVFrame* f = frame_.get();
  const bool nv12 = f->format == AV_PIX_FMT_NV12;
  const size_t rowBytes = static_cast<size_t>(w_) * 3u;
  for (int y = 0; y < h_; ++y) {
    const uint8_t* luma = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    // Two luma rows share one chroma row: rows 2 and 3 both read chroma row 1.
    const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y >> 1) * f->linesize[1];
    // NV12 stores U and V alternately in one plane, so V starts one byte after U and both advance
    // by 2; yuv420p has separate planes and a step of 1.
    const uint8_t* v = nv12 ? u + 1 : f->data[2] + static_cast<ptrdiff_t>(y >> 1) * f->linesize[2];
    simd::yuv420RowToRgb24(luma, u, v, w_, nv12 ? 2 : 1, dst + static_cast<size_t>(y) * rowBytes);
  }
}

// Offsets are in bytes, two per value. For a 4x2 frame a plane has 8 values, so G starts at 16, B
// at 32 and the frame ends at 48, matching frameBytes().
void FfSource::convertPrior(uint8_t* dst) const {
  const AVFrame* f = frame_.get();
  const size_t plane = static_cast<size_t>(w_) * static_cast<size_t>(h_);
  uint8_t* planeR = dst;
  uint8_t* planeG = dst + plane * 2;
  uint8_t* planeB = dst + plane * 4;
  for (int y = 0; y < h_; ++y) {
    const uint8_t* Yr = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    const uint8_t* Ur = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
    const uint8_t* Vr = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
    for (int x = 0; x < w_; ++x) {
      // With neutral chroma, Y = 235 gives 219 * 76312 + 32768 = 16745096, and >> 16 makes that
      // 255; Y = 16 gives 0. The largest sums stay near 35 million, well inside int32_t.
      const int32_t c = (Yr[x] - 16) * 76312;
      const int32_t d = Ur[x] - 128;
      const int32_t e = Vr[x] - 128;
      // The clamp keeps the table index in range: Y = 235 with V = 240 comes to 434 and is held at
      // 255, and Y = 0 with neutral chroma comes to -19 and is held at 0.
      const uint16_t r = table_[static_cast<size_t>(priorChannel((c + 104600 * e + 32768) >> 16))];
      const uint16_t g = table_[static_cast<size_t>(priorChannel((c - 25672 * d - 53280 * e + 32768) >> 16))];
      const uint16_t b = table_[static_cast<size_t>(priorChannel((c + 132200 * d + 32768) >> 16))];
      const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 2u;
      // Copied as bytes because dst carries no alignment promise for 16-bit values; they land in
      // the machine's byte order.
      std::memcpy(planeR + at, &r, 2);
      std::memcpy(planeG + at, &g, 2);
      std::memcpy(planeB + at, &b, 2);
    }
  }
}

// Seeking back in the open container avoids a new decoder. The flush is essential: it discards
// frames held from the old position, and a drained decoder accepts no packets until it is flushed.
void FfSource::rewind() {
  if (format_ && decoder_ && av_seek_frame(format_->get(), streamIndex_, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(decoder_.get());
    draining_ = false;
    sizeChanged_ = false;
  } else {
    close();
    open();  // a full reopen, decoder choice and notices included
  }
  frameIndex_ = 0;
}

// Leaves the source so that the following `next` yields frame i. It gets there by decoding, so the
// cost grows with the distance: from 10 back to 3 means a rewind and three decoded frames.
void FfSource::seek(int i) {
  if (i < 0 || i >= nt_) throw std::runtime_error("zo_driver: seek outside the member");
  if (frameIndex_ > i) rewind();
  if (frameIndex_ == i) return;
  // Skipped frames go through the full `next`, conversion and checks included, so they need
  // somewhere to be written; one buffer serves them all.
  std::vector<uint8_t> scratch(frameBytes());
  while (frameIndex_ < i) {
    if (!next(scratch.data())) {
      throw std::runtime_error(text::format("zo_driver: %s ended at frame %d while seeking to %d", where().c_str(),
                                            frameIndex_, i));
    }
  }
}

// An estimate, not a measurement: the largest packet seen plus decoded frames at 3 bytes per pixel
// for 4:4:4 or 1.5 for 4:2:0. A 1920x1080 driver on 4 threads counts 9 * 3110400 = 27993600 bytes
// plus that packet. With no decoder, 6 frames are assumed.
size_t FfSource::residentBytes() const {
  const uint64_t px = static_cast<uint64_t>(w_) * static_cast<uint64_t>(h_);
  const uint64_t frame = kind_ == kPriorKind ? px * 3u : (px * 3u) / 2u;
  const int threads = decoderThreads_.load();
  const uint64_t frames = threads > 0 ? static_cast<uint64_t>(threads) + 5u : 6u;
  return static_cast<size_t>(static_cast<uint64_t>(largestPacket_.load()) + frame * frames);
}

// A caller receives only a source that has opened; if open() throws, the half-built one is
// destroyed on the way out.
std::unique_ptr<Source> openSource(int kind, const std::string& path, int nt, int w, int h,
                                   const FfOpenOptions& options) {
  auto src = std::make_unique<FfSource>(kind, path, nt, w, h, options);
  src->open();
  return src;
}

}  // namespace

std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H, const FfOpenOptions& options) {
  return openSource(kDriverKind, path, NT, W, H, options);
}

// The prior is square, so crop serves as both width and height.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop, const FfOpenOptions& options) {
  return openSource(kPriorKind, path, NT, crop, crop, options);
}

// Default options leave `within` null, so path is taken as a file path and not as a member name.
std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H) {
  return openMp4(path, NT, W, H, FfOpenOptions{});
}

std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop) {
  return openPriorHevc(path, NT, crop, FfOpenOptions{});
}

}  // namespace zo::driver
