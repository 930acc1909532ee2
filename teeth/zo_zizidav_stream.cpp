// The stream borrow: crops to the pass's byte canvas, their delivered masks and
// mouth shifts from the keypoints, and result windows written back as deltas.
#include "zo/zo_zizidav_stream.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "mouth/zo_lip_contour.h"
#include "mouth/zo_zizidav_pi.h"
#include "teeth/zo_pass_internal.h"

namespace zo::tessera {
namespace {

// The float nearest 1 / 255: a byte's value on the 0..1 scale.
constexpr float kByteUnit = 0.003921569f;
constexpr const char* kLipTemplateMember = "lip_template.v1.json";

// The side is widened to size_t before the multiplication, so the product is not formed in int.
size_t area(int64_t side) { return static_cast<size_t>(side) * static_cast<size_t>(side); }

// Refuses a result that cannot be written into a side x side crop at the stamp's
// window, before any of it is written.
void checkWriteBack(int side, const FrameResult& r, const GeometryStamp& s) {
  // Counted in 64 bits: three bytes per window pixel. A 96x64 stamp window needs exactly 18432
  // bytes, and a longer buffer is refused just like a shorter one.
  const int64_t want = int64_t{s.window_w} * s.window_h * 3;
  if (static_cast<int64_t>(r.window.size()) != want) {
    throw std::runtime_error("teeth stream: window " + std::to_string(r.window.size()) +
                             " bytes does not match the stamp window " + std::to_string(s.window_h) + "x" +
                             std::to_string(s.window_w) + " — refusing to write back");
  }
  // The far edges may touch the crop's border but not pass it: on a 256 crop, x0 = 160 with a
  // width of 96 ends at 256 and passes, while x0 = 161 is refused. Widening the sums first keeps a
  // large stamp value from overflowing int.
  if (s.window_x0 < 0 || s.window_y0 < 0 || int64_t{s.window_x0} + s.window_w > side ||
      int64_t{s.window_y0} + s.window_h > side) {
    throw std::runtime_error(text::format("teeth stream: stamp window %dx%d at (%d,%d) escapes the %dx%d crop — refusing to write back",
                                          s.window_h, s.window_w, s.window_x0, s.window_y0, side, side));
  }
}

// The crop value p moved by the change from its own byte to the result byte b,
// before clamping.
float deltaMoved(float p, uint8_t b) {
  // Subtracting the crop's own quantized value leaves only the change the pass made, so a pixel
  // whose byte comes back unchanged keeps its exact float. If p is 0.502 with own byte 128, a
  // result byte of 138 adds 10/255 and gives about 0.541.
  const float q = static_cast<float>(pass::unitToByte(p)) * kByteUnit;
  return (static_cast<float>(b) * kByteUnit - q) + p;
}

}  // namespace

// Takes its own copy of the geometry and throws unless the bank's stamp is square and agrees with
// that geometry's canvas. The buffers are sized only after these checks.
StreamBorrow::StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg, const UnifiedPi& geometry,
                           const std::string& lipTemplateJson)
    : pass(bank, head, cfg), pi(std::make_unique<UnifiedPi>(geometry)) {
  const GeometryStamp& s = pass.stamp;
  if (s.canvas_w != s.canvas_h) {
    throw std::runtime_error("teeth stream: non-square compose canvas " + std::to_string(s.canvas_w) + "x" +
                             std::to_string(s.canvas_h) + " — zo_core renders a square crop");
  }
  if (s.canvas_w != pi->canvas) {
    throw std::runtime_error("teeth stream: manifest pi canvas " + std::to_string(pi->canvas) + " != bank compose canvas " +
                             std::to_string(s.canvas_w) +
                             " — refusing to compose a mouth on a canvas the stamp does not name");
  }
  side = s.canvas_w;
  refCentre = bank.c_canon;
  if (lipTemplateJson.empty()) {
    log::line(text::format("[borrow] !!! delivery mask: ELLIPSE — this bundle carries no %s, so it serves the over-covering elliptical mask the contour replaces. BACKFILL IT: models/lumenta-2/tools/bake_lip_templates",
                           kLipTemplateMember));
  } else {
    // A non-null lip is what makes pushSynth take the contour path, so the kind of mask is settled
    // here for the object's life.
    lip = std::make_unique<LipContour>(LipContour::fromTemplateJson(lipTemplateJson, side));
    log::line(text::format("[borrow] delivery mask: LIP CONTOUR (%d verts, feather %.1f px) — the ellipse is not reachable in this session",
                           lip->nv(), static_cast<double>(lip->featherPx())));
  }
  // Allocated once and overwritten by later pushes: three interleaved bytes per pixel for the
  // canvas, one for the mask. A side of 256 gives 196608 and 65536 bytes.
  canvas.assign(area(side) * 3, 0);
  mask.assign(area(side), 0);
}

