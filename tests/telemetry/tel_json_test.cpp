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
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no decimal-comma locale installed";
  }
  const std::string text = number(2.5);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, "2.5");
}

TEST(TelJson, EscapesQuotesBackslashesAndControlBytesOnly) {
  const struct {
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

}  // namespace
