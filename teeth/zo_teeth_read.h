// Reading teeth member files: whole reads under a size cap, the manifest lookup,
// JSON parsing with the member named in the refusal, and the member accessors the
// sidecar, the manifest block and the head configuration share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/zo_file.h"
#include "mouth/zo_json.h"

namespace zo::zizidav {

// Read caps, checked before a byte is read: far above any real member (a head of
// 4,082 floats is 16 KiB, a sidecar of 1024 donors some 100 KiB), far below what
// would hurt to hold in memory.
constexpr uint64_t kMaxJsonMemberBytes = uint64_t{4} << 20;  // 4 MiB
constexpr uint64_t kMaxHeadWeightsBytes = uint64_t{16} << 20;  // 16 MiB

// Member name of the bundle at root whole, opened beneath root (a link that stays
// inside is followed); path is root.pathOf(name): "teeth: " + path + " leads out of
// the bundle directory ..." for one that leads out, "teeth: cannot open " + path
// when it does not open (or is no regular file), a refusal naming the cap when it is
// larger than cap, and "teeth: short read " + path when fewer bytes arrive than it
// held.
std::vector<uint8_t> slurpBytes(const file::Root& root, const std::string& name, uint64_t cap);
std::string slurpText(const file::Root& root, const std::string& name, uint64_t cap);

// "teeth: " + what + " leads out of the bundle directory " + dir + " through a link — refusing to read it".
std::string outsideRefusal(const std::string& what, const std::string& dir);

// "manifest.json", else "meta.json", whichever is there first beneath root (located,
// not opened); empty when neither is. The manifest follows the members' rule: one
// that leads out of the bundle through a link is not read, and gives the empty name
// with *outside set to the refusal naming it (links that stay inside are followed).
std::string manifestName(const file::Root& root, std::string* outside);

// One JSON value after leading whitespace; a reader refusal becomes
// "teeth: " + what + " is not readable JSON: " + its text.
tessera::json::JVal parseJson(const std::string& text, const std::string& what);

// The first member `key` of obj when it is a string, else fallback.
std::string optStr(const tessera::json::JVal& obj, const char* key, const std::string& fallback);
// The first member `key` of obj when it is a number, else
// "teeth: " + what + " lacks numeric '" + key + "'".
double reqNum(const tessera::json::JVal& obj, const char* key, const std::string& what);

// Truncation toward zero into int32: out-of-range values (infinities too)
// saturate, a NaN (which the lenient reader accepts) gives 0.
int32_t toInt32(double v);
// An element read as a number: its value, or 0 when it is not a number.
double numberOr0(const tessera::json::JVal& v);

// Outside text made safe for a message.
std::string shown(const std::string& s);

}  // namespace zo::zizidav
