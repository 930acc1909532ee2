// Delivery masks of the teeth borrow: the mouth interior limited by the lip
// contour, so borrowed pixels never cross the lips.
#include <cstring>
#include <stdexcept>

#include "base/zo_text.h"
#include "mouth/zo_lip_contour.h"
#include "mouth/zo_zizidav_pi.h"

namespace zo::tessera {
namespace {

void requireSameCanvas(const LipContour& c, const UnifiedPi& pi) {
  if (c.canvas() != pi.canvas) {
    throw std::runtime_error(text::format("teeth-pi: the lip contour composes on canvas %d but the pi geometry on %d",
                                          c.canvas(), pi.canvas));
  }
}

}  // namespace

void LipContour::deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out) const {
  requireSameCanvas(*this, pi);
  const size_t side = static_cast<size_t>(canvas_);
  poly_.resize(2 * static_cast<size_t>(nv_));
  polygon(kp, poly_.data());
  const Box C = box(poly_.data());
  if (C.empty()) {
    std::memset(out, 0, side * side);
    return;
  }
  // Contour and pi are combined in float and quantized once.
  canvasScratch_.resize(side * side);
  contourF32(poly_.data(), C, canvasScratch_.data());
  pi.piU8ShrunkBy(kp, canvasScratch_.data(), C, out);
}

bool LipContour::deliveredU8AndShift(const float* kp, const UnifiedPi& pi, const double cCanon[2], uint8_t* out,
                                     int* rowShift, int* colShift) const {
  requireSameCanvas(*this, pi);
  // The shift comes from the unshrunk pi; both steps always run.
  const bool placed = pi.piU8AndShift(kp, cCanon, out, rowShift, colShift);
  const bool kept = shrinkU8InPlace(kp, pi.supportBox(kp), out);
  return placed && kept;
}

}  // namespace zo::tessera
