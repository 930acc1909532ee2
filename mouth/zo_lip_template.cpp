// Reading lip_template.v1.json: every refusal names what is wrong in the
// template's own terms, in the order the keys are checked.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zo_text.h"
#include "mouth/zo_json.h"
#include "mouth/zo_lip_contour.h"
#include "mouth/zo_saturate.h"

namespace zo::tessera {
namespace {

using json::JVal;

// Stands in when a template or a map has no lip_idx key; a key that is present but malformed is
// refused instead.
const int kDefaultAnchors[] = {17, 18, 19, 20};

// Being noreturn, it lets callers test a pointer, refuse, and dereference it on the next line.
[[noreturn]] void refuse(const std::string& message) {
  throw std::runtime_error("lip_template.v1.json: " + message);
}

// A number from the template as printed in a refusal: its truncated int32 when
// finite, else its own spelling (nan, inf).
std::string intText(double v) {
  // A finite value beyond int32 prints as the end of the range, so 3e9 shows as 2147483647.
  int32_t i = 0;
  return truncToInt32(v, &i) ? std::to_string(i) : text::format("%g", v);
}

// There is no upper limit on the count here, because more than eight rows are acceptable when a
// lip_map follows; fromTemplateJson decides that once it has looked for the map. Order and
// duplicates are kept, and a duplicate weighs twice in the anchors' mean.
std::vector<int> readTemplateAnchors(const JVal& top) {
  const JVal* idx = top.find("lip_idx");
  if (!idx) return std::vector<int>(std::begin(kDefaultAnchors), std::end(kDefaultAnchors));
  if (!idx->isArray() || idx->arr.empty()) refuse("carries a `lip_idx` that is not a non-empty array");
  std::vector<int> rows;
  for (size_t i = 0; i < idx->arr.size(); ++i) {
    const JVal& e = idx->arr[i];
    if (!e.isNumber()) refuse("lip_idx element " + std::to_string(i) + " is not a number");
    int32_t row = 0;
    // Fractions are cut before the range test, so 17.9 is taken as row 17. The map's own anchors
    // are held to a stricter rule.
    if (!truncToInt32(e.num, &row) || row < 0 || row >= kKpRows) {
      refuse("lip_idx names keypoint row " + intText(e.num) + ", and a kd row is 0..20");
    }
    rows.push_back(row);
  }
  return rows;
}

// Unlike the template's list, this one is capped at eight at once and takes whole numbers only:
// 17.5 is refused, not cut to 17.
std::vector<int> readMapAnchors(const JVal& map) {
  const JVal* idx = map.find("lip_idx");
  if (!idx) return std::vector<int>(std::begin(kDefaultAnchors), std::end(kDefaultAnchors));
  if (!idx->isArray() || idx->arr.empty() || idx->arr.size() > static_cast<size_t>(LipContour::kMaxAnchors)) {
    refuse("lip_map lip_idx is not 1..8 kd rows");
  }
  std::vector<int> rows;
  for (const JVal& e : idx->arr) {
    // The range is written as a negated condition so that NaN fails it, and it comes before the
    // cast, which would be undefined for a value outside int.
    if (!e.isNumber() || !(e.num >= 0 && e.num <= kKpRows - 1) || std::trunc(e.num) != e.num) {
      refuse("lip_map lip_idx names a row outside 0..20");
    }
    rows.push_back(static_cast<int>(e.num));
  }
  return rows;
}

// The kind is tested as well as the value because a node of another kind keeps num at 0.0; a null
// in the matrix would otherwise pass as a zero weight.
double finiteCoefficient(const JVal& v) {
  if (!v.isNumber() || !std::isfinite(v.num)) refuse("lip_map carries a non-finite coefficient");
  return v.num;
}

// Checks everything into local vectors and touches the contour only in the last call, so a refusal
// never leaves a half-attached map.
void attachLipMap(const JVal& map, int canvas, int nv, LipContour& contour) {
  if (!map.isObject()) refuse("lip_map is not a JSON object");
  const JVal* schema = map.find("schema");
  if (!schema || !schema->isString() || schema->str != "lip-map-v1") {
    const std::string shown = schema && schema->isString() ? text::escapeControl(schema->str) : "?";
    refuse("lip_map declares schema '" + shown + "', not 'lip-map-v1' — this runtime cannot evaluate it");
  }
  const JVal* kind = map.find("kind");
  if (!kind || !kind->isString() || kind->str != "anchor-linear") refuse("lip_map kind is not 'anchor-linear'");
  const std::vector<int> anchors = readMapAnchors(map);
  const int nk = static_cast<int>(anchors.size());

  const JVal* W = map.find("W");
  const JVal* b = map.find("b");
  if (!W || !b || !W->isArray() || !b->isArray()) refuse("lip_map carries no W/b arrays");
  // Each vertex takes one row for x and one for y, and each anchor two columns. With 40 vertices
  // and 4 anchors, W is 80 rows of 8 and b has 80 entries. Both lengths are checked before the
  // loop, which indexes W and b by the same r.
  const size_t rows = 2 * static_cast<size_t>(nv);
  if (W->arr.size() != rows || b->arr.size() != rows) {
    refuse("lip_map W/b have " + std::to_string(W->arr.size()) + "/" + std::to_string(b->arr.size()) +
           " rows, not 2*nv=" + std::to_string(rows));
  }
  const size_t cols = 2 * static_cast<size_t>(nk);
  std::vector<double> w, off;
  w.reserve(rows * cols);
  off.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    const JVal& row = W->arr[r];
    if (!row.isArray() || row.arr.size() != cols) {
      refuse("lip_map W row " + std::to_string(r) + " is not " + std::to_string(cols) + " wide");
    }
    for (const JVal& e : row.arr) w.push_back(finiteCoefficient(e));
    off.push_back(finiteCoefficient(b->arr[r]));
  }

