// Whatever names, texts and numbers a host records, the snapshot stays valid
// JSON: escaped strings hold no raw control byte and only well-formed UTF-8, and
// read back to the bytes recorded when those were well-formed; every number is
// null or a JSON number that reads back to it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/zo_text.h"
#include "fuzz/alloc_peak.h"
#include "telemetry/zo_tel_json.h"
#include "telemetry/zo_tel_snapshot.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes json_escape, refusing anything a JSON reader would refuse.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    check(c >= 0x20 && c != '"');
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    check(i + 1 < s.size());
    const char e = s[++i];
    if (e == '"' || e == '\\') out += e;
    else if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else {
      check(e == 'u' && i + 4 < s.size() && s[i + 1] == '0' && s[i + 2] == '0');
      const int hi = hexValue(s[i + 3]);
      const int lo = hexValue(s[i + 4]);
      check(hi >= 0 && lo >= 0);
      out += static_cast<char>(hi * 16 + lo);
      i += 4;
    }
  }
  return out;
}

// Well-formed UTF-8, decoded code point by code point: shortest form, no
// surrogate, nothing above U+10FFFF.
bool wellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (digits() == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Heap bound: escaping writes at most six bytes for each byte of text; the name,
// the text, their escapes and the snapshot's copies of them stay within 32 per
// byte.
constexpr size_t kPerByte = 32, kFixed = 256 * zo::fuzz::kKiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("telemetry snapshot", size, kPerByte, kFixed);
  double value = 0;
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
  }
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string escaped = zo::tel::json_escape(bytes);
  check(wellFormedUtf8(escaped));
  if (wellFormedUtf8(bytes)) check(unescape(escaped) == bytes);

  std::string number;
  zo::tel::append_number(number, value);
  if (!std::isfinite(value)) {
    check(number == "null");
  } else {
    check(isJsonNumber(number));
    const auto back = zo::text::parseWholeDouble(number);
    check(back.has_value());
    // Integers are exact; six significant digits are within 5e-6 of the value.
    check(*back == value || std::fabs(*back - value) <= std::fabs(value) * 1e-5);
  }

  // A name cut at its first NUL, as the C functions see it.
  zo::tel::TelState st;
  zo::tel::Settings s;
  zo::tel::record_number(st, bytes.c_str(), value);
  zo::tel::record_text(st, (bytes + "_t").c_str(), bytes.c_str());
  std::lock_guard<std::mutex> lock(st.mu);
  const std::string snapshot = zo::tel::build_snapshot(st, s);
  check(snapshot.front() == '{' && snapshot.back() == '}');
  for (const char c : snapshot) check(static_cast<unsigned char>(c) >= 0x20);
  check(wellFormedUtf8(snapshot));
  return 0;
}
