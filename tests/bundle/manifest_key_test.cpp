#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bundle/zo_manifest_key.h"

namespace {

using zo::manifest_key::keyHits;
using zo::manifest_key::quotedValue;
using zo::manifest_key::scalarValuePos;

// The number at the position the scanner returns, or -1 for npos.
long valueAt(const std::string& text, const char* key) {
  const size_t pos = scalarValuePos(text, key);
  return pos == std::string::npos ? -1 : std::stol(text.substr(pos));
}

std::string refusalOf(const std::string& text, const char* key) {
  try {
    scalarValuePos(text, key);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ManifestKey, HitsCarryDepthPositionAndKind) {
  const std::string text = R"({"NT": 5, "b": {"NT" :[1]}, "c": [{"NT":{}}], "NT"  :  7})";
  const auto hits = keyHits(text, "NT");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].pos, text.find('5'));
  EXPECT_EQ(hits[0].depth, 1u);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(hits[1].depth, 2u);
  EXPECT_FALSE(hits[1].scalar);
  EXPECT_EQ(hits[2].depth, 3u);
  EXPECT_FALSE(hits[2].scalar);
  EXPECT_EQ(hits[3].pos, text.find('7'));
  EXPECT_TRUE(hits[3].scalar);
}

TEST(ManifestKey, ScalarLookupPrefersTheTopLevel) {
  struct Case {
    const char* text;
    long want;
  } cases[] = {
      {R"({"NT": 3, "block": {"NT": 9}})", 3},              // top level wins quietly
      {R"({"block": {"NT": 9}, "NT": 3})", 3},
      {R"({"block": {"NT": 9}})", 9},                       // only nested: taken
      {R"({"NT": [1, 2], "frame_count": 4})", -1},          // array value counts as absent
      {R"({"NT": {"x": 1}})", -1},
      {R"({"agent": "a{b[c\"NT\": 1", "NT": 6})", 6},       // brackets and quotes in a string
      {R"({"N\u0054": 8})", -1},                            // escaped spelling never matches
      {R"({"NT"
 :
 12})", 12},                                                // whitespace around the colon
      {R"({"NT": 2, "x": "NT"})", 2},                       // a value string is not a key
  };
  for (const Case& c : cases) EXPECT_EQ(valueAt(c.text, "NT"), c.want) << c.text;
}

TEST(ManifestKey, AmbiguousOccurrencesAreRefusedWithTheirPositions) {
  const std::string twiceTop = R"({"NT": 3, "NT": 4})";
  EXPECT_EQ(refusalOf(twiceTop, "NT"),
            "manifest: key \"NT\" is AMBIGUOUS — 2 scalar occurrences (byte 7, byte 16). A loader "
            "that picks one silently installs a number nobody checks. Rename the colliding key (a "
            "nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, "
            "crop/crop_size, amount, sigma, ksize, frames, M_src_w/paste_source_width, "
            "M_src_h/paste_source_height), or produce the bundle with the legacy manifest layout.");
  // Two top-level hits list only those, not the nested one.
  const std::string mixed = R"({"H": 1, "x": {"H": 2}, "H": 3})";
  EXPECT_NE(refusalOf(mixed, "H").find("2 scalar occurrences (byte 6, byte 29)"), std::string::npos);
  // No top-level hit and two nested ones: both listed.
  const std::string nested = R"({"a": {"W": 10}, "b": [{"W": 20}]})";
  EXPECT_NE(refusalOf(nested, "W").find("(byte 12, byte 29)"), std::string::npos);
}

TEST(ManifestKey, TruncatedTextEndsTheScanQuietly) {
  EXPECT_EQ(valueAt(R"({"NT": 4, "agent": "unterminated)", "NT"), 4);
  EXPECT_TRUE(keyHits(R"({"NT")", "NT").empty());  // closing quote is the last byte
  EXPECT_TRUE(keyHits("\"NT\\", "NT").empty());    // ends inside an escape
  const auto tail = keyHits(R"({"NT":   )", "NT");
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_FALSE(tail[0].scalar);
  EXPECT_EQ(tail[0].pos, 9u);  // the text length when only whitespace follows
}

TEST(ManifestKey, QuotedValueReadsUpToTheNextQuote) {
  EXPECT_EQ(quotedValue(R"({"P_hevc": "prior.mov"})", "P_hevc"), "prior.mov");
  EXPECT_EQ(quotedValue(R"({"P_hevc": ""})", "P_hevc"), "");
  EXPECT_FALSE(quotedValue(R"({"P_hevc": 5})", "P_hevc").has_value());
  EXPECT_FALSE(quotedValue(R"({"other": 5})", "P_hevc").has_value());
  EXPECT_THROW(quotedValue(R"({"P_hevc": "a", "P_hevc": "b"})", "P_hevc"), std::runtime_error);
}

}  // namespace
