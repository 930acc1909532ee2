// The JSON pieces of snapshots and upload bodies, written without white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zo::tel {

// Escapes s for the inside of a JSON string: quote, backslash, line feed and tab
// get their short forms, other bytes below 0x20 become \u00XX; every other byte
// (0x7f and UTF-8 included) is copied. The surrounding quotes are the caller's.
std::string json_escape(std::string_view s);

// Appends s as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);

// Appends a number: in decimal when it is integral and fits a signed 64-bit
// integer, else in the "%.6g" form; a NaN or an infinity becomes null, which
// keeps every snapshot valid JSON.
void append_number(std::string& out, double v);

void append_int(std::string& out, int64_t v);

}  // namespace zo::tel
