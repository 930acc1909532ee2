// The library's tree-building JSON reader. Lenient where the bundle tools that
// write these members are sloppy (missing colons, unterminated strings, text after
// the top value), strict about what cannot be read, and bounded: the cursor never
// passes the end of the text, and nesting, text size and the values of one text
// are capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo::tessera::json {

// One node of a parsed tree. Only the fields of its kind are meaningful.
struct JVal {
  enum Kind : uint32_t { kNull = 0, kBool = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };

  // Defined after the class: the member vectors need JVal complete.
  JVal();
  ~JVal();
  JVal(const JVal&);
  JVal(JVal&&) noexcept;
  JVal& operator=(const JVal&);
  JVal& operator=(JVal&&) noexcept;

  uint32_t kind = kNull;
  bool b = false;
  double num = 0.0;
  std::string str;                                  // unescaped bytes, no UTF-8 check
  std::vector<JVal> arr;                            // document order
  std::vector<std::pair<std::string, JVal>> obj;    // document order, duplicates kept

  bool isNull() const { return kind == kNull; }
  bool isBool() const { return kind == kBool; }
  bool isNumber() const { return kind == kNumber; }
  bool isString() const { return kind == kString; }
  bool isArray() const { return kind == kArray; }
  bool isObject() const { return kind == kObject; }

  // First member whose key equals key byte for byte; null when there is none or
  // this is not an object.
  const JVal* find(std::string_view key) const;
  // As find(), but a missing key is a refusal naming it.
  const JVal& req(const std::string& key) const;
};

inline JVal::JVal() = default;
inline JVal::~JVal() = default;
inline JVal::JVal(const JVal&) = default;
inline JVal::JVal(JVal&&) noexcept = default;
inline JVal& JVal::operator=(const JVal&) = default;
inline JVal& JVal::operator=(JVal&&) noexcept = default;

// Reading state over a text the caller keeps alive: the next byte and the end.
class JParser {
 public:
  // Objects and arrays nested deeper than this are refused before the stack could
  // run out; the keys the system reads lie at most four levels down.
  static constexpr int kMaxDepth = 256;
  // Values one text may hold (the top value, every element, every member's value).
  // A value costs a node of about a hundred bytes, fifty times the two bytes "0,"
  // of text it can take, so the text cap alone would let a tree grow to a hundred
  // times its text. The largest documents the library reads, a sidecar of 1024
  // donors (about 5,200 values) and a lip template with its map (a few thousand),
  // stay far below; the tree stays near 20 MiB.
  static constexpr int64_t kMaxValues = int64_t{1} << 17;

  JParser(const char* begin, const char* end) : p_(begin), e_(end) {}

  JVal val();          // skips whitespace, reads one value, stops right after it
  JVal objv();         // cursor on '{'
  JVal arrv();         // cursor on '['
  std::string strv();  // cursor on the opening quote

  void skipWs();
  const char* cursor() const { return p_; }

 private:
  JVal number();
  bool startsWith(std::string_view word) const;

  const char* p_;
  const char* e_;
  int depth_ = 0;
  int64_t values_ = 0;  // values begun so far
};

// Largest JSON text the library reads: the manifest, lip templates (with their
// base64 compose structures) and teeth sidecars are far below it; a bigger member
// is refused instead of building a tree of its size in memory.
constexpr size_t kMaxTextBytes = size_t{64} << 20;  // 64 MiB

// Reads a whole document: skip whitespace, one value, the rest ignored.
JVal parseDocument(std::string_view text);

}  // namespace zo::tessera::json
