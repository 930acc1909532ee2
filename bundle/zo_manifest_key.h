// Byte-level key scanner over manifest.json. Every key the bundle loader reads goes
// through scalarValuePos, which refuses a key written twice where a loader would
// have to pick one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zo::manifest_key {

// One occurrence of a key in the manifest text.
struct KeyHit {
  uint64_t pos = 0;     // byte index of the first byte of the value (text size if none)
  uint32_t depth = 0;   // brackets open at the key; a key of the root object has 1
  bool scalar = false;  // the value is neither an array nor an object
};

// Every occurrence of key, in text order. Keys are compared raw: no escape is decoded.
std::vector<KeyHit> keyHits(const std::string& text, const char* key);

// Byte index of the one scalar value of key, or std::string::npos when it has none.
// A single top-level occurrence wins over nested ones; otherwise more than one
// occurrence throws the AMBIGUOUS refusal naming their byte positions.
size_t scalarValuePos(const std::string& text, const char* key);

// The text of key's scalar value when that value is a double-quoted text: the bytes
// after the opening quote up to the next quote (escapes are not decoded). nullopt
// when the key has no scalar value, the value is not quoted or is never closed.
std::optional<std::string> quotedValue(const std::string& text, const char* key);

}  // namespace zo::manifest_key
