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

// The refusal lists this many positions and counts the rest: a manifest of a
// million repeats must not become a refusal of megabytes.
constexpr size_t kListedPositions = 16;

// The scalar occurrences of one key: how many, and the first positions.
struct Occurrences {
  uint64_t count = 0;
  std::vector<uint64_t> first;  // at most kListedPositions

  void add(uint64_t pos) {
    if (count++ < kListedPositions) first.push_back(pos);
  }
};

[[noreturn]] void throwAmbiguous(const char* key, const Occurrences& o) {
  std::string list;
  for (size_t i = 0; i < o.first.size(); ++i) {
    if (i) list += ", ";
    list += "byte " + std::to_string(o.first[i]);
  }
  if (o.count > o.first.size()) list += " and " + std::to_string(o.count - o.first.size()) + " more";
  // The refusal is one sentence a bundle author can act on; keep it on one line.
  throw std::runtime_error(
      std::string("manifest: key \"") + key + "\" is AMBIGUOUS — " + std::to_string(o.count) +
      " scalar occurrences (" + list +
      "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the legacy manifest layout.");
}

// Calls onHit(KeyHit) for every occurrence of key, in text order.
template <class Hit>
void scanHits(const std::string& text, const char* key, Hit&& onHit) {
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
        onHit(hit);
      }
    }
    i = close + 1;
  }
}

}  // namespace

std::vector<KeyHit> keyHits(const std::string& text, const char* key) {
  std::vector<KeyHit> hits;
  scanHits(text, key, [&](const KeyHit& h) { hits.push_back(h); });
  return hits;
}

size_t scalarValuePos(const std::string& text, const char* key) {
  Occurrences all, top;
  scanHits(text, key, [&](const KeyHit& h) {
    if (!h.scalar) return;
    all.add(h.pos);
    if (h.depth == 1) top.add(h.pos);
  });
  if (top.count == 1) return static_cast<size_t>(top.first[0]);
  if (top.count > 1) throwAmbiguous(key, top);
  if (all.count == 1) return static_cast<size_t>(all.first[0]);
  if (all.count > 1) throwAmbiguous(key, all);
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
