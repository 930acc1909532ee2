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

// strtod's leading space in the C locale, and every byte its grammar spells a number
// with (digits, signs, point, exponent and hex letters, inf, nan(chars_1)).
bool isNumberSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
         c == '-' || c == '(' || c == ')' || c == '_';
}

}  // namespace

std::string escapeControl(std::string_view s) {
  std::string_view shown = s.substr(0, kMaxQuotedBytes);
  // Cut before a UTF-8 character that would not fit whole.
  if (shown.size() < s.size()) {
    size_t end = shown.size();
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    shown = s.substr(0, end);
  }
  std::string out;
  out.reserve(shown.size());
  for (unsigned char c : shown) {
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
  if (shown.size() < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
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
  // The copy holds every byte strtod could read, however long the spelling: a
  // number is never cut, and nothing past the view is read.
  size_t len = 0;
  while (len < s.size() && isNumberSpace(s[len])) ++len;
  while (len < s.size() && isNumberByte(s[len])) ++len;
  const std::string copy(s.substr(0, len));
  char* end = nullptr;
  const double v = strtod_l(copy.c_str(), &end, cLocale());
  if (consumed) *consumed = static_cast<size_t>(end - copy.c_str());
  return v;
}

std::optional<double> parseWholeDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t used = 0;
  const double v = parseDouble(s, &used);
  if (used != s.size()) return std::nullopt;
  return v;
}

}  // namespace zo::text
