// The files of a motion-pipeline directory: the numbers of meta.json, found by a
// plain text search as the packaging tools wrote them, and the headerless float32
// tables, whose counts must be exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo::motion {

// One number of meta.json: the first quoted occurrence of key anywhere in text,
// then the first ':' after it, then what strtod reads there (no number: 0). A
// missing key gives fallback unless required ("meta.json: missing " + key); a key
// without a ':' after it fails with "meta.json: bad " + key.
double jsonNum(std::string_view text, const char* key, double fallback, bool required);

struct MotionMeta {
  int32_t nt = 0;     // driver frames
  int32_t n_src = 0;  // source records, equal to nt
  int32_t n_emo = 0;  // emotion rows
  float s_bridge = 1.0f;
  float delta_pitch = 0.0f;
};

// The keys in order (nt, n_src, n_emo, s_bridge required; delta_pitch 0 when
// absent), integers truncated toward zero. Refuses n_src != nt, and an nt or n_emo
// below 1, which would leave the walk or the conditioning rows nothing to index.
MotionMeta readMeta(std::string_view text);

// The whole floats of the file at path ("cannot open " + path, "short read " +
// path); with expected not 0 the count must equal it (path + ": " + n + " floats,
// expected " + expected), checked before anything is read. Bytes past the last
// whole float are ignored. Only regular files are read.
std::vector<float> readFloats(const std::string& path, uint64_t expected);

// The text of the file at path, whole; the same refusals.
std::string readTextFile(const std::string& path);

}  // namespace zo::motion
