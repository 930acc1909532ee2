// Reading the pi geometry from the manifest's unified block, and identifying the
// corpus geometry a donor bank was built with. A geometry that cannot be named
// exactly is refused: guessing it would place donor mouths in the wrong frame.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/zo_text.h"
#include "mouth/zo_json.h"
#include "mouth/zo_lip_contour.h"
#include "mouth/zo_saturate.h"
#include "mouth/zo_zizidav_pi.h"

namespace zo::tessera {
namespace {

using json::JVal;


// It never returns, so the code after a failed check can use the checked value without an else
// branch.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// Text for refusal messages: the int32 that truncToInt32 yields or, when it reports failure, the
// double itself through %g, so a number with no int32 form can still be quoted.
std::string intText(double v) {
  int32_t i = 0;
  return truncToInt32(v, &i) ? std::to_string(i) : text::format("%g", v);
}

// A float32 that must be a finite number: outside numbers are never read as 0.
float finiteFloat(const JVal& v, const std::string& what) {
  const float f = v.isNumber() ? static_cast<float>(v.num) : 0.0f;
  // Both widths are tested because narrowing can overflow: 1e39 is finite as a double but lies
  // beyond the float range of about 3.4e38.
  if (!v.isNumber() || !std::isfinite(v.num) || !std::isfinite(f)) refuse(what + " is not a finite number");
  return f;
}

// Spaces the canvas positions evenly from -1 to 1 with both ends included: canvas 5 gives -1,
// -0.5, 0, 0.5, 1. The caller must have checked that canvas is at least 1.
std::vector<float> pixelCentres(int canvas) {
  std::vector<float> g(static_cast<size_t>(canvas));
  // A single pixel would make the formula below divide 0 by 0 and store a NaN, so it gets the left
  // end of the range.
  if (canvas == 1) {
    g[0] = -1.0f;
    return g;
  }
  for (int k = 0; k < canvas; ++k) g[k] = static_cast<float>((2.0 * k) / (canvas - 1) - 1.0);
  return g;
}

}  // namespace

// A row's position here is the index carried in Cand and returned by pickCorpus. v2 and v3 differ
// only in padX, so only that pad's effect on the centroid can tell them apart.
const UnifiedPi::CorpusGeom UnifiedPi::kCorpusGeom[3] = {
    {"v1", 0.05f, 0.08f, 0.015f},
    {"v2", 0.10f, 0.08f, 0.074f},
    {"v3", 0.14f, 0.08f, 0.074f},
};

// Fills a local instance and returns it only after the last check, so a refusal never leaves the
// caller with a half-read geometry. The pads read here are the stamped ones, which
// corpusFromManifestJson later replaces.
UnifiedPi UnifiedPi::fromManifestJson(const std::string& manifestText, int canvas) {
  if (canvas < 1) refuse("teeth-pi: engine canvas " + std::to_string(canvas) + " is not a positive size");
  const JVal top = json::parseDocument(manifestText);
  const JVal* unified = top.find("unified");
  if (!unified) {
    refuse("teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the pi geometry it was baked with; refusing to guess one");
  }
  const JVal& pi = unified->req("pi");
  const JVal& mode = pi.req("mode");
  if (!mode.isString()) refuse("teeth-pi: unified.pi.mode is not a string");
  if (mode.str != "prop") {
    refuse("teeth-pi: unified.pi.mode '" + text::escapeControl(mode.str) +
           "' is a compose-mask geometry this port cannot name — fail loud, never adapt (the stamped-geometry rule)");
  }

  UnifiedPi g;
  g.canvas = canvas;
  g.mode = mode.str;
  // Optional key: when absent, the flag keeps its default of false. A boolean is taken as it
  // stands, and one string value also turns it on.
  if (const JVal* cr = pi.find("corner_recovery")) {
    if (cr->isBool()) g.cornerRecovery = cr->b;
    else if (cr->isString() && cr->str == "lip_landmark_half") g.cornerRecovery = true;
    else refuse("teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never be guessed");
  }

  const JVal& gs = pi.req("prop_gate_scale");
  // The range test below looks at the narrowed float, so a value such as 1e-60, positive as a
  // double, becomes 0 and is refused.
  g.propGateScale = gs.isNumber() ? static_cast<float>(gs.num) : 0.0f;
  // The gate's half-axes are scaled by it and divided by: it must be a usable size.
  if (!gs.isNumber() || !std::isfinite(g.propGateScale) || !(g.propGateScale > 0.0f)) {
    refuse("teeth-pi: unified.pi.prop_gate_scale is not a finite number above 0");
  }

  const JVal& li = pi.req("lip_idx");
  if (!li.isArray() || li.arr.empty()) refuse("teeth-pi: unified.pi.lip_idx is not a non-empty array");
  for (size_t i = 0; i < li.arr.size(); ++i) {
    const JVal& e = li.arr[i];
    if (!e.isNumber()) refuse("teeth-pi: unified.pi.lip_idx element " + std::to_string(i) + " is not a number");
    int32_t row = 0;
    // The row will index a keypoint frame of 63 floats, 21 rows of 3, so it is bounded here before
    // it is stored. Order and duplicates are kept as listed.
    if (!truncToInt32(e.num, &row) || row < 0 || row >= kKpRows) {
      refuse("teeth-pi: unified.pi.lip_idx names keypoint row " + intText(e.num) + ", and a keypoint row is 0..20");
    }
    g.lipIdx.push_back(row);
  }

  const JVal& lg = pi.req("lip_geom_params");
  if (!lg.isArray() || lg.arr.size() != 3) refuse("teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]");
  g.padX = finiteFloat(lg.arr[0], "teeth-pi: unified.pi.lip_geom_params element 0");
  g.padY = finiteFloat(lg.arr[1], "teeth-pi: unified.pi.lip_geom_params element 1");
  g.down = finiteFloat(lg.arr[2], "teeth-pi: unified.pi.lip_geom_params element 2");

  // The crop block and its canvas are both optional, but a stated canvas must equal the engine's,
  // since the grids below are built from the engine's size.
  if (const JVal* crop = unified->find("crop")) {
    if (const JVal* cc = crop->find("canvas")) {
      if (!cc->isNumber()) refuse("teeth-pi: unified.crop.canvas is not a number");
      int32_t c = 0;
      if (!truncToInt32(cc->num, &c) || c != canvas) {
        refuse("teeth-pi: engine renders at canvas " + std::to_string(canvas) + " but unified.crop.canvas is " + intText(cc->num));
      }
    }
  }

  g.gridX = pixelCentres(canvas);
  g.gridY = g.gridX;
  return g;
}

// Takes the candidates by value, so the sort leaves the caller's list alone.
int32_t UnifiedPi::pickCorpus(std::vector<Cand> cands, const double cCanon[2]) {
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.d < b.d; });
  std::string list;
  // Built before either check, because both refusals quote every distance, nearest first.
  for (const Cand& c : cands) list += std::string(" ") + kCorpusGeom[c.index].name + "=" + text::format("%.2f", c.d) + "px";
  // Written as a negated comparison so that a NaN in first place is refused too; a distance of
  // exactly 8 px still matches.
  if (cands.empty() || !(cands[0].d <= kMatchPx)) {
    refuse(text::format("teeth-pi: no corpus pi geometry matches this bank's c_canon (%.2f,%.2f) within %.2fpx —", cCanon[0],
                        cCanon[1], kMatchPx) +
           list + " — the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name");
  }
  // Being near is not enough: distances 1.0 and 3.5 are refused for a gap of 2.5 px, while 1.0 and
  // 4.5 pass. An exact tie is also refused here, so table order never decides a winner.
  if (cands.size() > 1 && cands[1].d - cands[0].d < kAmbiguousPx) {
    refuse(text::format("teeth-pi: corpus pi geometry is AMBIGUOUS (best two within %.2fpx) —", kAmbiguousPx) + list +
           " — refusing to guess the bank frame");
  }
  return cands[0].index;
}

