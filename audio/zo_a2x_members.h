// The a2x members of a motion directory read at creation, each bounded on the opened
// file before anything is read or allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zo::a2x {

// a2x_meta.json holds a handful of integer keys (about a hundred bytes as exported);
// 1 MiB leaves room for whatever else an exporter writes there and bounds the text
// search over it.
constexpr uint64_t kMaxMetaBytes = uint64_t{1} << 20;
// a2x_pos.f32 holds one row of h floats per frame position: 64 MiB are 65536 rows of
// the default h = 256, 43 minutes of frames at 25 fps. Rows past the longest
// utterance are never read, and past its end the table repeats its second half.
constexpr uint64_t kMaxPosBytes = uint64_t{64} << 20;
// xs_target.bin holds one row of 63 floats per driver frame: 65536 frames are 43
// minutes of idle loop at 25 fps.
constexpr uint64_t kMaxTargetFrames = 65536;
constexpr uint64_t kMaxTargetBytes = kMaxTargetFrames * 63 * sizeof(float);

// The text of a2x_meta.json; empty when it does not open, reads short or is empty.
// A file above kMaxMetaBytes is refused: "a2x_meta.json holds N bytes, more than the
// M an a2x meta may hold".
std::string readMetaText(const std::string& path);

// The whole floats of a raw float32 file; empty when it does not open or reads short.
// A file above maxBytes is refused: NAME + " holds N bytes, more than the M " + what.
std::vector<float> readFloatsAtMost(const std::string& path, uint64_t maxBytes, const char* what);

// The first n floats of a raw float32 file, fewer when it is shorter, none when it
// does not open or reads short; the bytes past them are never read.
std::vector<float> readFloatsFront(const std::string& path, size_t n);

}  // namespace zo::a2x
