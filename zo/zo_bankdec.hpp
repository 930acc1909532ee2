// The reference bank of a teeth borrow decoded from the bytes of its member: one
// H.264 video track in an MP4/MOV container, one frame per donor, turned into the
// donor-ordered bank a teeth pass reads. The bytes are untrusted: only the MP4/MOV
// demuxers and the H.264 decoder read them, nothing they name is ever opened, the
// donor count and the patch side are capped, and the bank's memory grows only with
// the frames the track really yields.
#ifndef ZO_BANKDEC_HPP
#define ZO_BANKDEC_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "zo/zo_export.h"

namespace zo::tessera {

// The track's `size` bytes at `data` (borrowed for the call), decoded on the
// calling thread with one decoder thread: n_donors patches of band_h rows of
// band_w RGB24 pixels, donor 0 first, frame k of the track at donor
// track_order[k]. Throws std::runtime_error naming what is refused (an empty or
// unreadable track, another size, codec or frame count than the sidecar says, a
// size or pixel format change mid-track, a track_order that is no permutation)
// and leaves nothing allocated; a bank of real frames that does not fit in memory
// is refused the same way.
ZO_API std::vector<uint8_t> decodeBankTrack(const uint8_t* data, int64_t size, int n_donors, int band_h, int band_w,
                                            const std::vector<int32_t>& track_order);

// "libavcodec " + the libavcodec header version + " / " + its run-time configuration.
ZO_API std::string bankDecoderBuild();

}  // namespace zo::tessera

#endif
