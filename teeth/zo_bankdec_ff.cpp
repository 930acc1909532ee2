// The reference bank track decoded from memory with FFmpeg. The container is read
// through a 64 KiB custom I/O buffer over the caller's bytes, confined to the
// MP4/MOV demuxers with every nested open refused; the one video stream must be
// H.264 at the stored patch's size, and each decoded frame is converted by one
// scaling context into the next slot of a bank that grows with the track; the
// frames move to their donor slots in place once the count is confirmed.
#include "teeth/zo_bankdec_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bundle/zo_ff_handles.h"
#include "bundle/zo_ff_size_guard.h"
#include "zo/zo_bankdec.hpp"
#include "zo/zo_moviedec.hpp"
#include "zo/zo_zizidav_members.hpp"

namespace zo::tessera {
namespace bankdec {
namespace {

// The one codec a bank track is stored in, as FFmpeg names its decoder.
constexpr AVCodecID kBankCodec = AV_CODEC_ID_H264;
constexpr const char* kBankCodecName = "h264";

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// The decoded frames, kept in track order while the track is read: the bank grows
// with the frames the stream really yields, so a sidecar's donor count alone
// never sizes an allocation. Once all frames are in, they move to their donors.
struct Placer {
  const int n, h, w;
  const std::vector<int32_t>& order;
  std::vector<uint8_t>& out;
  ff::ScalePtr scale;
  int format = AV_PIX_FMT_NONE;  // the first frame's
  int placed = 0;

  size_t patchBytes() const { return static_cast<size_t>(h) * static_cast<size_t>(w) * 3; }

  // Room for one more frame: the capacity doubles up to the whole bank, so the
  // bytes held stay within twice those decoded.
  uint8_t* nextSlot() {
    const size_t patch = patchBytes();
    const size_t need = (static_cast<size_t>(placed) + 1) * patch;
    if (out.capacity() < need) out.reserve(std::min(static_cast<size_t>(n) * patch, std::max(need, 2 * out.capacity())));
    out.resize(need);
    return out.data() + static_cast<size_t>(placed) * patch;
  }

  // Frame k moves to donor slot order[k], cycle by cycle, through two patches.
  void toDonorOrder() {
    const size_t patch = patchBytes();
    std::vector<uint8_t> carry(patch), spare(patch);
    std::vector<bool> done(static_cast<size_t>(n), false);
    for (size_t start = 0; start < static_cast<size_t>(n); ++start) {
      if (done[start]) continue;
      std::memcpy(carry.data(), out.data() + start * patch, patch);  // frame `start`
      for (size_t k = start;;) {
        done[k] = true;
        const size_t donor = static_cast<size_t>(order[k]);  // where the carried frame k belongs
        if (donor == start) {
          std::memcpy(out.data() + donor * patch, carry.data(), patch);
          break;
        }
        std::memcpy(spare.data(), out.data() + donor * patch, patch);  // frame `donor`, not yet moved
        std::memcpy(out.data() + donor * patch, carry.data(), patch);
        carry.swap(spare);
        k = donor;
      }
    }
  }

  void place(const AVFrame* frame) {
    if (frame->width != w || frame->height != h) refuse("reference bank frame changed size mid-track — refusing to serve");
    if (!scale) {
      scale.reset(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr));
      if (!scale) refuse("reference bank decode: no rgb24 conversion — refusing to serve");
      format = frame->format;
    } else if (frame->format != format) {
      // The conversion was made for the first frame's layout and would misread this one.
      refuse("reference bank frame changed pixel format mid-track — refusing to serve");
    }
    if (placed == n) {
      refuse("bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to serve");
    }
    uint8_t* dst[4] = {nextSlot(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {w * 3, 0, 0, 0};
    if (sws_scale(scale.get(), frame->data, frame->linesize, 0, h, dst, dstStride) != h) {
      refuse("reference bank decode: the rgb24 conversion failed — refusing to serve");
    }
    ++placed;
  }

  // Every frame the decoder has ready; any status but a frame ends the call.
  void receiveAll(AVCodecContext* decoder, AVFrame* frame) {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      struct Unref {
        AVFrame* f;
        ~Unref() { av_frame_unref(f); }
      } release{frame};
      place(frame);
    }
  }
};

std::string decimal(int64_t v) { return std::to_string(v); }

void checkTrackOrder(const std::vector<int32_t>& order, int n) {
  std::vector<bool> seen(static_cast<size_t>(n), false);
  for (const int32_t v : order) {
    if (v < 0 || v >= n) refuse("reference bank track_order is out of range — refusing to serve");
    if (seen[static_cast<size_t>(v)]) refuse("reference bank track_order is not a permutation — refusing to serve");
    seen[static_cast<size_t>(v)] = true;
  }
}

}  // namespace

int memRead(void* opaque, uint8_t* buf, int size) {
  auto* src = static_cast<MemorySource*>(opaque);
  if (src->pos >= src->size) return AVERROR_EOF;
  const int64_t n = std::min<int64_t>(src->size - src->pos, std::max(size, 0));
  std::memcpy(buf, src->data + src->pos, static_cast<size_t>(n));
  src->pos += n;
  return static_cast<int>(n);
}

int64_t memSeek(void* opaque, int64_t offset, int whence) {
  auto* src = static_cast<MemorySource*>(opaque);
  if (whence & AVSEEK_SIZE) return src->size;
  int64_t target = offset;
  bool wrapped = false;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_CUR: wrapped = __builtin_add_overflow(src->pos, offset, &target); break;
    case SEEK_END: wrapped = __builtin_add_overflow(src->size, offset, &target); break;
    default: break;
  }
  if (wrapped || target < 0 || target > src->size) return -1;
  src->pos = target;
  return target;
}

namespace {

std::vector<uint8_t> decodeTrack(const uint8_t* data, int64_t size, int n_donors, int band_h, int band_w,
                                 const std::vector<int32_t>& track_order, const Options& options) {
  if (!data || size <= 0) refuse("reference bank track is empty — refusing to serve");
  if (band_h <= 0 || band_w <= 0 || n_donors <= 0) refuse("reference bank geometry is not positive — refusing to serve");
  if (band_h > kMaxPatchSide || band_w > kMaxPatchSide) {
    refuse("reference bank patch of " + decimal(band_w) + "x" + decimal(band_h) + " is larger than the " +
           decimal(kMaxPatchSide) + "x" + decimal(kMaxPatchSide) + " a stored patch may be — refusing to serve");
  }
  if (n_donors > zizidav::kMaxDonors) {
    refuse("reference bank n_donors=" + decimal(n_donors) + " is over the bank format's cap of " +
           decimal(zizidav::kMaxDonors) + " — refusing to serve");
  }
  if (track_order.size() != static_cast<size_t>(n_donors)) {
    refuse("reference bank sidecar track_order has " + decimal(static_cast<int64_t>(track_order.size())) +
           " entries, expected " + decimal(n_donors) + " — sidecar/track mismatch, refusing to serve");
  }

  // Declared so that the demuxer goes before the I/O context it reads through.
  MemorySource source{data, size, 0};
  auto* buffer = static_cast<uint8_t*>(av_malloc(ff::kIoBufferBytes));
  if (!buffer) refuse("reference bank decode: out of memory");
  ff::IoContextPtr io(avio_alloc_context(buffer, ff::kIoBufferBytes, 0, &source, &memRead, nullptr, &memSeek));
  if (!io) {
    av_free(buffer);
    refuse("reference bank decode: avio_alloc_context failed");
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) refuse("reference bank decode: avformat_alloc_context failed");
  raw->pb = io.get();
  if (!ff::confineInput(raw, options.formats, kBankCodecName)) {
    avformat_free_context(raw);
    refuse("reference bank decode: out of memory");
  }
  const char* url = options.url.empty() ? nullptr : options.url.c_str();
  if (avformat_open_input(&raw, url, nullptr, nullptr) < 0) {  // frees the context on failure
    refuse("reference bank track is not a readable container — refusing to serve");
  }
  const ff::InputPtr format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    refuse("reference bank track carries no stream info — refusing to serve");
  }

