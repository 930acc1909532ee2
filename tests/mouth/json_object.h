// Small JSON objects for the refusal tables: a valid object with one key changed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zo::test {

// Key and raw JSON value, in the order they are written.
using JsonFields = std::vector<std::pair<std::string, std::string>>;

// The object of `fields` with `key` set to the raw `value` (appended when it is not
// there yet); a value "" removes the key. An empty key leaves the fields as given.
inline std::string jsonObjectWith(JsonFields fields, const std::string& key, const std::string& value) {
  bool found = false;
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = value;
      found = true;
    }
  }
  if (!found && !key.empty()) fields.emplace_back(key, value);
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (v.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

}  // namespace zo::test
