// The reader of a2x_meta.json: integer keys found by a plain text search, as the
// packaging tools wrote them, not by a JSON parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zo::a2x {

// The text behind the first colon after the first occurrence of "key" (with its
// double quotes) anywhere in text; nullopt when the key or the colon is missing
// (*keyFound, when given, tells which).
std::optional<std::string_view> json_value_text(std::string_view text, std::string_view key,
                                                bool* keyFound = nullptr);

// The first occurrence of "key" (with its double quotes) anywhere in text, then the
// first colon after it, then a decimal integer (leading white space and a sign
// allowed, reading stops at the first non-digit, no digits give 0), saturated to
// int32. fallback when the key or the colon is missing.
int32_t json_int(std::string_view text, std::string_view key, int32_t fallback);

// The same search for a flag: after the colon spaces and tabs are skipped; "true"
// gives 1, "false" 0, anything else 1 when its integer value is not 0.
int32_t json_flag(std::string_view text, std::string_view key, int32_t fallback);

}  // namespace zo::a2x
