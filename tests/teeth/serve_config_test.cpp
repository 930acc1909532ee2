/*
 * Pins how ServeConfig::fromHeadMemberJson turns a head's configuration text into serving
 * parameters: what it reads, what it fixes itself, and the exact text of its refusals. The cases
 * start from one good object; config replaces a top-level entry and retrievalWith an entry inside
 * the retrieval block, and texts those two cannot form are written out. errorOf turns the outcome
 * into a string, "(no exception)" when nothing is thrown, so accepted and refused texts are
 * checked the same way.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "mouth/json_object.h"
#include "support/fixture.h"
#include "zo/zo_zizidav_head.hpp"

namespace {

using zo::tessera::ServeConfig;
using zo::test::errorOf;
using zo::test::jsonObjectWith;
using zo::test::JsonFields;

const std::string kRetrieval = R"({"kshort":8,"aperture_tol":0.35,"cut":6,"K":3})";
const std::string kTemporal = R"({"hysteresis":2,"lookahead":1})";

// The value goes in as raw JSON text: an empty one leaves the key out, and a key the base object
// lacks, such as decode, is added.
std::string config(const std::string& key, const std::string& value) {
  return jsonObjectWith({{"retrieval", kRetrieval}, {"temporal", kTemporal}}, key, value);
}

// Repeats the values of kRetrieval field by field, so the two must change together. As the value
// is spliced in raw, `5,"kshort":9` for kshort yields a block holding that key twice.
std::string retrievalWith(const std::string& key, const std::string& value) {
  return config("retrieval", jsonObjectWith({{"kshort", "8"}, {"aperture_tol", "0.35"}, {"cut", "6"}, {"K", "3"}},
                                            key, value));
}

TEST(ServeConfig, ReadsTheSixKeysAndFixesTheRest) {
  // The leading blanks and the trailing " junk" must not matter: parsing ends with the root
  // object.
  const std::string text = "  \n" + config("decode", R"({"envelope_clamp_255":12})") + " junk";
  const ServeConfig c = ServeConfig::fromHeadMemberJson(text);
  EXPECT_EQ(c.kshort, 8);
  EXPECT_EQ(c.aperture_tol, 0.35);
  EXPECT_EQ(c.cut, 6);
  EXPECT_EQ(c.K, 3);
  EXPECT_EQ(c.hysteresis, 2);
  EXPECT_EQ(c.lookahead, 1);
  // No key in the text supplies these five; they hold whatever the configuration says.
  EXPECT_EQ(c.luma_min, 100.0);
  EXPECT_EQ(c.rg_max, 25.0);
  EXPECT_EQ(c.min_teeth_px, 32);
  EXPECT_EQ(c.decay, 0.6);
  EXPECT_TRUE(c.temporal_merge);
}

TEST(ServeConfig, ValuesAsTheyAreRead) {
  struct Case {
    const char* name;
    std::string text;
    int kshort;
    double tol;
  };
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  // Numbers convert without throwing: 1e20 lies beyond int32 and becomes 2147483647, and
  // 12.0000005 is 5e-7 from 12, inside the 1e-6 tolerance.
  const Case cases[] = {
      {"7.9 truncates to 7", retrievalWith("kshort", "7.9"), 7, 0.35},
      {"-7.9 truncates to -7", retrievalWith("kshort", "-7.9"), -7, 0.35},
      {"a string reads as 0", retrievalWith("kshort", "\"8\""), 0, 0.35},
      {"null reads as 0", retrievalWith("kshort", "null"), 0, 0.35},
      {"beyond int32 saturates", retrievalWith("kshort", "1e20"), kMax, 0.35},
      {"NaN reads as 0", retrievalWith("kshort", "nan"), 0, 0.35},
      {"the tolerance unchanged", retrievalWith("aperture_tol", "1.25e-3"), 8, 1.25e-3},
      {"the first of two keys", retrievalWith("kshort", "5,\"kshort\":9"), 5, 0.35},
      {"decode as a number is ignored", config("decode", "12.5"), 8, 0.35},
      {"decode without the key is ignored", config("decode", R"({"other":1})"), 8, 0.35},
      {"an envelope within 1e-6", config("decode", R"({"envelope_clamp_255":12.0000005})"), 8, 0.35},
  };
  for (const Case& c : cases) {
    // A throw would leave got unassigned, hence ASSERT before its fields are compared.
    ServeConfig got;
    ASSERT_EQ(errorOf([&] { got = ServeConfig::fromHeadMemberJson(c.text); }), "(no exception)") << c.name;
    EXPECT_EQ(got.kshort, c.kshort) << c.name;
    EXPECT_EQ(got.aperture_tol, c.tol) << c.name;
  }
}

TEST(ServeConfig, Refusals) {
  const std::string blocks =
      "teeth: zizidav_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve defaults (W3-01)";
  const std::string envelope =
      "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Some rows fix an order or a choice: a temporal of 7 ahead of a good one still refuses, and
  // with both K missing and an envelope of 1, K is reported. NaN needs its own row because an
  // ordinary "differs by more than" comparison is false for it.
  const Case cases[] = {
      {"no temporal block", config("temporal", ""), blocks},
      {"no retrieval block", config("retrieval", ""), blocks},
      {"a block that is no object", config("temporal", "[]"), blocks},
      {"a root that is no object", "[1,2]", blocks},
      {"the first block counts", R"({"retrieval":)" + kRetrieval + R"(,"temporal":7,"temporal":)" + kTemporal + "}",
       blocks},
      {"a missing key", retrievalWith("cut", ""), "teeth: member JSON lacks key 'cut'"},
      {"a missing temporal key", config("temporal", R"({"hysteresis":2})"), "teeth: member JSON lacks key 'lookahead'"},
      {"an envelope of 12.1", config("decode", R"({"envelope_clamp_255":12.1})"), envelope},
      {"an envelope of NaN", config("decode", R"({"envelope_clamp_255":nan})"), envelope},
      {"an envelope given as text", config("decode", R"({"envelope_clamp_255":"12"})"), envelope},
      {"keys before the envelope",
       R"({"retrieval":{"kshort":8,"aperture_tol":0.35,"cut":6},"temporal":)" + kTemporal +
           R"(,"decode":{"envelope_clamp_255":1}})",
       "teeth: member JSON lacks key 'K'"},
      {"truncated", "{\"retrieval\":", "teeth: JSON truncated"},
      {"empty", "", "teeth: JSON truncated"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { ServeConfig::fromHeadMemberJson(c.text); }), c.want) << c.name;
}

}  // namespace