StreamBorrow::~StreamBorrow() = default;

// The crop comes without a length, so the caller must supply one of the stamp's side, as fixed at
// construction.
bool StreamBorrow::push(const float* crop, const float* keypoints, FrameResult* out) {
  pass::cropToCanvas(crop, area(side), canvas.data());
  return pushSynth(keypoints, out);
}

// Reads 4 * side * side bytes and drops the alpha; the color bytes go to the canvas unconverted,
// without the float step of push.
bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult* out) {
  const size_t pixels = area(side);
  for (size_t p = 0; p < pixels; ++p) {
    canvas[3 * p] = rgba[4 * p];
    canvas[3 * p + 1] = rgba[4 * p + 1];
    canvas[3 * p + 2] = rgba[4 * p + 2];
  }
  return pushSynth(keypoints, out);
}

// Common tail of both pushes. It reads the canvas member, so the caller must have filled it for
// this frame first.
bool StreamBorrow::pushSynth(const float* keypoints, FrameResult* out) {
  int shift[2] = {0, 0};
  const bool placed = lip ? lip->deliveredU8AndShift(keypoints, *pi, refCentre.data(), mask.data(), &shift[0], &shift[1])
                          : pi->piU8AndShift(keypoints, refCentre.data(), mask.data(), &shift[0], &shift[1]);
  // Without a shift the pass derives one from the mask (an empty one skips the frame).
  const bool emitted = pass.push(frameNo, canvas.data(), mask.data(), placed ? shift : nullptr, out);
  // The number advances even when nothing was emitted, so it counts pushes and not results.
  ++frameNo;
  return emitted;
}

bool StreamBorrow::flush(FrameResult* out) { return pass.flush(out); }

// Works in place on a planar float crop of three side x side planes, while the result window is
// interleaved.
void StreamBorrow::writeWindowDelta(float* crop, int side, const FrameResult& r, const GeometryStamp& s) {
  // Comes before the size check, so a skipped result leaves the crop as it is and its window is
  // not examined.
  if (r.skipped) return;
  checkWriteBack(side, r, s);
  const size_t plane = area(side);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < s.window_h; ++i) {
      // Plane, then row, then column: with side 256, c = 1, window_y0 = 100 and window_x0 = 80,
      // the first row starts at 65536 + 25600 + 80 = 91216.
      float* row = crop + c * plane + static_cast<size_t>(s.window_y0 + i) * static_cast<size_t>(side) + s.window_x0;
      const uint8_t* win = r.window.data() + static_cast<size_t>(i) * static_cast<size_t>(s.window_w) * 3 + c;
      for (int j = 0; j < s.window_w; ++j) {
        const float v = deltaMoved(row[j], win[3 * j]);
        // Written so that a NaN fails the comparison and becomes 0, where std::min and std::max
        // alone could let it through.
        row[j] = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
      }
    }
}

void StreamBorrow::writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& s) {
  // A negative side would wrap in area(), where -1 squares to 1, so it is turned into zero pixels
  // here.
  const size_t pixels = side > 0 ? area(side) : 0;
  // Alpha is set across the whole crop before the skip test, so a skipped frame comes out opaque
  // too.
  for (size_t p = 0; p < pixels; ++p) rgba[4 * p + 3] = 255;
  if (r.skipped) return;
  checkWriteBack(side, r, s);
  for (int i = 0; i < s.window_h; ++i) {
    uint8_t* row = rgba + (static_cast<size_t>(s.window_y0 + i) * static_cast<size_t>(side) + s.window_x0) * 4;
    const uint8_t* win = r.window.data() + static_cast<size_t>(i) * static_cast<size_t>(s.window_w) * 3;
    for (int j = 0; j < s.window_w; ++j)
      for (int c = 0; c < 3; ++c) {
        uint8_t& px = row[4 * j + c];
        const float v = deltaMoved(static_cast<float>(px / 255.0), win[3 * j + c]);
        if (!(v > 0.0f)) {
          px = 0;
          continue;
        }
        const double d = static_cast<double>(std::min(v, 1.0f)) * 255.0;
        // Rounds to the nearest byte instead of truncating, since the float steps can land just
        // under a whole number: 109.99999 must become 110, not 109.
        px = d >= 255.0 ? uint8_t{255} : static_cast<uint8_t>(std::nearbyint(d));
      }
  }
}

const char* StreamBorrow::backend() const { return "cpu"; }

// Reports no split and leaves the caller's array unwritten.
bool StreamBorrow::hostSplit(double*) const { return false; }

}  // namespace zo::tessera
