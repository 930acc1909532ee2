#include "telemetry/zo_tel_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/zo_text.h"

namespace zo::tel {

namespace {

// 2^63: the first double above the signed 64-bit range; -2^63 is in range.
constexpr double kTwo63 = 9223372036854775808.0;

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting s[i] (a byte of 0x80 or more),
// or 0 when it is none; then *bad is the length of its maximal ill-formed prefix, at
// least 1, which is replaced by one U+FFFD (Unicode's recommended practice).
size_t utf8Sequence(std::string_view s, size_t i, size_t* bad) {
  const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned lead = at(0);
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong form
    if (lead == 0xED) hi = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong form
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    const unsigned c = at(k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // Recorded texts stay for the process's life: one invalid byte copied raw would
      // make every later snapshot invalid JSON.
      size_t bad = 0;
      const size_t n = utf8Sequence(s, i, &bad);
      if (n) out.append(s.substr(i, n));
      else out += kReplacement;
      i += n ? n : bad;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  out += json_escape(s);
  out += '"';
}

void append_int(std::string& out, int64_t v) {
  char buf[24];  // 19 digits, a sign and room to spare
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v >= -kTwo63 && v < kTwo63) {
    const auto i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v) {
      append_int(out, i);
      return;
    }
  }
  // In the C locale: a host's decimal comma must not break the JSON.
  out += zo::text::format("%.6g", v);
}

}  // namespace zo::tel