  // The map's canvas key is optional, but when present it must match, because the offsets in b are
  // added in canvas pixels and would be wrong on another side length.
  if (const JVal* mc = map.find("canvas")) {
    int32_t c = 0;
    if (!mc->isNumber() || !truncToInt32(mc->num, &c) || c != canvas) {
      refuse("lip_map was fitted on another canvas than this bundle composes on");
    }
  }
  contour.attachMap(w.data(), off.data(), static_cast<int>(rows), static_cast<int>(cols), anchors.data(), nk);
}

}  // namespace

// Validates the document key by key and builds the contour only from checked values. Parser errors
// are caught and reworded so they carry the same prefix as the other refusals.
LipContour LipContour::fromTemplateJson(const std::string& jsonText, int canvas) {
  JVal top;
  try {
    top = json::parseDocument(jsonText);
  } catch (const std::runtime_error& e) {
    refuse(std::string("is not parseable JSON (") + e.what() + ")");
  }
  if (!top.isObject()) refuse("is not a JSON object");

  const JVal* format = top.find("format");
  if (!format || !format->isString()) refuse("carries no string `format`");
  if (format->str != "lip-template-v1") {
    refuse("declares format '" + text::escapeControl(format->str) +
           "', not 'lip-template-v1' — this runtime cannot read it");
  }
  // A missing edge key is accepted as outward.
  if (const JVal* edge = top.find("edge"); edge && !(edge->isString() && edge->str == "outward")) {
    const std::string shown = edge->isString() ? text::escapeControl(edge->str) : "";
    refuse("declares edge '" + shown +
           "', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not compute");
  }

  const JVal* tc = top.find("canvas");
  if (!tc || !tc->isNumber()) refuse("carries no numeric `canvas`");
  int32_t templateCanvas = 0;
  // The number is truncated before it is compared, and a non-finite one fails the conversion and
  // is refused too.
  if (!truncToInt32(tc->num, &templateCanvas) || templateCanvas != canvas) {
    refuse("was baked on a " + intText(tc->num) + " canvas but this bundle composes on " + std::to_string(canvas) +
           " — refusing to deform a polygon onto a canvas it does not name");
  }

  const JVal* fp = top.find("feather_px");
  if (!fp || !fp->isNumber()) refuse("carries no numeric `feather_px`");
  const std::string fpText = text::format("%f", fp->num);
  // Written as a negation so that NaN is refused along with zero and negative widths.
  if (!(fp->num > 0)) refuse("declares feather_px " + fpText + ", which is not positive");
  const float featherPx = static_cast<float>(fp->num);
  // The feather divides every distance: it must be a usable float32 width.
  if (!std::isfinite(featherPx)) refuse("declares feather_px " + fpText + ", which is not a finite float32 width");
  // Positivity is tested again after narrowing: 1e-60 is a positive double but becomes 0 as a
  // float, and the feather is a divisor.
  if (!(featherPx > 0.0f)) refuse("declares feather_px " + fpText + ", which is not positive");

  // The row count fixes nv even when a map later supplies the vertex positions, since the map must
  // have 2 * nv rows. The coordinates are flattened to x, y pairs, the layout the contour indexes.
  const JVal* uc = top.find("u_canon");
  if (!uc || !uc->isArray() || uc->arr.empty()) refuse("carries no non-empty `u_canon` array");
  std::vector<double> uCanon;
  uCanon.reserve(2 * uc->arr.size());
  for (size_t r = 0; r < uc->arr.size(); ++r) {
    const JVal& row = uc->arr[r];
    if (!row.isArray() || row.arr.size() != 2) {
      refuse("u_canon row " + std::to_string(r) + " is not a 2-vector — this is not an nv x 2 template");
    }
    for (const JVal& e : row.arr) {
      if (!e.isNumber() || !std::isfinite(e.num)) {
        refuse("u_canon row " + std::to_string(r) + " carries a coordinate that is not a finite number");
      }
      uCanon.push_back(e.num);
    }
  }
  // The contour's vertex count and its arrays are int-indexed.
  if (uc->arr.size() > (size_t{1} << 24)) refuse("carries more `u_canon` rows than a contour can take");
  const int nv = static_cast<int>(uc->arr.size());

  std::vector<int> anchors = readTemplateAnchors(top);
  const JVal* map = top.find("lip_map");
  // The constructor refuses more than eight anchors, so a longer list is swapped for the four
  // defaults just to get through it; attachMap then overwrites them.
  if (anchors.size() > static_cast<size_t>(kMaxAnchors)) {
    if (!map) {
      refuse("lip_idx names " + std::to_string(anchors.size()) +
             " keypoint rows, and a template without a lip_map anchors on at most 8");
    }
    // The map brings its own anchor rows; the template's are checked but unused.
    anchors.assign(std::begin(kDefaultAnchors), std::end(kDefaultAnchors));
  }

  // The contour must exist first, because attachMap compares the map's shape with the stored
  // vertex count.
  LipContour contour(canvas, featherPx, uCanon.data(), nv, anchors.data(), static_cast<int>(anchors.size()));
  if (map) attachLipMap(*map, canvas, nv, contour);
  return contour;
}

}  // namespace zo::tessera
