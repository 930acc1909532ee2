#include "telemetry/zo_tel_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/zo_text.h"

namespace zo::tel {

namespace {

// 2^63: the first double above the signed 64-bit range; -2^63 is in range.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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
