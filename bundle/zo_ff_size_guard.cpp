#include "bundle/zo_ff_size_guard.h"

#include <new>

namespace zo::ff {

void limitPixels(AVCodecContext* decoder, int w, int h) {
  decoder->max_pixels = (static_cast<int64_t>(w) + kCodedMargin) * (static_cast<int64_t>(h) + kCodedMargin);
}

SizeGuard::SizeGuard(const AVCodecParameters* par, int w, int h)
    : w_(w), h_(h), parser_(av_parser_init(par->codec_id)) {
  if (!parser_) return;
  // Every packet is one whole access unit: it is parsed at once, never held back.
  parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  context_.reset(avcodec_alloc_context3(nullptr));
  if (!context_ || avcodec_parameters_to_context(context_.get(), par) < 0) throw std::bad_alloc();
}

bool SizeGuard::keeps(const AVPacket* packet) {
  if (!parser_ || packet->size <= 0) return true;
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser_.get(), context_.get(), &out, &outSize, packet->data, packet->size, packet->pts, packet->dts,
                   packet->pos);
  // The parser's size is the last slice's, 0 until one was parsed.
  return (parser_->width <= 0 && parser_->height <= 0) || (parser_->width == w_ && parser_->height == h_);
}

}  // namespace zo::ff
