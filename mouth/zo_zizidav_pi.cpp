// Evaluation of the pi geometry: ellipses, masks, boxes, centroids and shifts.
// Float32 throughout, in the order the compose graph evaluates it, so the masks
// match the director's own pixel for pixel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "mouth/zo_saturate.h"
#include "mouth/zo_zizidav_pi.h"

namespace zo::tessera {
namespace {

// Half-axes floor of the lip ellipse and of the teeth gate, normalized units.
constexpr float kLipMinAxis = 0.1f;
constexpr float kGateMinAxis = 0.004f;
// The gate opens as the mouth height ry goes from 0.02 to 0.03.
constexpr float kGateClosed = 0.02f;
constexpr float kGateRamp = 0.01f;

// Valid for s in 0..1 only, so callers clamp first: 0.5 gives 0.5 and 1 gives 1, but 1.5 would
// fall back to 0.
float smoothstep01(float s) { return (3.0f - (s + s)) * (s * s); }

// 1 well inside the ellipse, 0 outside, over a band of radius 10 / r256.
float ellValue(float gx, float gy, const UnifiedPi::EllParams& e) {
  // d is the distance in units of the half-axes, so it is 1 on the boundary. With r256 = 100 the
  // band is 0.1 wide: d = 0.95 gives t = 0.5 and a value of 0.5, and d <= 0.9 gives 1.
  const float u = (gx - e.cx) / e.ax;
  const float v = (gy - e.cy) / e.ay;
  const float d = std::sqrt(u * u + v * v);
  const float t = ((1.0f - d) * e.r256) / 10.0f;
  if (t < 0.0f) return 0.0f;
  return smoothstep01(std::min(t, 1.0f));
}

// 0 for anything not above 0 (NaN included), else min(v, 1) * 255 rounded half to even.
uint8_t quantize(float v) {
  if (!(v > 0.0f)) return 0;
  return static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f));
}