  const AVStream* stream = nullptr;
  for (unsigned s = 0; s < format->nb_streams && !stream; ++s) {
    if (format->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream = format->streams[s];
  }
  if (!stream) refuse("reference bank track has no video stream — refusing to serve");
  const AVCodecParameters* par = stream->codecpar;
  if (par->width != band_w || par->height != band_h) {
    refuse("reference bank track is " + decimal(par->width) + "x" + decimal(par->height) + ", the geometry stamp says " +
           decimal(band_w) + "x" + decimal(band_h) + " — geometry mismatch, refusing to serve");
  }
  if (par->codec_id != kBankCodec) {
    const char* name = avcodec_get_name(par->codec_id);
    refuse(std::string("reference bank track is coded as ") + (name ? name : "?") + ", not " + kBankCodecName +
           " — refusing to serve");
  }

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    refuse("no decoder for the reference bank track — this build must carry the h264 decoder (see build_ffmpeg_android); refusing to serve");
  }
  const ff::CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) refuse("reference bank decode: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(decoder.get(), par) < 0) {
    refuse("reference bank decode: avcodec_parameters_to_context failed");
  }
  decoder->thread_count = 1;
  ff::limitPixels(decoder.get(), band_w, band_h);
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    refuse("reference bank decode: could not open the decoder — refusing to serve");
  }
  const ff::PacketPtr packet(av_packet_alloc());
  const ff::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) refuse("reference bank decode: out of memory");

  checkTrackOrder(track_order, n_donors);
  std::vector<uint8_t> out;

  Placer placer{n_donors, band_h, band_w, track_order, out, nullptr};
  ff::SizeGuard sizeGuard(par, band_w, band_h);
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    struct Unref {
      AVPacket* p;
      ~Unref() { av_packet_unref(p); }
    } release{packet.get()};
    if (packet->stream_index != stream->index) continue;
    if (!sizeGuard.keeps(packet.get())) refuse("reference bank frame changed size mid-track — refusing to serve");
    avcodec_send_packet(decoder.get(), packet.get());
    placer.receiveAll(decoder.get(), frame.get());
  }
  avcodec_send_packet(decoder.get(), nullptr);  // end of input: the decoder yields what it holds, then EOF
  placer.receiveAll(decoder.get(), frame.get());

  if (placer.placed != n_donors) {
    refuse("bank track decoded to " + decimal(placer.placed) + " frames, expected " + decimal(n_donors) +
           " — geometry/N mismatch, refusing to serve");
  }
  placer.toDonorOrder();
  return out;
}

}  // namespace

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, int64_t size, int n_donors, int band_h, int band_w,
                                     const std::vector<int32_t>& track_order, const Options& options) {
  try {
    return decodeTrack(data, size, n_donors, band_h, band_w, track_order, options);
  } catch (const std::bad_alloc&) {
    // A bank of real frames that does not fit: the refusal the caller is promised.
    refuse("reference bank decode: out of memory — refusing to serve");
  }
}

}  // namespace bankdec

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, int64_t size, int n_donors, int band_h, int band_w,
                                     const std::vector<int32_t>& track_order) {
  return bankdec::decodeBankTrack(data, size, n_donors, band_h, band_w, track_order, bankdec::Options{});
}

std::string bankDecoderBuild() { return movieDecoderBuild(); }

}  // namespace zo::tessera
