/*
 * Turns one frame's keypoints into a soft lip mask. The anchor keypoints place a polygon in canvas
 * pixels, a box bounds it, the scanline fill marks its inside, and a two-pass distance sweep over
 * the box gives the falloff that smoothstep turns into values from 1 inside to 0 at the feather
 * width. Data moves in that order, polygon, box, then contourF32, and an empty box means nothing
 * is drawn. The const methods share mutable scratch vectors, so a result left in one of them lasts
 * only until the next evaluation.
 */
#include "mouth/zo_lip_contour.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "mouth/zo_saturate.h"

namespace zo::tessera {
namespace {


// Rounded vertices are clamped to +-2^40 px: far beyond any canvas, and small
// enough that the 16.16 edge table (|x| * 65536 < 2^57) cannot overflow int64.
constexpr int64_t kCoordLimit = int64_t{1} << 40;

// Chamfer steps: axial and diagonal neighbour distances, in pixels.
constexpr float kAxial = 0.955f;
constexpr float kDiagonal = 1.3693f;
constexpr float kFar = 1e10f;

// C++ division truncates toward zero, so an inexact negative quotient comes out one too high: -7 /
// 2 gives -3 with a remainder, and the decrement makes it -4. drawEdge negates around this call to
// get a ceiling instead.
int64_t floorDiv(__int128 a, __int128 b) {  // b > 0
  __int128 q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return static_cast<int64_t>(q);
}

// One outline edge, drawn as the stepping line of the template tools, but only
// over the steps whose major coordinate lies in the box: the state at the first
// such step comes from the closed form of the stepping, so a vertex a million
// pixels away costs no more than one inside.
void drawEdge(int64_t xa, int64_t ya, int64_t xb, int64_t yb, int64_t w, int64_t h, uint8_t* out) {
  // Ordering the ends left to right means x only ever grows; sy alone carries the vertical
  // direction.
  if (xb < xa) {
    std::swap(xa, xb);
    std::swap(ya, yb);
  }
  const int64_t dx = xb - xa;
  const int64_t dy = ya <= yb ? yb - ya : ya - yb;
  const int64_t sy = yb >= ya ? 1 : -1;
  const bool xMajor = dx >= dy;
  const int64_t major = xMajor ? dx : dy;
  const int64_t minor = xMajor ? dy : dx;

  // kLo..kHi are the steps whose major coordinate is inside the box. A rising edge counts rows
  // downward from ya, so its limits are mirrored: with ya = 12 and h = 10 the steps run from 3
  // (row 9) to 12 (row 0).
  int64_t kLo = 0, kHi = major;
  if (xMajor) {
    kLo = std::max(kLo, -xa);
    kHi = std::min(kHi, w - 1 - xa);
  } else if (sy > 0) {
    kLo = std::max(kLo, -ya);
    kHi = std::min(kHi, h - 1 - ya);
  } else {
    kLo = std::max(kLo, ya - (h - 1));
    kHi = std::min(kHi, ya);
  }
  if (kLo > kHi) return;

  // After k steps the error term is e0 - 2*minor*k + 2*major*m with m minor steps,
  // and it always lies in [-2*minor, 2*major - 2*minor): that fixes m.
  int64_t m = 0;
  int64_t e = major - 2 * minor;
  if (kLo > 0) {
    // Jumping straight to step kLo needs 128-bit products, since two 41-bit lengths multiplied do
    // not fit in int64. For major 10, minor 3 and kLo 5, m is ceil(20 / 20) = 1 and e is 10 - 6 -
    // 30 + 20 = -6, just what five single steps would leave. Here major is above 0, because 0 <
    // kLo <= major.
    m = -floorDiv(-(__int128{2} * minor * kLo - major), __int128{2} * major);  // ceil
    e = static_cast<int64_t>(__int128{major} - 2 * minor - __int128{2} * minor * kLo + __int128{2} * major * m);
  }
  int64_t x = xMajor ? xa + kLo : xa + m;
  int64_t y = xMajor ? ya + sy * m : ya + sy * kLo;
  for (int64_t k = kLo; k <= kHi; ++k) {
    // The step range bounds the major coordinate only; the minor one can still leave the box, so
    // both are tested before the write.
    if (x >= 0 && x < w && y >= 0 && y < h) out[y * w + x] = 255;
    if (xMajor) ++x;
    else y += sy;
    if (e >= 0) {
      e -= 2 * minor;
    } else {
      e += 2 * (major - minor);
      if (xMajor) y += sy;
      else ++x;
    }
  }
}

// Gives 1 at distance 0 and 0 from featherPx outward. With d = 2 and a feather of 8, q is 0.75 and
// the result 1.5 * 0.5625 = 0.84375. The early return matters because the cubic is positive again
// for negative q.
float smoothstepFeather(float d, float featherPx) {
  const float q = 1.0f - d / featherPx;
  if (q <= 0.0f) return 0.0f;
  const float t = std::min(q, 1.0f);
  return (3.0f - (t + t)) * (t * t);
}

}  // namespace

// Disjoint boxes give an inverted result rather than a normalized one, so callers test empty()
// before using its sides.
Box intersect(const Box& a, const Box& b) {
  return Box{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

Box clipToCanvas(const Box& b, int canvas) {
  const int32_t c = std::max(canvas, 0);
  return intersect(b, Box{0, 0, c, c});
}

LipContour::LipContour(int canvas, float featherPx, const double* uCanon, int nv, const int* lipIdx, int nLip)
    : canvas_(canvas), featherPx_(featherPx), nv_(nv) {
  // Cheap guards of the memory the evaluation touches; the template reader has
  // already refused everything else with its own texts.
  if (canvas < 0) throw std::runtime_error("lip_template.v1.json: a lip contour needs a canvas side of 0 or more");
  if (nv < 1 || !uCanon) throw std::runtime_error("lip_template.v1.json: a lip contour needs at least one vertex");
  if (nLip < 1 || nLip > kMaxAnchors || !lipIdx) {
    throw std::runtime_error("lip_template.v1.json: a lip contour anchors on 1 to 8 keypoint rows");
  }
  for (int i = 0; i < nLip; ++i) {
    if (lipIdx[i] < 0 || lipIdx[i] >= kKpRows) throw std::runtime_error("lip_template.v1.json: a lip contour anchor row is outside 0..20");
  }
  uCanon_.assign(uCanon, uCanon + 2 * static_cast<size_t>(nv));
  lipIdx_.assign(lipIdx, lipIdx + nLip);
}

// Every check comes before the first assignment, so a refused map leaves the contour as it was.
// The anchors are replaced together with W because W's columns are the x, y pairs of exactly these
// rows, and a non-empty W_ is what switches polygon() to the map.
void LipContour::attachMap(const double* W, const double* b, int rows, int cols, const int* mapIdx, int nk) {
  if (rows != 2 * nv_ || cols != 2 * nk || nk < 1 || nk > kMaxAnchors || !W || !b || !mapIdx) {
    throw std::runtime_error("lip_template.v1.json: lip_map shape does not match the template");
  }
  for (int i = 0; i < nk; ++i) {
    if (mapIdx[i] < 0 || mapIdx[i] >= kKpRows) throw std::runtime_error("lip_template.v1.json: lip_map shape does not match the template");
  }
  W_.assign(W, W + static_cast<size_t>(rows) * static_cast<size_t>(cols));
  b_.assign(b, b + rows);
  nCols_ = cols;
  lipIdx_.assign(mapIdx, mapIdx + nk);
}

void LipContour::polygon(const float* kp, double* out) const {
  const double half = canvas_ * 0.5;
  const int nk = static_cast<int>(lipIdx_.size());
  double ax[kMaxAnchors], ay[kMaxAnchors];
  double mx = 0.0, my = 0.0;
  for (int i = 0; i < nk; ++i) {
    const int k = lipIdx_[i];
    // Keypoints are in -1..1 across the canvas: on a side of 256, 0 lands at 128 and 0.5 at 192.
    // The third float of each row is not read.
    ax[i] = (static_cast<double>(kp[3 * k]) + 1.0) * half;
    ay[i] = (static_cast<double>(kp[3 * k + 1]) + 1.0) * half;
    mx += ax[i];
    my += ay[i];
  }
  mx /= nk;
  my /= nk;

  const int rows = 2 * nv_;
  if (!W_.empty()) {
    double a[2 * kMaxAnchors];
    for (int i = 0; i < nk; ++i) {
      a[2 * i] = ax[i] - mx;
      a[2 * i + 1] = ay[i] - my;
    }
    // Each output is the anchors' mean plus an offset plus a weighted sum of the centred anchors;
    // even rows are x, odd rows y. Because the anchors are centred first, moving them all together
    // moves the polygon by the same amount without changing its shape.
    for (int j = 0; j < rows; ++j) {
      const double* wRow = W_.data() + static_cast<size_t>(j) * static_cast<size_t>(nCols_);
      double s = b_[j];
      for (int c = 0; c < nCols_; ++c) s += wRow[c] * a[c];
      out[j] = ((j & 1) ? my : mx) + s;
    }
    return;
  }

  // Template polygon in units of the anchors' half-extent; a degenerate extent
  // collapses the polygon onto the anchors' mean instead of dividing by zero.
  double sx = 0.0, sy = 0.0;
  for (int i = 0; i < nk; ++i) {
    sx = std::max(sx, std::fabs(ax[i] - mx));
    sy = std::max(sy, std::fabs(ay[i] - my));
  }
  if (sx < 1e-6) sx = 1e-6;
  if (sy < 1e-6) sy = 1e-6;
  for (int v = 0; v < nv_; ++v) {
    out[2 * v] = sx * uCanon_[2 * v] + mx;
    out[2 * v + 1] = sy * uCanon_[2 * v + 1] + my;
  }
}

Box LipContour::box(const double* poly) const {
  double minx = poly[0], maxx = poly[0], miny = poly[1], maxy = poly[1];
  for (int v = 0; v < nv_; ++v) {
    const double x = poly[2 * v], y = poly[2 * v + 1];
    if (!std::isfinite(x) || !std::isfinite(y)) return Box{};  // no pixel can be placed
    minx = std::min(minx, x);
    maxx = std::max(maxx, x);
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
  // The margin is the feather plus two pixels, rounded outward, and the extra 1 makes the upper
  // side exclusive. With a feather of 4, x from 10.3 to 20.2 gives floor(4.3) = 4 and ceil(26.2) +
  // 1 = 28, so columns 4 to 27.
  const double m = static_cast<double>(featherPx_) + 2.0;
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  const int64_t c = canvas_;
  const int64_t x0 = std::max<int64_t>(clampToInt64(std::floor(minx - m), lo, hi), 0);
  const int64_t y0 = std::max<int64_t>(clampToInt64(std::floor(miny - m), lo, hi), 0);
  // Raising the end to at least the start turns a polygon beyond the canvas into an empty box
  // instead of an inverted one. The + 1 is done in int64, so a saturated coordinate cannot
  // overflow.
  const int64_t x1 = std::max(std::min(clampToInt64(std::ceil(maxx + m), lo, hi) + 1, c), x0);
  const int64_t y1 = std::max(std::min(clampToInt64(std::ceil(maxy + m), lo, hi) + 1, c), y0);
  return Box{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1), static_cast<int32_t>(y1)};
}

void LipContour::fillScanline(const double* poly, const Box& bx, uint8_t* out) const {
  const int64_t w = static_cast<int64_t>(bx.x1) - bx.x0;
  const int64_t h = static_cast<int64_t>(bx.y1) - bx.y0;
  if (w < 1 || h < 1) return;
  std::memset(out, 0, static_cast<size_t>(w * h));

  // Vertices are rounded to whole pixels and made relative to the box, matching the box-sized
  // output buffer.
  auto vx = [&](int v) { return clampToInt64(std::nearbyint(poly[2 * v]), -kCoordLimit, kCoordLimit) - bx.x0; };
  auto vy = [&](int v) { return clampToInt64(std::nearbyint(poly[2 * v + 1]), -kCoordLimit, kCoordLimit) - bx.y0; };

  edges_.clear();
  for (int v = 1; v <= nv_; ++v) {
    // The modulo closes the polygon: the last round joins vertex nv - 1 to vertex 0.
    const int a = v - 1, b = v % nv_;
    const int64_t xa = vx(a), ya = vy(a), xb = vx(b), yb = vy(b);
    drawEdge(xa, ya, xb, yb, w, h, out);
    // A horizontal edge has no x step per row and would divide by zero below; its pixels are
    // already drawn by the outline.
    if (ya == yb) continue;
    const bool down = ya < yb;
    const int64_t ux = down ? xa : xb, uy = down ? ya : yb;
    const int64_t lx = down ? xb : xa, ly = down ? yb : ya;
    // Edges are stored from top to bottom with x and slope in 16.16: (2,0) to (5,2) gets slope 3 *
    // 65536 / 2 = 98304, which is 1.5 pixels per row.
    edges_.push_back(Edge{uy, ly, ux * 65536, ((lx - ux) * 65536) / (ly - uy)});
  }
  if (edges_.empty()) return;

  int64_t ystart = h, yend = 0;
  for (const Edge& e : edges_) {
    ystart = std::min(ystart, e.ymin);
    yend = std::max(yend, e.ymax);
  }
  ystart = std::max<int64_t>(ystart, 0);
  yend = std::min(yend, h);
  for (int64_t y = ystart; y < yend; ++y) {
    crossings_.clear();
    for (const Edge& e : edges_) {
      // The lower end is excluded, so a vertex where one edge ends and the next begins counts
      // once. That keeps the crossings of a row in pairs.
      if (e.ymin <= y && y < e.ymax) crossings_.push_back(e.x + (y - e.ymin) * e.slope);
    }
    std::sort(crossings_.begin(), crossings_.end());
    uint8_t* row = out + y * w;
    for (size_t i = 0; i + 1 < crossings_.size(); i += 2) {
      // The left crossing rounds up and the right one down, so only whole pixels between them are
      // filled: crossings at 2.5 and 6.5 fill columns 3 to 6.
      const int64_t c0 = std::max<int64_t>((crossings_[i] + 65535) >> 16, 0);
      const int64_t c1 = std::min<int64_t>(crossings_[i + 1] >> 16, w - 1);
      if (c0 <= c1) std::memset(row + c0, 255, static_cast<size_t>(c1 - c0 + 1));
    }
  }
}

// Writes just the pixels of the clipped box; the rest of canvasOut keeps what it held, so callers
// clear it first or read only inside the box.
void LipContour::contourF32(const double* poly, const Box& box, float* canvasOut) const {
  // Only pixels of the canvas are ever written, whatever box a caller passes.
  const Box bx = clipToCanvas(box, canvas_);
  if (bx.empty()) return;
  const int w = bx.x1 - bx.x0, h = bx.y1 - bx.y0;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  fill_.resize(n);
  dist_.resize(n);
  fillScanline(poly, bx, fill_.data());

  float* d = dist_.data();
  for (size_t i = 0; i < n; ++i) d[i] = fill_[i] ? 0.0f : kFar;
  // The first sweep carries distance down and to the right from neighbours it has already settled:
  // a pixel two columns right of the fill gets 2 * 0.955 = 1.91. Filled pixels keep 0.
  for (int y = 0; y < h; ++y) {
    float* row = d + static_cast<size_t>(y) * w;
    const float* up = y > 0 ? row - w : nullptr;
    const uint8_t* inside = fill_.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      if (inside[x]) continue;
      float v = kFar;
      if (x > 0) v = std::min(v, row[x - 1] + kAxial);
      if (up) {
        v = std::min(v, up[x] + kAxial);
        if (x > 0) v = std::min(v, up[x - 1] + kDiagonal);
        if (x + 1 < w) v = std::min(v, up[x + 1] + kDiagonal);
      }
      row[x] = v;
    }
  }
  // The second sweep runs in the opposite order and starts from the first one's value, so pixels
  // left of or above the fill get their distance too. Reversing either loop would read neighbours
  // not yet updated.
  for (int y = h - 1; y >= 0; --y) {
    float* row = d + static_cast<size_t>(y) * w;
    const float* down = y + 1 < h ? row + w : nullptr;
    const uint8_t* inside = fill_.data() + static_cast<size_t>(y) * w;
    for (int x = w - 1; x >= 0; --x) {
      if (inside[x]) continue;
      float v = row[x];
      if (x + 1 < w) v = std::min(v, row[x + 1] + kAxial);
      if (down) {
        v = std::min(v, down[x] + kAxial);
        if (x + 1 < w) v = std::min(v, down[x + 1] + kDiagonal);
        if (x > 0) v = std::min(v, down[x - 1] + kDiagonal);
      }
      row[x] = v;
    }
  }
  for (int y = 0; y < h; ++y) {
    const float* row = d + static_cast<size_t>(y) * w;
    float* dst = canvasOut + static_cast<size_t>(bx.y0 + y) * static_cast<size_t>(canvas_) + bx.x0;
    for (int x = 0; x < w; ++x) dst[x] = smoothstepFeather(row[x], featherPx_);
  }
}

void LipContour::contourF32Canvas(const float* kp, float* out) const {
  const size_t side = static_cast<size_t>(canvas_);
  std::memset(out, 0, side * side * sizeof(float));
  poly_.resize(2 * static_cast<size_t>(nv_));
  polygon(kp, poly_.data());
  contourF32(poly_.data(), box(poly_.data()), out);
}

// Lowers each mask byte in B to the quantized contour and leaves bytes outside B alone. An empty B
// changes nothing and returns false.
bool LipContour::shrinkU8InPlace(const float* kp, const Box& callerBox, uint8_t* mask) const {
  const Box B = clipToCanvas(callerBox, canvas_);
  const size_t side = static_cast<size_t>(canvas_);
  poly_.resize(2 * static_cast<size_t>(nv_));
  polygon(kp, poly_.data());
  const Box C = box(poly_.data());
  const Box I = intersect(B, C);
  if (B.empty()) return false;
  // Without overlap the contour counts as 0 everywhere in B, so the region is cleared.
  if (C.empty() || I.empty()) {
    for (int y = B.y0; y < B.y1; ++y) std::memset(mask + y * side + B.x0, 0, static_cast<size_t>(B.x1 - B.x0));
    return false;
  }
  // The buffer may hold an earlier frame outside C. That is harmless only because the loop below
  // reads it within I, which lies inside C.
  canvasScratch_.resize(side * side);
  contourF32(poly_.data(), C, canvasScratch_.data());

  bool any = false;
  for (int y = B.y0; y < B.y1; ++y) {
    uint8_t* row = mask + y * side;
    if (y < I.y0 || y >= I.y1) {
      std::memset(row + B.x0, 0, static_cast<size_t>(B.x1 - B.x0));
      continue;
    }
    const float* c = canvasScratch_.data() + y * side;
    for (int x = B.x0; x < I.x0; ++x) row[x] = 0;
    for (int x = I.x1; x < B.x1; ++x) row[x] = 0;
    for (int x = I.x0; x < I.x1; ++x) {
      const float v = c[x];
      const uint8_t q = !(v > 0.0f) ? 0 : static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f));
      // The minimum can only lower a byte: a mask of 200 under a contour of 0.5 becomes 128, while
      // a mask of 90 stays 90.
      row[x] = std::min(row[x], q);
      any = any || row[x] != 0;
    }
  }
  return any;
}

}  // namespace zo::tessera
