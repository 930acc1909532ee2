// The bank track decoder's pieces that tests reach: the memory source FFmpeg reads
// the container through, and the demuxer list a test may widen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/zo_ff_member.h"

namespace zo::tessera::bankdec {

// The read state of the container reader over the caller's bytes.
struct MemorySource {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t pos = 0;
};

// avio_alloc_context's callbacks over a MemorySource: a read at or past the end is
// AVERROR_EOF; a seek outside [0, size] returns -1 and keeps the position.
int memRead(void* opaque, uint8_t* buf, int size);
int64_t memSeek(void* opaque, int64_t offset, int whence);

// Largest side of a stored patch the decoder accepts. A patch is a mouth band of a
// crop window with its shift margins, and a director renders crops of 512 at most:
// twice that per side holds every real bank and bounds each frame's conversion.
inline constexpr int kMaxPatchSide = 1024;

// The library opens the container with its demuxer whitelist and no name; tests
// widen the list and name it, to reach demuxers that would open other files.
struct Options {
  std::string formats = ff::kMp4Family;  // FFmpeg's demuxer whitelist
  std::string url;                       // the name demuxers resolve nested names against
};

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, int64_t size, int n_donors, int band_h, int band_w,
                                     const std::vector<int32_t>& track_order, const Options& options);

}  // namespace zo::tessera::bankdec
