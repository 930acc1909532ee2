// Keeps a decoder to frames of one known size. A stream may switch to another size
// mid-stream, its own headers in band: the decoder would size its tables and frames
// for that size before a decoded frame's size could be checked.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>

#include "bundle/zo_ff_handles.h"

namespace zo::ff {

// FFmpeg checks its pixel limit against the stride-aligned width and the coded
// size, which round up to coding blocks (at most 64 pixels): the limit is the
// expected size grown by that on each side.
inline constexpr int64_t kCodedMargin = 64;

// Sets the decoder's pixel limit from the w x h frames it must deliver; called
// before avcodec_open2.
void limitPixels(AVCodecContext* decoder, int w, int h);

// Reads the parameter sets a packet carries, as a parser does (no picture is
// decoded and nothing is sized by them), so that a packet that would switch the
// stream to another size is refused before the decoder sees it.
class SizeGuard {
 public:
  // Throws std::bad_alloc when memory runs out.
  SizeGuard(const AVCodecParameters* par, int w, int h);

  // False when the packet's slices would be decoded at a size other than w x h.
  bool keeps(const AVPacket* packet);

 private:
  struct ParserCloser {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
  };
  int w_, h_;
  std::unique_ptr<AVCodecParserContext, ParserCloser> parser_;  // none for a codec without a parser
  CodecPtr context_;  // the stream's parameters (its extradata), for the parser
};

}  // namespace zo::ff
