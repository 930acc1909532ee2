// The files of a motion-pipeline directory: the numbers of meta.json, found by a
// plain text search as the packaging tools wrote them, and the headerless float32
// tables, whose counts must be exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/zo_file.h"

namespace zo::motion {

// One number of meta.json: the first quoted occurrence of key anywhere in text,
// then the first ':' after it, then what strtod reads there (no number: 0). A
// missing key gives fallback unless required ("meta.json: missing " + key); a key
// without a ':' after it fails with "meta.json: bad " + key.
double jsonNum(std::string_view text, const char* key, double fallback, bool required);

// Bounds of what meta.json may claim, checked before anything is sized by it.
// Driver frames: an hour of idle loop at 25 fps, far past any recorded loop; a
// frame's tables (a 328-float source record and 63 target floats) then stay near
// 141 MB.
constexpr int32_t kMaxDriverFrames = 25 * 60 * 60;
// Emotion rows: frame f takes row f mod n_emo, so rows past an hour of frames would
// serve only utterances longer than an hour.
constexpr int32_t kMaxEmotionRows = kMaxDriverFrames;
// meta.json holds five numbers; a MiB leaves room for whatever notes a packaging
// tool writes beside them, and the text is searched whole.
constexpr uint64_t kMaxMetaBytes = uint64_t{1} << 20;

struct MotionMeta {
  int32_t nt = 0;     // driver frames
  int32_t n_src = 0;  // source records, equal to nt
  int32_t n_emo = 0;  // emotion rows
  float s_bridge = 1.0f;
  float delta_pitch = 0.0f;
};

// The keys in order (nt, n_src, n_emo, s_bridge required; delta_pitch 0 when
// absent), integers truncated toward zero. Refuses n_src != nt, an nt or n_emo
// below 1, which would leave the walk or the conditioning rows nothing to index,
// and one above its bound.
MotionMeta readMeta(std::string_view text);

// The files below are files `name` of the motion directory, opened once beneath
// root; path is root.pathOf(name). One that leads out of it through a link is
// refused ("cannot open " + path + " (leads out of its directory through a link)").
//
// The whole floats of the file at path ("cannot open " + path, "short read " +
// path); with expected not 0 the count must equal it (path + ": " + n + " floats,
// expected " + expected), checked on the opened file before anything is allocated.
// Bytes past the last whole float are ignored. Only regular files are read.
std::vector<float> readFloats(const file::Root& root, const std::string& name, uint64_t expected);

// The text of the file at path, whole; the same refusals, and a file of more than
// kMaxMetaBytes is refused (path + ": " + n + " bytes, more than the " + cap + " a
// meta.json may hold") before anything is allocated.
std::string readMetaText(const file::Root& root, const std::string& name);

}  // namespace zo::motion
