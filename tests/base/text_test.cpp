/*
 * Checks the helpers of zo::text for escaping, formatting and number parsing, with attention to
 * bytes, locales and views that a plain C string call would mishandle.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "base/zo_text.h"

namespace {

TEST(Text, EscapesControlBytesOnly) {
  // The explicit length of 9 counts bytes: the last two form one UTF-8 character and must pass
  // unescaped.
  EXPECT_EQ(zo::text::escapeControl(std::string("a\nb\tc\x01\x7f\xc3\xa9", 9)), "a\\nb\\tc\\x01\\x7F\xc3\xa9");
  EXPECT_EQ(zo::text::escapeControl(std::string("x\0y", 3)), "x\\x00y");
}

TEST(Text, NumbersIgnoreTheHostLocale) {
  // A decimal-comma locale must change neither parsing nor formatting.
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  // With neither locale installed the locale stays unchanged, and the checks below still run.
  if (!set) set = std::setlocale(LC_ALL, "fr_FR.UTF-8");
  EXPECT_EQ(zo::text::format("%.2f", 1.5), "1.50");
  size_t used = 0;
  EXPECT_DOUBLE_EQ(zo::text::parseDouble("2.25,rest", &used), 2.25);
  // Four characters, "2.25"; a parser bound to a decimal-comma locale would stop at the point
  // after one.
  EXPECT_EQ(used, 4u);
  EXPECT_FALSE(zo::text::parseWholeDouble("1.0x").has_value());
  EXPECT_FALSE(zo::text::parseWholeDouble("").has_value());
  ASSERT_TRUE(zo::text::parseWholeDouble("-3e2").has_value());
  EXPECT_DOUBLE_EQ(*zo::text::parseWholeDouble("-3e2"), -300.0);
  std::setlocale(LC_ALL, "C");
}

TEST(Text, ParseReadsABoundedCopy) {
  // No terminator after the view: parsing must stop at its end.
  const char digits[] = {'1', '2', '3', '4'};
  size_t used = 0;
  EXPECT_DOUBLE_EQ(zo::text::parseDouble(std::string_view(digits, 2), &used), 12.0);
  EXPECT_EQ(used, 2u);
}

}  // namespace
