/*
 * Checks the coherence rules, the stored sizes and the field layout of a geometry stamp against
 * exact texts and numbers. The first test lets each table row change some fields of one coherent
 * stamp, then compares the complete message of validate() with the rule texts the row lists, in
 * order. The second works out stored sizes by hand and ties the twelve fields to their places in
 * the flat array, the key table and the member-pointer table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "support/fixture.h"
#include "zo/zo_geometry_stamp.hpp"

namespace {

using zo::tessera::GeometryStamp;
using zo::test::errorOf;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// A coherent stamp: a 16 x 12 window at (8, 16) of a 32 x 32 canvas, band rows
// [4, 10) and columns [2, 14), pad 2, margin 2.
GeometryStamp good() { return {32, 32, 8, 16, 16, 12, 2, 4, 10, 2, 14, 2}; }

// Builds the complete message for the failed rules in the order given. One rule gives "teeth:
// GeometryStamp incoherent: band rows escape window;", so a missing, extra or reordered rule
// changes the string and fails the comparison.
std::string incoherent(std::initializer_list<const char*> texts) {
  std::string s = "teeth: GeometryStamp incoherent:";
  for (const char* t : texts) s += std::string(" ") + t + ";";
  return s;
}

constexpr const char* kWindowDims = "window dims must be positive";
constexpr const char* kWindowX = "window x-range escapes canvas";
constexpr const char* kWindowY = "window y-range escapes canvas";
constexpr const char* kBandRows = "band rows escape window";
constexpr const char* kBandCols = "band cols escape window";
constexpr const char* kPadMargin = "pad/shift_margin must be positive";
// The stored band is the band widened by the margin on both sides, and it must stay inside the
// window widened by the pad. For rows, band_r0 - shift_margin + pad may not fall below 0, and
// band_r1 + shift_margin may not pass the window height + pad: 12 + 2 = 14 just fits 12 + 2, while
// 12 + 3 = 15 does not.
constexpr const char* kStoredRows = "stored band rows escape patch";
constexpr const char* kStoredCols = "stored band cols escape patch";
constexpr const char* kStored32 = "stored patch exceeds the 32-bit size range";

struct Case {
  const char* name;
  std::function<void(GeometryStamp&)> change;
  std::string want;  // empty: coherent
};

TEST(GeometryStamp, ValidateNamesEveryFailedRuleInOrder) {
  const Case cases[] = {
      {"good", [](GeometryStamp&) {}, ""},
      {"twelve zeros", [](GeometryStamp& s) { s = GeometryStamp{}; },
       incoherent({kWindowDims, kBandRows, kBandCols, kPadMargin})},
      {"window ends on the canvas edge", [](GeometryStamp& s) { s.window_x0 = 16; }, ""},
      {"one pixel past the edge", [](GeometryStamp& s) { s.window_x0 = 17; }, incoherent({kWindowX})},
      {"negative window origin", [](GeometryStamp& s) { s.window_y0 = -1; }, incoherent({kWindowY})},
      {"escapes both axes, x first", [](GeometryStamp& s) { s.window_x0 = -1, s.window_y0 = 30; },
       incoherent({kWindowX, kWindowY})},
      {"empty band rows", [](GeometryStamp& s) { s.band_r0 = s.band_r1 = 4; }, incoherent({kBandRows})},
      {"band columns past the window", [](GeometryStamp& s) { s.band_c1 = 17; }, incoherent({kBandCols, kStoredCols})},
      {"margin 0, pad 1", [](GeometryStamp& s) { s.shift_margin = 0, s.pad = 1; }, ""},
      {"pad 0", [](GeometryStamp& s) { s.pad = 0; }, incoherent({kPadMargin})},
      {"negative margin", [](GeometryStamp& s) { s.shift_margin = -1; }, incoherent({kPadMargin})},
      {"margin = pad at band row 0", [](GeometryStamp& s) { s.band_r0 = 0; }, ""},
      {"margin = pad + 1 at band row 0", [](GeometryStamp& s) { s.band_r0 = 0, s.shift_margin = 3; },
       incoherent({kStoredRows})},
      {"stored rows end on window + pad", [](GeometryStamp& s) { s.band_r1 = 12; }, ""},
      {"stored rows one past window + pad", [](GeometryStamp& s) { s.band_r1 = 12, s.shift_margin = 3; },
       incoherent({kStoredRows})},
      {"margin = pad + 1 at band column 0", [](GeometryStamp& s) { s.band_c0 = 0, s.shift_margin = 3; },
       incoherent({kStoredCols})},
      // The stamp's rules sum in 32 bits: these wrap there and would pass or fail by accident.
      {"x0 + w beyond int32", [](GeometryStamp& s) { s.canvas_w = kMax, s.window_x0 = kMax; },
       incoherent({kWindowX})},
      {"window ends on an int32-max canvas edge",
       [](GeometryStamp& s) { s.canvas_h = kMax, s.window_y0 = kMax - 12; }, ""},
      {"y0 + h one past int32", [](GeometryStamp& s) { s.canvas_h = kMax, s.window_y0 = kMax - 11; },
       incoherent({kWindowY})},
      {"pad at int32 max", [](GeometryStamp& s) { s.pad = kMax; }, ""},
      {"margin at int32 max", [](GeometryStamp& s) { s.shift_margin = kMax; },
       incoherent({kStoredRows, kStoredCols, kStored32})},
      {"band from int32 min to max", [](GeometryStamp& s) { s.band_r0 = kMin, s.band_r1 = kMax; },
       incoherent({kBandRows, kStoredRows, kStored32})},
      {"every rule holds but the patch is wider than int32",
       [](GeometryStamp& s) {
         // The band covers the full window width and the margin equals the pad, so the column
         // rules hold with equality. The stored width is 2147483647 + 2 x 1073741824 = 4294967295,
         // which leaves the size rule as the one that fails.
         s.canvas_w = s.window_w = s.band_c1 = kMax;
         s.window_x0 = s.band_c0 = 0;
         s.pad = s.shift_margin = 1 << 30;
       },
       incoherent({kStored32})},
      {"everything at int32 min",
       [](GeometryStamp& s) {
         // With equal band ends the stored size is 0 + 2 x -2^31 = -4294967296, negative and not
         // too large, so the size text is not in the expected list.
         for (const auto field : zo::tessera::kStampFields) s.*field = kMin;
       },
       incoherent({kWindowDims, kWindowX, kWindowY, kBandRows, kBandCols, kPadMargin, kStoredRows, kStoredCols})},
  };
  for (const Case& c : cases) {
    // A new stamp for each row, so no change carries over to the next one.
    GeometryStamp s = good();
    c.change(s);
    const std::string got = errorOf([&] { s.validate(); });
    EXPECT_EQ(got, c.want.empty() ? "(no exception)" : c.want) << c.name;
  }
}

TEST(GeometryStamp, StoredSizesAndFieldOrder) {
  const GeometryStamp s = good();
  EXPECT_EQ(s.stored_h(), 10);  // 10 - 4 + 2 x 2
  EXPECT_EQ(s.stored_w(), 16);  // 14 - 2 + 2 x 2
  GeometryStamp wide = s;
  wide.band_c0 = kMin;
  wide.band_c1 = kMax;
  wide.shift_margin = kMax;
  // 4294967295 + 4294967294 = 8589934589: the operands have to be widened before the subtraction
  // and the doubling, since either step would overflow int32_t.
  EXPECT_EQ(wide.stored_w(), int64_t{kMax} - kMin + 2 * int64_t{kMax});

  const std::array<int32_t, 12> f = s.fields();
  EXPECT_EQ(f, (std::array<int32_t, 12>{32, 32, 8, 16, 16, 12, 2, 4, 10, 2, 14, 2}));
  EXPECT_EQ(GeometryStamp::fromFields(f.data()), s);
  static_assert(sizeof(GeometryStamp) == 12 * sizeof(int32_t));
  // Both tables follow the order of the flat array, checked here at entry 6 by its name and at
  // entry 11, the last, by its member.
  EXPECT_STREQ(zo::tessera::kStampKeys[6], "pad");
  EXPECT_EQ(&(s.*zo::tessera::kStampFields[11]), &s.shift_margin);
}

}  // namespace
