#include "base/zo_text.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace zo::text {
namespace {

locale_t cLocale() {
  // Created once and kept for the life of the process; newlocale is thread-safe.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Longest run a number can take in any of our inputs; longer text is cut, which
// only shortens what strtod could have read into digits nobody writes.
constexpr size_t kMaxNumberText = 512;

}  // namespace

std::string escapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format(const char* fmt, ...) {
  const locale_t old = uselocale(cLocale());
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int need = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (need > 0) {
    out.resize(static_cast<size_t>(need) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(need));
  }
  va_end(ap2);
  uselocale(old);
  return out;
}

double parseDouble(std::string_view s, size_t* consumed) {
  const size_t len = s.size() < kMaxNumberText ? s.size() : kMaxNumberText;
  char buf[kMaxNumberText + 1];
  for (size_t i = 0; i < len; ++i) buf[i] = s[i];
  buf[len] = '\0';
  char* end = buf;
  const double v = strtod_l(buf, &end, cLocale());
  if (consumed) *consumed = static_cast<size_t>(end - buf);
  return v;
}

std::optional<double> parseWholeDouble(std::string_view s) {
  if (s.empty() || s.size() > kMaxNumberText) return std::nullopt;
  size_t used = 0;
  const double v = parseDouble(s, &used);
  if (used != s.size()) return std::nullopt;
  return v;
}

}  // namespace zo::text
