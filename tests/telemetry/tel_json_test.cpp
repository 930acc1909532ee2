/*
 * Checks the number and string writers behind the telemetry JSON against tables of inputs and
 * their exact output texts. Numbers go through a small wrapper that collects the appended text,
 * while strings go straight to the escaper. The tables concentrate on the limits: the 64-bit
 * integer range, non-finite values, control bytes and broken UTF-8. One test changes the process
 * locale and sets it to "C" before it ends, as later tests share it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "telemetry/zo_tel_json.h"

namespace {

std::string number(double v) {
  std::string out;
  zo::tel::append_number(out, v);
  return out;
}

TEST(TelJson, NumbersAreIntegersWhenExactElseSixDigitsAndNeverNanOrInf) {
  // 2^63 is exact as a double, but the largest 64-bit integer, 2^63 - 1, is not. The integer form
  // must therefore include -2^63 and exclude +2^63, which falls back to six significant digits.
  // Negative zero loses its sign by being written as an integer.
  const double kTwo63 = 9223372036854775808.0;
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3"},
      {-42.0, "-42"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.333333"},
      {1e-7, "1e-07"},
      {123456789.0, "123456789"},
      {1e15, "1000000000000000"},
      {1e20, "1e+20"},
      {-kTwo63, "-9223372036854775808"},  // the smallest 64-bit integer is in range
      {kTwo63, "9.22337e+18"},            // one past the largest is not
      {-1e19, "-1e+19"},
      {std::numeric_limits<double>::max(), "1.79769e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.94066e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.value;
}

TEST(TelJson, NumbersIgnoreADecimalCommaLocale) {
  // Either locale will do, since both write 2,5 for 2.5, which is not a JSON number. The test is
  // skipped where neither is installed.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no decimal-comma locale installed";
  }
  const std::string text = number(2.5);
  // The text is already made, so the locale is reset before the check and does not leak into later
  // tests.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, "2.5");
}

TEST(TelJson, EscapesQuotesBackslashesAndControlBytesOnly) {
  const struct {
    // A std::string rather than a C string, because one input holds a zero byte in the middle and
    // is built with an explicit length of 3.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\tb", "a\\tb"},
      {"a\rb", "a\\u000db"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x7f", "\x7f"},                    // DEL is copied
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 passes
      {"a/b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(zo::tel::json_escape(c.in), c.out) << c.in;
}

// Each ill-formed UTF-8 sequence becomes U+FFFD, one per maximal ill-formed prefix;
// well-formed sequences at every length and limit pass unchanged.
const struct {
  // The count of replacements depends on how far a prefix could still be valid. F0 9F 98 could
  // begin a real character, so it gives one. In E0 80 AF the second byte is already impossible
  // after E0, so the three bytes give one each.
  std::string in, out;
} kUtf8Cases[] = {
    {"\xff", "\uFFFD"},
    {"a\xc3", "a\uFFFD"},                      // cut short at the end
    {"\xc3(", "\uFFFD("},                      // cut short by an ASCII byte
    {"\x80\xbf", "\uFFFD\uFFFD"},                // lone continuation bytes
    {"\xc0\xaf", "\uFFFD\uFFFD"},                // overlong '/'
    {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},        // overlong three-byte form
    {"\xf0\x80\x80\xaf", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong four-byte form
    {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},        // a surrogate
    {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    {"\xf0\x9f\x98", "\uFFFD"},                // a four-byte sequence cut short
    {"\xf8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
     "\u0080 \u07FF \u0800 \uD7FF \uFFFF \U00010000 \U0010FFFF"},
    {"\x7f\xf0\x9f\x98\x80", "\x7f\U0001F600"},
};

// Declared ahead because the test that uses it comes before its definition.
std::string utf8(const std::string& escaped);

TEST(TelJson, IllFormedUtf8BecomesReplacementCharacters) {
  for (const auto& c : kUtf8Cases) EXPECT_EQ(zo::tel::json_escape(c.in), utf8(c.out)) << c.out;
}

// The test's own encoder for the expected texts: \uXXXX and \UXXXXXXXX escapes.
std::string utf8(const std::string& escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size();) {
    // A backslash at the end, or one not followed by u or U, is ordinary text and is copied like
    // other characters.
    if (escaped[i] != '\\' || i + 1 >= escaped.size() || (escaped[i + 1] != 'u' && escaped[i + 1] != 'U')) {
      out += escaped[i++];
      continue;
    }
    const size_t digits = escaped[i + 1] == 'u' ? 4 : 8;
    // Expects well-formed escapes: std::stoul throws if no hex digit follows.
    const unsigned long cp = std::stoul(escaped.substr(i + 2, digits), nullptr, 16);
    i += 2 + digits;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // For 20AC the three bytes are E2, 82 and AC: the top 4 bits, then two groups of 6.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // For 1F600 the four bytes are F0, 9F, 98 and 80, carrying 3, 6, 6 and 6 bits.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace
