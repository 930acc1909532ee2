// The a2x members of a motion directory read at creation, each bounded on the opened
// file before anything is read or allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zo_file.h"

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
// a2x_norm.f32: 63 means, then 63 standard deviations.
constexpr size_t kNormValues = 2 * 63;

// Every file below is the file `name` of the a2x directory, opened once beneath
// root: one that leads out of it through a link is refused (NAME + " leads out of the a2x
// directory through a link — refusing to read it"), never read.
//
// The text of a2x_meta.json; empty when it does not open, reads short or is empty.
// A file above kMaxMetaBytes is refused: "a2x_meta.json holds N bytes, more than the
// M an a2x meta may hold".
std::string readMetaText(const file::Root& root, const std::string& name);

// The positional table a2x_pos.f32: its whole floats, none when it does not open or
// reads short. A file above kMaxPosBytes is refused: "a2x_pos.f32 holds N bytes, more
// than the M a positional table may hold".
std::vector<float> readPositionTable(const file::Root& root, const std::string& name);

// The first 126 floats of a2x_norm.f32 (63 means, 63 deviations), fewer when it is
// shorter, none when it does not open or reads short; the values past them are
// ignored and never read.
std::vector<float> readNorm(const file::Root& root, const std::string& name);

// The target keypoints `name` (xs_target.bin or its canonical name): the whole
// floats, none when the file does not open or reads short. A file above
// kMaxTargetBytes is refused: NAME + " holds N bytes, more than the M of 65536 driver
// frames".
std::vector<float> readTargetKeypoints(const file::Root& root, const std::string& name);

}  // namespace zo::a2x
