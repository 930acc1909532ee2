// Text helpers shared by every subsystem: locale-independent number parsing and
// formatting, and quoting of outside bytes in messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zo::text {

// Bytes from a file, a graph or a manifest, made safe to put in a message or a
// stderr line: control bytes and DEL become \n, \t, \r or \xHH; backslash stays.
// Only the first kMaxQuotedBytes are shown, then "... (N bytes)": a name a hostile
// file supplies cannot make a refusal of megabytes.
std::string escapeControl(std::string_view s);

// The longest path an open takes (PATH_MAX): every real name and path fits whole.
inline constexpr size_t kMaxQuotedBytes = 4096;

// printf-style formatting in the C locale, whatever locale the host has set.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// strtod in the C locale over a copy of the number's run of s (however long; nothing
// past s is read): the longest prefix that strtod accepts. Returns the value and
// sets *consumed to the bytes used (0: no number).
double parseDouble(std::string_view s, size_t* consumed);

// s, whole, as a number (no leading or trailing junk), in the C locale.
std::optional<double> parseWholeDouble(std::string_view s);

}  // namespace zo::text
