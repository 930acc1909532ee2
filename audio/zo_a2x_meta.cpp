/*
 * Pulls single integers and flags out of metadata text by string search. json_int and json_flag
 * both go through json_value_text, which returns a view of everything behind the colon, and they
 * use the fallback only when that search finds nothing. The number reader stops where the digits
 * end, so a trailing comma or brace does no harm.
 */
#include "audio/zo_a2x_meta.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zo::a2x {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int32_t decimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;  // saturate, never overflow
  }
  // With v capped at 2147483648, "-9999999999" gives exactly INT32_MIN; the positive side needs
  // one more cut, to 2147483647.
  if (negative) return static_cast<int32_t>(-v);
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
}

}  // namespace

std::optional<std::string_view> json_value_text(std::string_view text, std::string_view key, bool* keyFound) {
  std::string quoted(1, '"');
  quoted.append(key);
  quoted.push_back('"');
  // The quotes are part of the search, so key h does not match inside "heads".
  const size_t at = text.find(quoted);
  if (keyFound) *keyFound = at != std::string_view::npos;
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  return text.substr(colon + 1);
}

int32_t json_int(std::string_view text, std::string_view key, int32_t fallback) {
  const std::optional<std::string_view> v = json_value_text(text, key);
  return v ? decimal(*v) : fallback;
}

int32_t json_flag(std::string_view text, std::string_view key, int32_t fallback) {
  std::optional<std::string_view> v = json_value_text(text, key);
  if (!v) return fallback;
  size_t i = 0;
  while (i < v->size() && ((*v)[i] == ' ' || (*v)[i] == '\t')) ++i;
  const std::string_view rest = v->substr(i);
  if (rest.starts_with("true")) return 1;
  if (rest.starts_with("false")) return 0;
  return decimal(rest) != 0 ? 1 : 0;
}

}  // namespace zo::a2x