// Saturates instead of overflowing the cast; ellBox rules out non-finite ellipses before it calls
// this.
int32_t toBoxCoord(double v) {
  return static_cast<int32_t>(
      clampToInt64(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// The centre is the landmarks' mean, not the middle of their extent, and rx, ry are the largest
// deviations from it, hence the second loop. For x values 0, 0, 0 and 0.4 the centre is 0.1 and rx
// is 0.3.
UnifiedPi::LipStats UnifiedPi::lipStats(const float* kp) const {
  float sx = 0.0f, sy = 0.0f;
  for (int32_t k : lipIdx) {
    sx += kp[3 * k];
    sy += kp[3 * k + 1];
  }
  const float n = static_cast<float>(lipIdx.size());
  LipStats s{sx / n, sy / n, 0.0f, 0.0f};
  for (int32_t k : lipIdx) {
    s.rx = std::max(s.rx, std::fabs(kp[3 * k] - s.cx));
    s.ry = std::max(s.ry, std::fabs(kp[3 * k + 1] - s.cy));
  }
  return s;
}

UnifiedPi::EllParams UnifiedPi::ellParams(const LipStats& s, float pX, float pY, float minAx, float minAy,
                                          float scale, float dn) const {
  EllParams e;
  e.cx = s.cx;
  e.cy = s.cy + dn;
  e.ax = std::max(s.rx + pX, minAx) * scale;
  e.ay = std::max(s.ry + pY, minAy) * scale;
  e.r256 = std::sqrt(e.ax * e.ay) * 256.0f;
  return e;
}

// With corner recovery the lip ellipse grows until every lip landmark lies at
// least 5 / r0 inside its boundary band.
float UnifiedPi::lipScale(const float* kp, const LipStats& s) const {
  if (!cornerRecovery) return 1.0f;
  // These are ellParams' axes at scale 1, and the centre below includes the same downward offset;
  // they must stay in step with it, or the scale would be measured on a different ellipse.
  const float ax0 = std::max(s.rx + padX, kLipMinAxis);
  const float ay0 = std::max(s.ry + padY, kLipMinAxis);
  const float r0 = std::sqrt(ax0 * ay0) * 256.0f;
  const float cyDown = s.cy + down;
  float m = 0.0f;
  for (int32_t k : lipIdx) {
    const float a = (kp[3 * k] - s.cx) / ax0;
    const float b = (kp[3 * k + 1] - cyDown) / ay0;
    m = std::max(m, std::sqrt(a * a + b * b));
  }
  // With r0 = 50 and the farthest landmark at 1.05, the scale is 0.1 + 1.05 = 1.15. That puts the
  // landmark where the band reaches about 0.5, half of full value. The lower bound of 1 means the
  // ellipse never shrinks.
  return std::max(5.0f / r0 + m, 1.0f);
}

UnifiedPi::EllParams UnifiedPi::lipParams(const float* kp) const {
  const LipStats s = lipStats(kp);
  return ellParams(s, padX, padY, kLipMinAxis, kLipMinAxis, lipScale(kp, s), down);
}

UnifiedPi::EllParams UnifiedPi::gateParams(const float* kp, float* gate) const {
  const LipStats s = lipStats(kp);
  EllParams e;
  e.cx = s.cx;
  e.cy = s.cy;
  e.ax = std::max(s.rx, kGateMinAxis) * propGateScale;
  e.ay = std::max(s.ry, kGateMinAxis) * propGateScale;
  e.r256 = std::sqrt(e.ax * e.ay) * 256.0f;
  const float o = (s.ry - kGateClosed) / kGateRamp;
  *gate = o < 0.0f ? 0.0f : smoothstep01(std::min(o, 1.0f));
  return e;
}

void UnifiedPi::ellMask(const float* kp, float pX, float pY, float minAx, float minAy, float scale, float dn,
                        float* out) const {
  const EllParams e = ellParams(lipStats(kp), pX, pY, minAx, minAy, scale, dn);
  for (int i = 0; i < canvas; ++i) {
    float* row = out + static_cast<size_t>(i) * canvas;
    for (int j = 0; j < canvas; ++j) row[j] = ellValue(gridX[j], gridY[i], e);
  }
}

void UnifiedPi::lipMask(const float* kp, float* out) const {
  const LipStats s = lipStats(kp);
  ellMask(kp, padX, padY, kLipMinAxis, kLipMinAxis, lipScale(kp, s), down, out);
}

// gateParams is called for the gate factor alone; its ellipse is dropped because ellMask rebuilds
// the same one from these arguments. A change to the gate's axes has to be made in both places.
void UnifiedPi::propTeethGate(const float* kp, float* out) const {
  float gate = 0.0f;
  gateParams(kp, &gate);
  ellMask(kp, 0.0f, 0.0f, kGateMinAxis, kGateMinAxis, propGateScale, 0.0f, out);
  const size_t n = static_cast<size_t>(canvas) * canvas;
  for (size_t i = 0; i < n; ++i) out[i] = out[i] * gate;
}

// Maps -1..1 onto pixel centres 0 to canvas - 1 and adds a pixel of slack on each side. On a
// canvas of 257, a centre of 0 with half-axis 0.25 gives 96 - 1 = 95 and 160 + 2 = 162, so columns
// 95 to 161.
Box UnifiedPi::ellBox(const EllParams& e) const {
  // With fewer than two pixels the scale below would not be positive, so the whole canvas is used.
  if (canvas < 2) return Box{0, 0, canvas, canvas};
  const double cx = e.cx, cy = e.cy, ax = e.ax, ay = e.ay;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(ax) || !std::isfinite(ay)) return Box{};
  const double h = (canvas - 1) / 2.0;
  const int64_t c = canvas;
  const int64_t x0 = std::max<int64_t>(toBoxCoord(std::floor((cx - ax + 1.0) * h)) - int64_t{1}, 0);
  const int64_t y0 = std::max<int64_t>(toBoxCoord(std::floor((cy - ay + 1.0) * h)) - int64_t{1}, 0);
  const int64_t x1 = std::max(std::min<int64_t>(toBoxCoord(std::ceil((cx + ax + 1.0) * h)) + int64_t{2}, c), x0);
  const int64_t y1 = std::max(std::min<int64_t>(toBoxCoord(std::ceil((cy + ay + 1.0) * h)) + int64_t{2}, c), y0);
  // An ellipse past the right or lower edge still has a start beyond the canvas here; the last
  // clamp pulls both sides to the edge, which makes the box empty.
  return Box{static_cast<int32_t>(std::min(x0, c)), static_cast<int32_t>(std::min(y0, c)),
             static_cast<int32_t>(std::min(x1, c)), static_cast<int32_t>(std::min(y1, c))};
}

// Smallest box around both ellipses. The gate's ellipse is included even when the gate is closed;
// that can only enlarge the area visited, not change a pixel.
Box UnifiedPi::supportBox(const float* kp) const {
  float gate = 0.0f;
  const Box a = ellBox(lipParams(kp));
  const Box b = ellBox(gateParams(kp, &gate));
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The larger of the two wins, so the gate can add area beyond the lip ellipse but never darken it.
float UnifiedPi::piValue(int row, int col, const EllParams& lip, const EllParams& gateEll, float gate) const {
  const float lv = ellValue(gridX[col], gridY[row], lip);
  const float gv = ellValue(gridX[col], gridY[row], gateEll) * gate;
  return std::max(lv, gv);
}

// Evaluates both masks over the full canvas in two temporary float buffers; piU8Boxed uses the
// same formula but visits the support box alone.
void UnifiedPi::piU8(const float* kp, uint8_t* out) const {
  const size_t n = static_cast<size_t>(canvas) * canvas;
  std::vector<float> lip(n), gate(n);
  lipMask(kp, lip.data());
  propTeethGate(kp, gate.data());
  for (size_t i = 0; i < n; ++i) out[i] = quantize(std::max(lip[i], gate[i]));
}

void UnifiedPi::piU8Boxed(const float* kp, uint8_t* out) const {
  // Pixels outside the box are never visited, so they have to be zeroed first.
  std::memset(out, 0, static_cast<size_t>(canvas) * canvas);
  const Box box = clipToCanvas(supportBox(kp), canvas);
  if (box.empty()) return;
  float gate = 0.0f;
  const EllParams lip = lipParams(kp);
  const EllParams gateEll = gateParams(kp, &gate);
  for (int i = box.y0; i < box.y1; ++i) {
    uint8_t* row = out + static_cast<size_t>(i) * canvas;
    for (int j = box.x0; j < box.x1; ++j) row[j] = quantize(piValue(i, j, lip, gateEll, gate));
  }
}

bool UnifiedPi::piU8Centroid(const uint8_t* mask, double* cx, double* cy) const {
  return piU8Centroid(mask, Box{0, 0, canvas, canvas}, cx, cy);
}

// Every pixel at or above 128 weighs the same, whatever its value; since 0.5 * 255 rounds to 128,
// that means pi of about one half or more. cx is the mean column, cy the mean row, and both are
// left alone when no pixel qualifies.
bool UnifiedPi::piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const {
  const Box b = clipToCanvas(box, canvas);
  double sx = 0.0, sy = 0.0, count = 0.0;
  for (int i = b.y0; i < b.y1; ++i) {
    const uint8_t* row = mask + static_cast<size_t>(i) * canvas;
    for (int j = b.x0; j < b.x1; ++j) {
      if (row[j] >= 128) {
        sx += j;
        sy += i;
        count += 1.0;
      }
    }
  }
  if (count == 0.0) return false;
  *cx = sx / count;
  *cy = sy / count;
  return true;
}

void UnifiedPi::piU8ShrunkBy(const float* kp, const float* contour, const Box& box, uint8_t* out) const {
  std::memset(out, 0, static_cast<size_t>(canvas) * canvas);
  // The contour is read only inside the given box, because the caller's buffer may hold stale
  // values elsewhere.
  const Box region = clipToCanvas(intersect(supportBox(kp), box), canvas);
  if (region.empty()) return;
  float gate = 0.0f;
  const EllParams lip = lipParams(kp);
  const EllParams gateEll = gateParams(kp, &gate);
  for (int i = region.y0; i < region.y1; ++i) {
    const size_t base = static_cast<size_t>(i) * canvas;
    for (int j = region.x0; j < region.x1; ++j) {
      const float c = contour[base + j];
      // Skipping keeps the zero already written, and the negated test also catches NaN.
      if (!(c > 0.0f)) continue;
      out[base + j] = quantize(std::min(c, piValue(i, j, lip, gateEll, gate)));
    }
  }
}

// The mask in out is written even when the result is false; the shifts are set only on success.
bool UnifiedPi::piU8AndShift(const float* kp, const double cCanon[2], uint8_t* out, int* rowShift,
                             int* colShift) const {
  const Box box = supportBox(kp);
  piU8Boxed(kp, out);
  double cx = 0.0, cy = 0.0;
  if (!piU8Centroid(out, box, &cx, &cy)) return false;
  int32_t rs = 0, cs = 0;
  // A bank centroid that is not a finite position gives no shift rather than an undefined one.
  if (!truncToInt32(std::nearbyint(cy - cCanon[1]), &rs) || !truncToInt32(std::nearbyint(cx - cCanon[0]), &cs)) {
    return false;
  }
  *rowShift = rs;
  *colShift = cs;
  return true;
}

// Centroid of the pixels whose pi byte is >= 128, evaluated only inside the
// support box (which holds every non-zero pixel), without a canvas buffer.
bool UnifiedPi::boxedCentroid(const float* kp, double* cx, double* cy) const {
  const Box box = clipToCanvas(supportBox(kp), canvas);
  if (box.empty()) return false;
  float gate = 0.0f;
  const EllParams lip = lipParams(kp);
  const EllParams gateEll = gateParams(kp, &gate);
  double sx = 0.0, sy = 0.0, count = 0.0;
  for (int i = box.y0; i < box.y1; ++i) {
    for (int j = box.x0; j < box.x1; ++j) {
      // Quantizes before comparing so that the same pixels count as when piU8Centroid reads a
      // finished mask; a float threshold could differ at the rounding edge.
      if (quantize(piValue(i, j, lip, gateEll, gate)) >= 128) {
        sx += j;
        sy += i;
        count += 1.0;
      }
    }
  }
  if (count == 0.0) return false;
  *cx = sx / count;
  *cy = sy / count;
  return true;
}

// Averages the per-frame centroids, so a frame with a wide open mouth counts no more than a nearly
// closed one. xs holds n frames of 63 floats, 21 rows of 3; a null xs is treated as having no
// frames and ends in the exception.
void UnifiedPi::canonicalCentroid(const float* xs, int n, double* cx, double* cy) const {
  double sx = 0.0, sy = 0.0;
  int found = 0;
  for (int f = 0; xs && f < n; ++f) {
    double fx = 0.0, fy = 0.0;
    // A frame without a qualifying pixel is left out of the sum and the divisor alike, so it does
    // not pull the mean toward 0.
    if (!boxedCentroid(xs + static_cast<size_t>(f) * 63, &fx, &fy)) continue;
    sx += fx;
    sy += fy;
    ++found;
  }
  if (found == 0) {
    throw std::runtime_error("teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame is identified by");
  }
  *cx = sx / found;
  *cy = sy / found;
}

}  // namespace zo::tessera
