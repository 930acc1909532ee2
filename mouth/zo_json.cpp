#include "mouth/zo_json.h"

#include <stdexcept>

#include "base/zo_text.h"

namespace zo::tessera::json {
namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Counts one level of nesting for the life of an object or array read.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > JParser::kMaxDepth) {
      --depth_;
      throw std::runtime_error(
          text::format("teeth: JSON nests deeper than %d levels", JParser::kMaxDepth));
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

const JVal* JVal::find(std::string_view key) const {
  if (kind != kObject) return nullptr;
  for (const auto& [k, v] : obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

const JVal& JVal::req(const std::string& key) const {
  if (const JVal* v = find(key)) return *v;
  throw std::runtime_error("teeth: member JSON lacks key '" + text::escapeControl(key) + "'");
}

void JParser::skipWs() {
  while (p_ < e_ && isWs(*p_)) ++p_;
}

bool JParser::startsWith(std::string_view word) const {
  return static_cast<size_t>(e_ - p_) >= word.size() && std::string_view(p_, word.size()) == word;
}

JVal JParser::val() {
  skipWs();
  if (p_ >= e_) throw std::runtime_error("teeth: JSON truncated");
  if (++values_ > kMaxValues) {
    throw std::runtime_error(text::format("teeth: JSON holds more than %lld values",
                                          static_cast<long long>(kMaxValues)));
  }
  const char c = *p_;
  if (c == '{') return objv();
  if (c == '[') return arrv();
  JVal v;
  if (c == '"') {
    v.kind = JVal::kString;
    v.str = strv();
    return v;
  }
  if (startsWith("true")) {
    p_ += 4;
    v.kind = JVal::kBool;
    v.b = true;
    return v;
  }
  if (startsWith("false")) {
    p_ += 5;
    v.kind = JVal::kBool;
    return v;
  }
  if (startsWith("null")) {
    p_ += 4;
    return v;
  }
  return number();
}

JVal JParser::number() {
  // strtod's grammar in the C locale (hex, inf, nan(...), leading \v and \f
  // included); the conversion reads the whole spelling and nothing past the end.
  const size_t left = static_cast<size_t>(e_ - p_);
  size_t used = 0;
  const double value = text::parseDouble(std::string_view(p_, left), &used);
  if (used == 0) throw std::runtime_error("teeth: bad JSON number");
  p_ += used;
  JVal v;
  v.kind = JVal::kNumber;
  v.num = value;
  return v;
}

std::string JParser::strv() {
  std::string out;
  if (p_ < e_) ++p_;  // the opening quote, not looked at
  while (p_ < e_) {
    const char c = *p_++;
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (p_ >= e_) break;  // a trailing backslash ends the string and is dropped
    const char esc = *p_++;
    switch (esc) {
      case 'b': out.push_back('\x08'); break;
      case 'f': out.push_back('\x0c'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        // Code points are not decoded: every \u escape stands for one '?'.
        out.push_back('?');
        if (e_ - p_ >= 4) p_ += 4;
        break;
      default: out.push_back(esc); break;
    }
  }
  return out;
}

JVal JParser::objv() {
  DepthGuard guard(depth_);
  JVal v;
  v.kind = JVal::kObject;
  ++p_;  // '{'
  skipWs();
  if (p_ < e_ && *p_ == '}') {
    ++p_;
    return v;
  }
  for (;;) {
    skipWs();
    // A key is due: a text cut here is truncated, not an object with an empty key.
    if (p_ >= e_) throw std::runtime_error("teeth: JSON truncated");
    std::string key = strv();
    skipWs();
    if (p_ < e_ && *p_ == ':') ++p_;  // a missing colon is tolerated
    JVal member = val();
    v.obj.emplace_back(std::move(key), std::move(member));
    skipWs();
    if (p_ >= e_) throw std::runtime_error("teeth: malformed JSON object");
    const char c = *p_++;
    if (c == ',') continue;
    if (c == '}') return v;
    throw std::runtime_error("teeth: malformed JSON object");
  }
}

JVal JParser::arrv() {
  DepthGuard guard(depth_);
  JVal v;
  v.kind = JVal::kArray;
  ++p_;  // '['
  skipWs();
  if (p_ < e_ && *p_ == ']') {
    ++p_;
    return v;
  }
  for (;;) {
    v.arr.push_back(val());
    skipWs();
    if (p_ >= e_) throw std::runtime_error("teeth: malformed JSON array");
    const char c = *p_++;
    if (c == ',') continue;
    if (c == ']') return v;
    throw std::runtime_error("teeth: malformed JSON array");
  }
}

JVal parseDocument(std::string_view text) {
  if (text.size() > kMaxTextBytes) {
    throw std::runtime_error(text::format("teeth: JSON text of %zu bytes exceeds the %zu MiB limit",
                                          text.size(), kMaxTextBytes >> 20));
  }
  JParser parser(text.data(), text.data() + text.size());
  parser.skipWs();
  return parser.val();
}

}  // namespace zo::tessera::json