// Tries each table geometry on the same keypoints, measures how far its centroid falls from the
// bank's, and lets pickCorpus choose or refuse.
UnifiedPi UnifiedPi::corpusFromManifestJson(const std::string& manifestText, int canvas, const float* xs, int n,
                                            const double cCanon[2], std::string* name) {
  if (!xs || n < 1) {
    refuse("teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing to fall back to the stamped geometry, which is the GRAPH's compose field");
  }
  UnifiedPi base = fromManifestJson(manifestText, canvas);
  // A NaN distance would compare as neither far nor near and pass as a match.
  if (!cCanon || !std::isfinite(cCanon[0]) || !std::isfinite(cCanon[1])) {
    refuse(cCanon ? text::format("teeth-pi: the bank's c_canon (%g,%g) is not a finite pixel position — refusing to identify a "
                                 "corpus frame against it",
                                 cCanon[0], cCanon[1])
                  : std::string("teeth-pi: no bank c_canon was supplied — refusing to identify a corpus frame without it"));
  }
  std::vector<Cand> cands;
  for (int32_t r = 0; r < 3; ++r) {
    // Each trial starts from the parsed manifest, so mode, lip rows, gate scale and grids are
    // shared and only the three pads vary.
    UnifiedPi g = base;
    g.padX = kCorpusGeom[r].padX;
    g.padY = kCorpusGeom[r].padY;
    g.down = kCorpusGeom[r].down;
    double cx = 0.0, cy = 0.0;
    g.canonicalCentroid(xs, n, &cx, &cy);
    const double dx = cx - cCanon[0], dy = cy - cCanon[1];
    // Straight-line pixel distance: offsets of 3 and 4 give 5, inside the 8 px limit. The table
    // index r travels with it because sorting loses the original position.
    cands.push_back(Cand{std::sqrt(dx * dx + dy * dy), r, cx, cy});
  }
  const int32_t best = pickCorpus(cands, cCanon);
  base.padX = kCorpusGeom[best].padX;
  base.padY = kCorpusGeom[best].padY;
  base.down = kCorpusGeom[best].down;
  // The name is optional and is written only once a geometry has been accepted; a refusal leaves
  // the caller's string untouched.
  if (name) *name = kCorpusGeom[best].name;
  return base;
}

}  // namespace zo::tessera
