#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <string>

#include "mouth/zo_json.h"
#include "support/child_run.h"

namespace {

using zo::tessera::json::JVal;
using zo::tessera::json::parseDocument;

std::string jsonRefusal(const std::string& text) {
  try {
    parseDocument(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Json, RefusalTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "teeth: JSON truncated"},
      {" \t\r\n", "teeth: JSON truncated"},
      {"{", "teeth: JSON truncated"},
      {"[", "teeth: JSON truncated"},
      {"{\"a\":", "teeth: JSON truncated"},
      {"{\"a\":1,", "teeth: JSON truncated"},
      {"[1,", "teeth: JSON truncated"},
      {"[1,]", "teeth: bad JSON number"},
      {"-", "teeth: bad JSON number"},
      {"+", "teeth: bad JSON number"},
      {".", "teeth: bad JSON number"},
      {"tru", "teeth: bad JSON number"},
      {"\x0b", "teeth: bad JSON number"},
      {"[1 2]", "teeth: malformed JSON array"},
      {"[truex]", "teeth: malformed JSON array"},
      {"[1", "teeth: malformed JSON array"},
      {"{\"a\":1", "teeth: malformed JSON object"},
      {"{\"a\":1 \"b\":2}", "teeth: malformed JSON object"},
      {"{\"a\":\"unterminated", "teeth: malformed JSON object"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonRefusal(c.text), c.error) << "text: " << c.text;
}

TEST(Json, ReadsWellFormedTrees) {
  const JVal v = parseDocument(R"( {"a": [1, -2.5e1, true, false, null], "b": {"c": "d"}, "e": {}, "f": []} )");
  ASSERT_TRUE(v.isObject());
  ASSERT_EQ(v.obj.size(), 4u);
  EXPECT_EQ(v.obj[0].first, "a");
  const JVal& a = v.req("a");
  ASSERT_EQ(a.arr.size(), 5u);
  EXPECT_EQ(a.arr[0].num, 1.0);
  EXPECT_EQ(a.arr[1].num, -25.0);
  EXPECT_TRUE(a.arr[2].isBool() && a.arr[2].b);
  EXPECT_TRUE(a.arr[3].isBool() && !a.arr[3].b);
  EXPECT_TRUE(a.arr[4].isNull());
  EXPECT_EQ(v.req("b").req("c").str, "d");
  EXPECT_TRUE(v.req("e").isObject() && v.req("e").obj.empty());
  EXPECT_TRUE(v.req("f").isArray() && v.req("f").arr.empty());
}

TEST(Json, Leniencies) {
  // Missing colon, duplicate keys kept in order with the first winning lookups.
  JVal v = parseDocument(R"({"a" 1, "k": 1, "k": 2})");
  EXPECT_EQ(v.req("a").num, 1.0);
  ASSERT_EQ(v.obj.size(), 3u);
  EXPECT_EQ(v.obj[2].second.num, 2.0);
  EXPECT_EQ(v.req("k").num, 1.0);

  // Words compare only their own bytes; text after the top value is never read.
  v = parseDocument("truex");
  EXPECT_TRUE(v.isBool() && v.b);
  v = parseDocument("1.5 and other words");
  EXPECT_EQ(v.num, 1.5);

  // An unterminated string at the top ends at the end of the text.
  v = parseDocument("\"abc");
  EXPECT_EQ(v.str, "abc");
  v = parseDocument("\"abc\\");
  EXPECT_EQ(v.str, "abc");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {R"("\u00e9x")", "?x"},
      {R"("\ud83d\ude00")", "??"},
      {R"("\b\f\n\r\t\"\\\/\q")", std::string("\x08\x0c\n\r\t\"\\/q")},
      {"\"\\u12\"", "?12"},  // fewer than four bytes after \u: read as ordinary bytes
      {"\"\\u1234567\"", "?567"},
      {"\"\x01\xc3\xa9\"", "\x01\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDocument(c.text).str, c.bytes) << c.text;
}

TEST(Json, NumberForms) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {".5", 0.5},       {"0x10", 16.0},   {"1e999", INFINITY}, {"-Infinity", -INFINITY},
      {"1e", 1.0},       {"+3", 3.0},      {"5.", 5.0},         {"0x1p3", 8.0},
      {"\x0c\x0b 7", 7.0}, {"4.9e-324", 4.9e-324}, {"1e-400", 0.0},
  };
  for (const Case& c : cases) {
    const JVal v = parseDocument(c.text);
    ASSERT_TRUE(v.isNumber()) << c.text;
    EXPECT_EQ(v.num, c.value) << c.text;
  }
  EXPECT_TRUE(std::isnan(parseDocument("NaN").num));
  EXPECT_TRUE(std::isnan(parseDocument("nan(chars_1)").num));
  // An exponent without digits is left unread: inside an array it is a stray byte.
  EXPECT_EQ(jsonRefusal("[1e]"), "teeth: malformed JSON array");
}

TEST(Json, LongNumbersAreReadWholeAndWhatFollowsIsNotCounted) {
  const std::string digits(400, '1');
  EXPECT_EQ(parseDocument("[0." + digits + "]").arr[0].num, 0.11111111111111111);
  EXPECT_EQ(parseDocument("[" + std::string(600, '0') + "7]").arr[0].num, 7.0);
  EXPECT_EQ(parseDocument("\x0b" + std::string(300, ' ') + "1").num, 1.0);
  // Bytes after the top value are never examined, however long their run.
  EXPECT_EQ(parseDocument("1" + std::string(300, 'x')).num, 1.0);
  EXPECT_EQ(jsonRefusal("[1" + std::string(300, 'x') + "]"), "teeth: malformed JSON array");
}

