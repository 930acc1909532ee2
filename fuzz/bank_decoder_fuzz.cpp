// Feeds a bank track to the bank decoder: the first byte picks the donor count (1
// to 4), the second the stored patch (16 x 10 or 8 x 8) and the track order (the
// reversal turned by its upper bits), the rest is the track.
// Every outcome is a bank of exactly the stated size or a std::runtime_error.
//
// FFmpeg's MP4 demuxer sizes some of its tables from the counts a track declares and
// fills them only as far as the track's bytes go: a 2 KB track may reserve 1 GiB of
// address space that it never touches. The harness caps FFmpeg's single allocations
// far below the run's memory limit, so such a track fails to open (as it would under an
// address-space limit) while what the decoder really touches is still held to it.
extern "C" {
#include <libavutil/mem.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "zo/zo_bankdec.hpp"

// FFmpeg's largest single allocation: far above what a bank track needs.
constexpr size_t kFfmpegAllocCap = 64 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_max_alloc(kFfmpegAllocCap);
  return 0;
}

// Heap bound: the h264 decoder and the demuxer take about 2 MiB of contexts, and
// what the demuxer reads from the track it keeps in tables of a few times the
// bytes (64 per byte covers them). Beyond that it may reserve tables from the
// counts a track declares, each held to kFfmpegAllocCap: two such reservations
// are allowed before a track counts as amplifying. The frames are those of the
// patch the decoder checks against the stamp, a few KiB each.
constexpr size_t kPerByte = 64, kFixed = 2 * kFfmpegAllocCap + 16 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const zo::fuzz::HeapBound bound("bank decoder", size, kPerByte, kFixed);
  const int n = 1 + data[0] % 4;
  const int w = data[1] % 2 == 0 ? 16 : 8, h = data[1] % 2 == 0 ? 10 : 8;
  std::vector<int32_t> order(static_cast<size_t>(n));
  const int turn = data[1] >> 1;
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = (n - 1 - i + turn) % n;
  std::vector<uint8_t> bank;
  try {
    bank = zo::tessera::decodeBankTrack(data + 2, static_cast<int64_t>(size - 2), n, h, w, order);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (bank.size() != static_cast<size_t>(n) * static_cast<size_t>(h) * static_cast<size_t>(w) * 3) std::abort();
  return 0;
}
