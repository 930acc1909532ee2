/*
 * Exercises LipContour from both ends: reading a lip template, with or without a linear map, and
 * turning 21 x 3 keypoints into a feathered mask. The string helpers start from a valid template
 * and break one thing, so that each refusal can be matched word for word. The mask tests follow
 * the data path: anchor rows give a polygon, the polygon a clipped box and a scanline fill, and
 * the fill a mask that is 1 inside and drops to 0 outward. Fills are compared with drawn pictures
 * and with a slow reference rasteriser kept here. Several output buffers start with values a mask
 * cannot hold, so an unwritten pixel shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mouth/json_object.h"
#include "mouth/zo_lip_contour.h"

namespace {

using zo::tessera::Box;
using zo::tessera::LipContour;

// Turns the outcome of parsing into a string, so accepted and refused templates can be compared in
// one table. Only std::runtime_error is caught; an exception of another type escapes and fails the
// calling test.
std::string contourRefusal(const std::string& json, int canvas = 32) {
  try {
    LipContour::fromTemplateJson(json, canvas);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(accepted)";
}

// A valid template with one key replaced or added (value "" removes the key).
std::string tmpl(const std::string& key = "", const std::string& value = "") {
  // The four vertices run left, top, right, bottom with y pointing down. The polygon tests rely on
  // this order, and nv = 4 is why a matching map needs 2 * 4 = 8 rows.
  return zo::test::jsonObjectWith({{"format", "\"lip-template-v1\""}, {"edge", "\"outward\""}, {"canvas", "32"},
                                   {"feather_px", "2"}, {"u_canon", "[[-1,0],[0,-1],[1,0],[0,1]]"}},
                                  key, value);
}

std::string withMap(const std::string& map) { return tmpl("lip_map", map); }

// A lip map for the 4-vertex template with nk anchors: zero weights, offsets b.
std::string mapJson(int nk, const std::string& extra = "", const std::string& b = "[0,0,0,0,0,0,0,0]") {
  // One row holds an x and a y weight for each anchor, so nk = 4 gives 8 zeros and nk = 2 gives 4.
  std::string row = "[";
  for (int i = 0; i < 2 * nk; ++i) row += i ? ",0" : "0";
  row += "]";
  std::string w = "[";
  // Eight rows serve the template's four vertices, one row for x and one for y of each. `extra` is
  // pasted straight after `b`, so a non-empty value must begin with a comma.
  for (int r = 0; r < 8; ++r) w += (r ? "," : "") + row;
  w += "]";
  return "{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"W\":" + w + ",\"b\":" + b + extra + "}";
}

// Each refusal text starts with this prefix, so the table below spells out only the part that
// differs.
const std::string P = "lip_template.v1.json: ";

TEST(LipTemplate, RefusalTexts) {
  // Each row breaks one rule and expects the exact text. Several rows pin number handling: canvas
  // 31.9 truncates to 31, 1e300 saturates at 2147483647, and a width of 1e-50 is positive as a
  // double but becomes 0 as a float32. In the other direction 1e39 is finite as a double but lies
  // past the float32 limit of about 3.4e38.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"{\"format\":", P + "is not parseable JSON (teeth: JSON truncated)"},
      {"[1]", P + "is not a JSON object"},
      {tmpl("format", ""), P + "carries no string `format`"},
      {tmpl("format", "7"), P + "carries no string `format`"},
      {tmpl("format", "\"lip-template-v2\\n\""),
       P + "declares format 'lip-template-v2\\n', not 'lip-template-v1' — this runtime cannot read it"},
      {tmpl("edge", "\"inward\""), P + "declares edge 'inward', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not compute"},
      {tmpl("edge", "1"), P + "declares edge '', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not compute"},
      {tmpl("canvas", ""), P + "carries no numeric `canvas`"},
      {tmpl("canvas", "\"32\""), P + "carries no numeric `canvas`"},
      {tmpl("canvas", "31.9"), P + "was baked on a 31 canvas but this bundle composes on 32 — refusing to deform a polygon onto a canvas it does not name"},
      {tmpl("canvas", "1e300"), P + "was baked on a 2147483647 canvas but this bundle composes on 32 — refusing to deform a polygon onto a canvas it does not name"},
      {tmpl("canvas", "NaN"), P + "was baked on a nan canvas but this bundle composes on 32 — refusing to deform a polygon onto a canvas it does not name"},
      {tmpl("feather_px", ""), P + "carries no numeric `feather_px`"},
      {tmpl("feather_px", "0"), P + "declares feather_px 0.000000, which is not positive"},
      {tmpl("feather_px", "-1.5"), P + "declares feather_px -1.500000, which is not positive"},
      {tmpl("feather_px", "1e-50"), P + "declares feather_px 0.000000, which is not positive"},
      {tmpl("feather_px", "Infinity"), P + "declares feather_px inf, which is not a finite float32 width"},
      {tmpl("feather_px", "1e39"), P + "declares feather_px 999999999999999939709166371603178586112.000000, which is not a finite float32 width"},
      {tmpl("u_canon", ""), P + "carries no non-empty `u_canon` array"},
      {tmpl("u_canon", "[]"), P + "carries no non-empty `u_canon` array"},
      {tmpl("u_canon", "[[0,0],[1,2,3]]"), P + "u_canon row 1 is not a 2-vector — this is not an nv x 2 template"},
      {tmpl("u_canon", "[[0,\"x\"]]"), P + "u_canon row 0 carries a coordinate that is not a finite number"},
      {tmpl("u_canon", "[[0,NaN]]"), P + "u_canon row 0 carries a coordinate that is not a finite number"},
      {tmpl("lip_idx", "[]"), P + "carries a `lip_idx` that is not a non-empty array"},
      {tmpl("lip_idx", "{}"), P + "carries a `lip_idx` that is not a non-empty array"},
      {tmpl("lip_idx", "[17,-1]"), P + "lip_idx names keypoint row -1, and a kd row is 0..20"},
      {tmpl("lip_idx", "[21]"), P + "lip_idx names keypoint row 21, and a kd row is 0..20"},
      {tmpl("lip_idx", "[1,null]"), P + "lip_idx element 1 is not a number"},
      {tmpl("lip_idx", "[1,2,3,4,5,6,7,8,9]"), P + "lip_idx names 9 keypoint rows, and a template without a lip_map anchors on at most 8"},
      {withMap("[]"), P + "lip_map is not a JSON object"},
      {withMap("{}"), P + "lip_map declares schema '?', not 'lip-map-v1' — this runtime cannot evaluate it"},
      {withMap("{\"schema\":\"lip-map-v2\"}"), P + "lip_map declares schema 'lip-map-v2', not 'lip-map-v1' — this runtime cannot evaluate it"},
      {withMap("{\"schema\":\"lip-map-v1\",\"kind\":\"affine\"}"), P + "lip_map kind is not 'anchor-linear'"},
      {withMap("{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"lip_idx\":[1,2,3,4,5,6,7,8,9]}"), P + "lip_map lip_idx is not 1..8 kd rows"},
      {withMap("{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"lip_idx\":[1.5]}"), P + "lip_map lip_idx names a row outside 0..20"},
      {withMap("{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"lip_idx\":[\"1\"]}"), P + "lip_map lip_idx names a row outside 0..20"},
      {withMap("{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"W\":[]}"), P + "lip_map carries no W/b arrays"},
      {withMap("{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"W\":[],\"b\":[1]}"), P + "lip_map W/b have 0/1 rows, not 2*nv=8"},
      {withMap(mapJson(4, "", "[0,0,0,0,0,0,0]")), P + "lip_map W/b have 8/7 rows, not 2*nv=8"},
      {withMap(mapJson(4, "", "[0,0,0,0,0,0,0,1e999]")), P + "lip_map carries a non-finite coefficient"},
      {withMap(mapJson(4, "", "[0,0,0,0,0,0,0,true]")), P + "lip_map carries a non-finite coefficient"},
      {withMap(mapJson(4, ",\"lip_idx\":[17,18]")), P + "lip_map W row 0 is not 4 wide"},
      {withMap(mapJson(4, ",\"canvas\":64")), P + "lip_map was fitted on another canvas than this bundle composes on"},
      {withMap(mapJson(4, ",\"canvas\":\"32\"")), P + "lip_map was fitted on another canvas than this bundle composes on"},
  };
  // EXPECT keeps the loop going after a mismatch, and streaming the JSON tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(contourRefusal(c.json), c.error) << c.json;
}

TEST(LipTemplate, MapRowCountsNameBothArrays) {
  // 24 vertices, W with 48 rows and b with 46.
  std::string u = "[", w = "[", b = "[";
  for (int v = 0; v < 24; ++v) u += (v ? "," : "") + std::string("[0,0]");
  // Every W row is 8 wide, which suits the four default anchors, so the row counts are the only
  // thing left to refuse.
  for (int r = 0; r < 48; ++r) w += (r ? "," : "") + std::string("[0,0,0,0,0,0,0,0]");
  for (int r = 0; r < 46; ++r) b += r ? ",0" : "0";
  // tmpl() changes one key only, so the map goes in by hand: insert(1, ...) writes just behind the
  // opening brace, and the trailing comma joins it to the keys that follow.
  const std::string json = tmpl("u_canon", u + "]").insert(1, "\"lip_map\":{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"W\":" + w + "],\"b\":" + b + "]},");
  EXPECT_EQ(contourRefusal(json), P + "lip_map W/b have 48/46 rows, not 2*nv=48");
}

TEST(LipTemplate, AcceptedForms) {
  // A fractional canvas truncates; the template's own rows default to 17..20.
  LipContour c = LipContour::fromTemplateJson(tmpl("canvas", "32.9"), 32);
  EXPECT_EQ(c.lipIdx(), (std::vector<int32_t>{17, 18, 19, 20}));
  EXPECT_EQ(c.nv(), 4);
  EXPECT_FLOAT_EQ(c.featherPx(), 2.0f);
  EXPECT_FALSE(c.hasMap());
  // 1.5 anchors on row 1; other keys (compose_v2) are ignored.
  c = LipContour::fromTemplateJson(tmpl("lip_idx", "[1.5, 20]").insert(1, "\"compose_v2\":{},"), 32);
  // Fractional rows truncate as the canvas does, so 1.5 becomes row 1.
  EXPECT_EQ(c.lipIdx(), (std::vector<int32_t>{1, 20}));
  // A map brings its rows (default 17..20) and replaces even an over-long template list.
  c = LipContour::fromTemplateJson(tmpl("lip_idx", "[1,2,3,4,5,6,7,8,9]").insert(1, "\"lip_map\":" + mapJson(4, ",\"canvas\":32.5") + ","), 32);
  // Nine template rows would be refused without a map, as the refusal table shows; here the map's
  // own rows take their place before that limit matters. The map's canvas of 32.5 also truncates
  // to 32 and so matches.
  EXPECT_TRUE(c.hasMap());
  EXPECT_EQ(c.lipIdx(), (std::vector<int32_t>{17, 18, 19, 20}));
  // Two anchors need W rows 4 wide, hence mapJson(2). With the default four anchors the same rows
  // would be refused.
  c = LipContour::fromTemplateJson(withMap(mapJson(2, ",\"lip_idx\":[3,4]")), 32);
  EXPECT_EQ(c.lipIdx(), (std::vector<int32_t>{3, 4}));
}

// Keypoints with the anchors 17..20 at pixel positions (x, y) on canvas `canvas`.
std::vector<float> anchorsAt(int canvas, const std::vector<std::pair<double, double>>& px) {
  // 21 keypoint rows of three floats. Rows start at 17, so `px` may hold at most four points; a
  // fifth would write at index 63, past the end.
  std::vector<float> kp(63, 0.0f);
  for (size_t i = 0; i < px.size(); ++i) {
    // Inverts the mapping (v + 1) * canvas / 2 from normalized units to pixels. Pixel 8 on a
    // canvas of 32 becomes 8 / 16 - 1 = -0.5.
    kp[3 * (17 + i)] = static_cast<float>(px[i].first / (canvas * 0.5) - 1.0);
    kp[3 * (17 + i) + 1] = static_cast<float>(px[i].second / (canvas * 0.5) - 1.0);
  }
  return kp;
}

TEST(LipContour, PolygonFromTemplateAndFromMap) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 32);
  // Anchors span x 8..24 and y 12..20: mean (16, 16), half-extents 8 and 4.
  const auto kp = anchorsAt(32, {{8, 16}, {24, 16}, {16, 12}, {16, 20}});
  double poly[8];
  // Without a map a vertex is the anchor mean plus u_canon times the half-extent on each axis.
  // Vertex (-1, 0) lands at 16 - 8 = 8 and 16 + 0 = 16, and (0, -1) at (16, 12).
  c.polygon(kp.data(), poly);
  const double expect[8] = {8, 16, 16, 12, 24, 16, 16, 20};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(poly[i], expect[i], 1e-5) << i;

  // All anchors at one point: the extent becomes 1e-6 and the polygon a point.
  const auto dot = anchorsAt(32, {{10, 10}, {10, 10}, {10, 10}, {10, 10}});
  c.polygon(dot.data(), poly);
  // An extent of 1e-6 moves a vertex by that much at most, well inside the 1e-5 tolerance.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(poly[i], 10.0, 1e-5);

  // Map: vertex = mean + b + W . offsets; W picks anchor 0's x offset for row 0.
  const std::string w = "[[2,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,1]]";
  const LipContour m = LipContour::fromTemplateJson(
      withMap("{\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\",\"lip_idx\":[17,18],\"W\":" + w +
              ",\"b\":[1,2,3,4,5,6,7,8]}"),
      32);
  const auto two = anchorsAt(32, {{8, 16}, {24, 20}});  // mean (16, 18); anchor 0 offset (-8, -2), anchor 1 (8, 2)
  m.polygon(two.data(), poly);
  // Rows alternate x and y per vertex, and columns run dx0, dy0, dx1, dy1. Row 0 is 16 + 1 + 2 *
  // (-8) = 1; row 7 takes anchor 1's y offset and gives 18 + 8 + 2 = 28. The other rows have zero
  // weights and are just mean plus b.
  const double mapped[8] = {16 + 1 - 16, 18 + 2, 16 + 3, 18 + 4, 16 + 5, 18 + 6, 16 + 7, 18 + 8 + 2};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(poly[i], mapped[i], 1e-5) << i;
}

TEST(LipContour, BoxGrowsByTheFeatherWithinTheCanvas) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 32);
  const double poly[8] = {8, 16, 16, 12, 24.5, 16, 16, 20};
  const Box b = c.box(poly);  // margin 2 + 2
  // The low sides are 8 - 4 = 4 and 12 - 4 = 8. The high sides are exclusive, which is why they
  // carry one more: y1 is ceil(20 + 4) + 1 = 25.
  EXPECT_EQ(b.x0, 4);
  EXPECT_EQ(b.y0, 8);
  EXPECT_EQ(b.x1, 30);  // ceil(28.5) + 1
  EXPECT_EQ(b.y1, 25);
  const double edge[8] = {-10, -10, 40, -10, 40, 40, -10, 40};
  const Box e = c.box(edge);
  EXPECT_EQ(e.x0, 0);
  EXPECT_EQ(e.x1, 32);
  const double outside[8] = {100, 100, 110, 100, 110, 110, 100, 110};
  EXPECT_TRUE(c.box(outside).empty());
  // One NaN coordinate is enough to empty the box. NaN has no integer value to convert to, so it
  // must be caught before pixel bounds are formed.
  const double bad[8] = {NAN, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(c.box(bad).empty());
}

// Box-sized fill as rows of '#' and '.'.
std::vector<std::string> picture(const std::vector<uint8_t>& fill, int w, int h) {
  // `fill` is row-major with a stride of w, the box width rather than the canvas width, and any
  // non-zero byte counts as filled.
  std::vector<std::string> rows;
  for (int y = 0; y < h; ++y) {
    std::string r;
    for (int x = 0; x < w; ++x) r += fill[y * w + x] ? '#' : '.';
    rows.push_back(r);
  }
  return rows;
}

LipContour contourWith(int nv, int canvas = 16) {
  // The canonical vertices are all zero because the fill tests pass their polygon directly; only
  // the vertex count and the canvas matter here.
  std::vector<double> u(2 * nv, 0.0);
  const int rows[] = {17, 18, 19, 20};
  return LipContour(canvas, 2.0f, u.data(), nv, rows, 4);
}

TEST(LipContour, ScanlineFillGoldens) {
  const Box box{0, 0, 10, 10};
  // The same buffer serves all the fills below without being cleared, so each picture also shows
  // that fillScanline overwrites the whole box.
  std::vector<uint8_t> fill(100);
  // A diamond: outline lines plus whole pixels between crossings at integer rows.
  const LipContour four = contourWith(4);
  // Row 2 is crossed at x = 4 and x = 6 and fills pixels 4 to 6. The bottom vertex in row 9 comes
  // from the outline, because spans leave out an edge's last row.
  const double diamond[8] = {1, 5, 5, 1, 9, 5, 5, 9};
  four.fillScanline(diamond, box, fill.data());
  EXPECT_EQ(picture(fill, 10, 10), (std::vector<std::string>{
                                       "..........",
                                       ".....#....",
                                       "....###...",
                                       "...#####..",
                                       "..#######.",
                                       ".#########",
                                       "..#######.",
                                       "...#####..",
                                       "....###...",
                                       ".....#....",
                                   }));
  // A triangle with a shallow edge: the stepping line and the half-open spans.
  const LipContour three = contourWith(3);
  // The edge from (0,0) to (9,3) steps through x 0-1 in row 0, 2-4 in row 1, 5-7 in row 2 and 8-9
  // in row 3, which gives the uneven right-hand side. Row 6 has no spans and shows only the two
  // outline pixels of the lower edge.
  const double tri[6] = {0, 0, 9, 3, 0, 6};
  three.fillScanline(tri, box, fill.data());
  EXPECT_EQ(picture(fill, 10, 10), (std::vector<std::string>{
                                       "##........",
                                       "#####.....",
                                       "########..",
                                       "##########",
                                       "########..",
                                       "#####.....",
                                       "##........",
                                       "..........",
                                       "..........",
                                       "..........",
                                   }));
  // Vertices round half to even: 2.5 -> 2 and 3.5 -> 4; one vertex fills one pixel.
  const LipContour one = contourWith(1);
  const double v[2] = {2.5, 3.5};
  one.fillScanline(v, box, fill.data());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(fill[i], i == 4 * 10 + 2 ? 255 : 0) << i;
  // All edges horizontal: the outline alone.
  const double flat[6] = {1, 2, 6, 2, 3, 2};
  three.fillScanline(flat, box, fill.data());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(fill[i], (i >= 21 && i <= 26) ? 255 : 0) << i;
}

// Straightforward fill of the outline and spans over every step, for comparison.
std::vector<uint8_t> referenceFill(const std::vector<double>& poly, int w, int h) {
  const int nv = static_cast<int>(poly.size() / 2);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h, 0);
  std::vector<long long> X(nv), Y(nv);
  for (int v = 0; v < nv; ++v) {
    // nearbyint rounds halves to even in the default rounding mode, and llround then merely
    // converts. llround alone would turn 2.5 into 3 instead of 2.
    X[v] = std::llround(std::nearbyint(poly[2 * v]));
    Y[v] = std::llround(std::nearbyint(poly[2 * v + 1]));
  }
  // A non-horizontal edge, stored from its upper end. `x` and `slope` are in 1/65536 pixel, so
  // crossings can be computed with integers alone.
  struct E { long long ymin, ymax, x, slope; };
  std::vector<E> edges;
  for (int v = 1; v <= nv; ++v) {
    // The modulo closes the polygon: the last edge runs back to vertex 0. With one vertex the edge
    // joins the vertex to itself and plots a single pixel.
    long long x0 = X[v - 1], y0 = Y[v - 1], x1 = X[v % nv], y1 = Y[v % nv];
    // Horizontal edges have no crossing to give, and their zero height would be a division by zero
    // in the slope. They still get their outline below.
    if (y0 != y1) {
      const bool d = y0 < y1;
      const long long ux = d ? x0 : x1, uy = d ? y0 : y1, lx = d ? x1 : x0, ly = d ? y1 : y0;
      // The slope truncates toward zero: one pixel across three rows is 65536 / 3 = 21845. The
      // error adds up down the edge, so the other fill must truncate in the same way to match
      // exactly.
      edges.push_back({uy, ly, ux * 65536, ((lx - ux) * 65536) / (ly - uy)});
    }
    // The outline is stepped from left to right whatever the edge's direction. Ties are broken by
    // direction, so skipping this swap would move some pixels. It comes after the edge was stored,
    // which needs the original ends.
    if (x1 < x0) { std::swap(x0, x1); std::swap(y0, y1); }
    const long long dx = x1 - x0, dy = std::llabs(y1 - y0), sy = y1 >= y0 ? 1 : -1;
    const long long major = std::max(dx, dy), minor = std::min(dx, dy);
    // `e` decides when to take a minor step. For (0,0) to (9,3) it starts at 9 - 6 = 3, then goes
    // to -3 and to 9 as y rises by one, and repeats every three pixels.
    long long e = major - 2 * minor, x = x0, y = y0;
    for (long long k = 0; k <= major; ++k) {
      // The walk covers the full line and drops pixels outside the box one at a time. This is the
      // plain behaviour that the clipped version has to reproduce.
      if (x >= 0 && x < w && y >= 0 && y < h) out[y * w + x] = 255;
      if (dx >= dy) ++x; else y += sy;
      if (e >= 0) e -= 2 * minor;
      else { e += 2 * (major - minor); if (dx >= dy) y += sy; else ++x; }
    }
  }
  for (long long y = 0; y < h; ++y) {
    std::vector<long long> cr;
    // The half-open row range counts a vertex shared by an upper and a lower edge once, which
    // keeps the number of crossings in a row even.
    for (const E& e : edges) if (e.ymin <= y && y < e.ymax) cr.push_back(e.x + (y - e.ymin) * e.slope);
    std::sort(cr.begin(), cr.end());
    for (size_t i = 0; i + 1 < cr.size(); i += 2) {
      // The left crossing rounds up and the right one down, so only whole pixels between them are
      // filled: 2.25 and 4.75 give pixels 3 and 4. A pair closer than that can give an empty
      // range.
      const long long c0 = std::max((cr[i] + 65535) >> 16, 0LL), c1 = std::min(cr[i + 1] >> 16, (long long)w - 1);
      for (long long c = c0; c <= c1; ++c) out[y * w + c] = 255;
    }
  }
  return out;
}

TEST(LipContour, ClippedOutlineMatchesTheFullStepping) {
  // Random polygons reaching far outside the box: clipping each edge before
  // stepping must not change a single pixel.
  std::mt19937 rng(7);
  // Near values fall in or just around the 24 x 20 box and far ones up to 3000 pixels away, so
  // edges enter, cross and miss it. Coordinates of this size times 65536 still fit easily in 64
  // bits.
  std::uniform_real_distribution<double> near(-4.0, 28.0), far(-3000.0, 3000.0);
  const int w = 24, h = 20;
  for (int trial = 0; trial < 400; ++trial) {
    // One to nine vertices, so single points and two-vertex lines are covered too.
    const int nv = 1 + static_cast<int>(rng() % 9);
    std::vector<double> poly(2 * nv);
    for (double& p : poly) p = (rng() % 4 == 0) ? far(rng) : near(rng);
    const LipContour c = contourWith(nv, 64);
    std::vector<uint8_t> got(w * h);
    c.fillScanline(poly.data(), Box{0, 0, w, h}, got.data());
    ASSERT_EQ(got, referenceFill(poly, w, h)) << "trial " << trial;
  }
}

TEST(LipContour, HugeFiniteVerticesStayCheap) {
  // Stepping a line to a vertex 1e15 px away would take forever; clipped, it
  // costs the box. The fill still covers the part of the wedge inside the box.
  const LipContour c = contourWith(3, 32);
  // The long side lies so far out that the box sees just the legs x = 4 and y = 4. referenceFill
  // cannot check this case, since 1e15 * 65536 is about 6.6e19 and exceeds the 64-bit range.
  const double poly[6] = {4, 4, 1e15, 4, 4, 1e15};
  std::vector<uint8_t> fill(32 * 32);
  c.fillScanline(poly, Box{0, 0, 32, 32}, fill.data());
  EXPECT_EQ(fill[4 * 32 + 4], 255);
  EXPECT_EQ(fill[20 * 32 + 20], 255);
  // Row 3 lies just above the top leg at y = 4, so it must stay empty.
  EXPECT_EQ(fill[3 * 32 + 10], 0);
}

TEST(LipContour, FeatherGoldenAroundOnePixel) {
  // One vertex: the fill is one pixel and the mask a feathered dot. With a feather
  // of 2 px only the chamfer distances 0, 0.955, 1.3693 and 0.955 + 0.955 are
  // below the feather.
  const double u[2] = {0, 0};
  const int rows[] = {17, 18, 19, 20};
  const LipContour c(16, 2.0f, u, 1, rows, 4);
  const auto kp = anchorsAt(16, {{7, 8}, {9, 8}, {8, 7}, {8, 9}});  // mean (8, 8)
  // -1 is outside the mask's range, so a pixel that was not written fails the comparison below.
  std::vector<float> out(256, -1.0f);
  c.contourF32Canvas(kp.data(), out.data());
  // The smoothstep curve 3t^2 - 2t^3 of the remaining feather share. It is written in this exact
  // order of float operations because the results are compared for equality, not within a
  // tolerance.
  auto smooth = [](float d) {
    const float q = 1.0f - d / 2.0f;
    const float t = std::min(q, 1.0f);
    return q <= 0.0f ? 0.0f : (3.0f - (t + t)) * (t * t);
  };
  // The values are about 0.534, 0.236 and 0.006. A straight plus a diagonal step adds up to 0.955
  // + 1.3693 = 2.3243, beyond the feather, so such pixels keep the expected 0.
  const float axial = smooth(0.955f), diag = smooth(1.3693f), two = smooth(0.955f + 0.955f);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int dx = std::abs(x - 8), dy = std::abs(y - 8);
      float expect = 0.0f;
      if (dx == 0 && dy == 0) expect = 1.0f;
      else if (dx + dy == 1) expect = axial;
      else if (dx == 1 && dy == 1) expect = diag;
      else if ((dx == 2 && dy == 0) || (dx == 0 && dy == 2)) expect = two;
      EXPECT_EQ(out[y * 16 + x], expect) << "pixel " << x << "," << y;
    }
  }
}

TEST(LipContour, InsideIsExactlyOneAndFeatherGoesOutward) {
  const LipContour c = LipContour::fromTemplateJson(tmpl("feather_px", "3"), 32);
  const auto kp = anchorsAt(32, {{8, 16}, {24, 16}, {16, 10}, {16, 22}});
  std::vector<float> out(32 * 32);
  c.contourF32Canvas(kp.data(), out.data());
  EXPECT_EQ(out[16 * 32 + 16], 1.0f);
  EXPECT_EQ(out[16 * 32 + 8], 1.0f);  // the left vertex is filled
  // One straight step costs 0.955 of the 3 px feather, so q is about 0.682 and the mask about
  // 0.761.
  const float q = 1.0f - 0.955f / 3.0f;
  EXPECT_EQ(out[16 * 32 + 7], (3.0f - (q + q)) * (q * q));  // one step to the left of the fill
  EXPECT_EQ(out[0], 0.0f);
  for (float v : out) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(LipContour, ShrinkLimitsTheMaskInsideTheCallersBox) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 32);
  const auto kp = anchorsAt(32, {{8, 16}, {24, 16}, {16, 12}, {16, 20}});
  std::vector<float> contour(32 * 32);
  c.contourF32Canvas(kp.data(), contour.data());
  std::vector<uint8_t> mask(32 * 32, 200);
  const Box B{2, 10, 40, 14};  // reaches past the canvas: clipped first
  // Shrinking takes the smaller of the existing byte and the contour, and only inside the clipped
  // box. A true result means that the contour reaches the canvas.
  EXPECT_TRUE(c.shrinkU8InPlace(kp.data(), B, mask.data()));
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const float v = contour[y * 32 + x];
      // The float mask becomes a byte by scaling with 255 and rounding halves to even; the
      // expected byte has to use the same rule.
      const uint8_t q = v <= 0 ? 0 : static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f));
      const bool inB = x >= 2 && y >= 10 && y < 14;
      EXPECT_EQ(mask[y * 32 + x], inB ? std::min<uint8_t>(200, q) : 200) << x << "," << y;
    }
  }
  // A contour wholly off the canvas clears the caller's box and reports false.
  const auto off = anchorsAt(32, {{100, 100}, {120, 100}, {110, 90}, {110, 110}});
  std::vector<uint8_t> m2(32 * 32, 9);
  EXPECT_FALSE(c.shrinkU8InPlace(off.data(), Box{0, 0, 4, 4}, m2.data()));
  EXPECT_EQ(m2[0], 0);
  EXPECT_EQ(m2[3 * 32 + 3], 0);
  // Pixel (4, 4) lies just outside the half-open box and keeps its 9.
  EXPECT_EQ(m2[4 * 32 + 4], 9);
  std::vector<float> zeros(32 * 32, 5.0f);
  c.contourF32Canvas(off.data(), zeros.data());
  for (float v : zeros) EXPECT_EQ(v, 0.0f);
}

TEST(LipContour, NonFiniteKeypointsGiveAnEmptyMask) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 32);
  std::vector<float> kp(63, NAN);
  std::vector<float> out(32 * 32, 5.0f);
  c.contourF32Canvas(kp.data(), out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
  // 3e38 is still a finite float, close to the type's limit, so a check for NaN or infinity on the
  // input alone would let it through. The mask must be empty all the same.
  std::vector<float> big(63, 3e38f);
  c.contourF32Canvas(big.data(), out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(LipContour, ConstructorKeepsItsWorkspaceBounds) {
  const double u[2] = {0, 0};
  // All nine rows lie within 0..20, so the first refusal below can only come from their number,
  // which is over the limit of 8.
  const int nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_THROW(LipContour(32, 2.0f, u, 1, nine, 9), std::runtime_error);
  const int bad[] = {21};
  EXPECT_THROW(LipContour(32, 2.0f, u, 1, bad, 1), std::runtime_error);
  LipContour c(32, 2.0f, u, 1, nine, 4);
  const double W[18] = {};
  // The shape agrees with itself, 2 rows for one vertex and 18 columns for nine anchors, which
  // leaves the anchor count as the reason to refuse.
  EXPECT_THROW(c.attachMap(W, W, 2, 18, nine, 9), std::runtime_error);
  try {
    // One vertex needs 2 rows and gets 4, while the 2 columns do fit the single anchor.
    c.attachMap(W, W, 4, 2, nine, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "lip_template.v1.json: lip_map shape does not match the template");
  }
}

}  // namespace