TEST(Json, NumbersIgnoreTheHostLocale) {
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (!set) set = std::setlocale(LC_ALL, "fr_FR.UTF-8");
  EXPECT_EQ(parseDocument("0.5").num, 0.5);
  EXPECT_EQ(jsonRefusal("[0,5 1]"), "teeth: malformed JSON array");
  std::setlocale(LC_ALL, "C");
}

TEST(Json, ReqNamesTheMissingKey) {
  const JVal v = parseDocument(R"({"a": 1})");
  try {
    v.req("pi");
    FAIL() << "req accepted a missing key";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "teeth: member JSON lacks key 'pi'");
  }
  // Keys match by exact bytes and length, and a non-object has no members.
  EXPECT_EQ(v.find(std::string_view("a\0b", 3)), nullptr);
  EXPECT_EQ(v.req("a").find("a"), nullptr);
  EXPECT_THROW(v.req("a").req("a"), std::runtime_error);
}

TEST(Json, NestingIsBounded) {
  const int bound = zo::tessera::json::JParser::kMaxDepth;
  std::string ok = std::string(bound, '[') + std::string(bound, ']');
  EXPECT_TRUE(parseDocument(ok).isArray());
  const std::string deep = std::string(bound + 1, '[') + std::string(bound + 1, ']');
  EXPECT_EQ(jsonRefusal(deep), "teeth: JSON nests deeper than 256 levels");
  // Far deeper than any stack could take recursively, objects and arrays mixed.
  std::string hostile;
  for (int i = 0; i < 200000; ++i) hostile += (i % 2) ? "[" : "{\"k\":";
  EXPECT_EQ(jsonRefusal(hostile), "teeth: JSON nests deeper than 256 levels");
}

TEST(Json, OversizedTextIsRefused) {
  std::string big(zo::tessera::json::kMaxTextBytes + 1, ' ');
  big[0] = '1';
  EXPECT_EQ(jsonRefusal(big), "teeth: JSON text of 67108865 bytes exceeds the 64 MiB limit");
}

// n comma-separated zeros.
std::string zeros(int64_t n) {
  std::string s;
  s.reserve(static_cast<size_t>(2 * n));
  for (int64_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s;
}

// Every value counts toward the cap: the top value, elements at every depth and
// members' values (not their keys).
TEST(Json, ValuesOfOneTextAreBounded) {
  constexpr int64_t kMax = zo::tessera::json::JParser::kMaxValues;
  const std::string over = "teeth: JSON holds more than 131072 values";
  EXPECT_EQ(parseDocument("[" + zeros(kMax - 1) + "]").arr.size(), static_cast<size_t>(kMax - 1));
  EXPECT_EQ(jsonRefusal("[" + zeros(kMax) + "]"), over);
  // Two nested arrays and the top one: kMax values with kMax - 3 zeros.
  const int64_t half = (kMax - 3) / 2;
  EXPECT_EQ(parseDocument("[[" + zeros(half) + "],[" + zeros(kMax - 3 - half) + "]]").arr[1].arr.size(),
            static_cast<size_t>(kMax - 3 - half));
  EXPECT_EQ(jsonRefusal("[[" + zeros(half) + "],[" + zeros(kMax - 2 - half) + "]]"), over);
  std::string members = "{";
  for (int64_t i = 0; i < kMax - 1; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  EXPECT_EQ(parseDocument(members + "}").obj.size(), static_cast<size_t>(kMax - 1));
  EXPECT_EQ(jsonRefusal(members + ",\"last\":0}"), over);
  // Each document starts its own count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parseDocument("[" + zeros(kMax - 1) + "]").arr.size(), static_cast<size_t>(kMax - 1));
}

// Four MiB of "0," (two million values) is refused having built a tree of a few
// times the text, not of a hundred times. Measured in a child process.
TEST(Json, AMillionValueTextIsRefusedInBoundedMemory) {
  const std::string text = "[" + zeros(int64_t{2} << 20) + "]";
  const auto run = zo::test::inChild([&] { return jsonRefusal(text); });
  EXPECT_EQ(run.text, "teeth: JSON holds more than 131072 values");
  EXPECT_GE(run.peakGrowthKiB, 0);
  EXPECT_LT(run.peakGrowthKiB, (32 << 10) * zo::test::kShadowFactor);
}

TEST(Json, NeverReadsPastTheEnd) {
  // Texts cut at every byte of a document live in exact-size heap buffers, so
  // AddressSanitizer catches any read beyond the end.
  const std::string doc = R"({"a":[1,2.5e3,"x\u00e9\n"],"b":{"c":true,"d":null,"e":false},"f":"\)";
  for (size_t n = 0; n <= doc.size(); ++n) {
    std::unique_ptr<char[]> buf(new char[n ? n : 1]);
    std::copy(doc.begin(), doc.begin() + static_cast<long>(n), buf.get());
    try {
      zo::tessera::json::parseDocument(std::string_view(buf.get(), n));
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("teeth: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
