#include "bundle/zo_manifest_key.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace zo::manifest_key {
namespace {

// The C library's isspace in the C locale, spelled out so the host's locale
// cannot widen it.
bool isSpaceC(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t skipSpace(const std::string& text, size_t i) {
  while (i < text.size() && isSpaceC(text[i])) ++i;
  return i;
}

uint32_t clampDepth(int64_t depth) {
  if (depth < 0) return 0;
  if (depth > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(depth);
}

[[noreturn]] void throwAmbiguous(const char* key, const std::vector<uint64_t>& positions) {
  std::string list;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i) list += ", ";
    list += "byte " + std::to_string(positions[i]);
  }
  // The refusal is one sentence a bundle author can act on; keep it on one line.
  throw std::runtime_error(
      std::string("manifest: key \"") + key + "\" is AMBIGUOUS — " + std::to_string(positions.size()) +
      " scalar occurrences (" + list +
      "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the legacy manifest layout.");
}

}  // namespace

std::vector<KeyHit> keyHits(const std::string& text, const char* key) {
  std::vector<KeyHit> hits;
  const size_t keyLen = std::strlen(key);
  const size_t n = text.size();
  int64_t depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      --depth;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // A string: a backslash consumes itself and the byte after it.
    const size_t open = i;
    size_t j = i + 1;
    while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    if (j + 1 >= n) break;  // unterminated, or the closing quote ends the text
    const size_t close = j;
    const size_t after = skipSpace(text, close + 1);
    if (after < n && text[after] == ':') {
      const size_t rawLen = close - open - 1;
      if (rawLen == keyLen && text.compare(open + 1, rawLen, key, keyLen) == 0) {
        const size_t v = skipSpace(text, after + 1);
        KeyHit hit;
        hit.pos = v;
        hit.depth = clampDepth(depth);
        hit.scalar = v < n && text[v] != '[' && text[v] != '{';
        hits.push_back(hit);
      }
    }
    i = close + 1;
  }
  return hits;
}

size_t scalarValuePos(const std::string& text, const char* key) {
  std::vector<uint64_t> all;
  std::vector<uint64_t> top;
  for (const KeyHit& h : keyHits(text, key)) {
    if (!h.scalar) continue;
    all.push_back(h.pos);
    if (h.depth == 1) top.push_back(h.pos);
  }
  if (top.size() == 1) return static_cast<size_t>(top[0]);
  if (top.size() > 1) throwAmbiguous(key, top);
  if (all.size() == 1) return static_cast<size_t>(all[0]);
  if (all.size() > 1) throwAmbiguous(key, all);
  return std::string::npos;
}

std::optional<std::string> quotedValue(const std::string& text, const char* key) {
  const size_t pos = scalarValuePos(text, key);
  if (pos == std::string::npos || text[pos] != '"') return std::nullopt;
  const size_t end = text.find('"', pos + 1);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(pos + 1, end - pos - 1);
}

}  // namespace zo::manifest_key
