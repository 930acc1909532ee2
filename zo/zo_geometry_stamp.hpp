// Where the teeth borrow works on a rendered face crop: the compose canvas, the
// mouth window inside it, the band of the window the reference bank stores per
// donor, the largest mouth shift and the margin stored around the band. Every
// size is in canvas pixels; rows grow downward, ranges are half-open.
#ifndef ZO_GEOMETRY_STAMP_HPP
#define ZO_GEOMETRY_STAMP_HPP

#include <array>
#include <cstdint>

#include "zo/zo_export.h"

namespace zo::tessera {

// Twelve int32 in this order; the exported functions hand it out as twelve ints.
struct ZO_API GeometryStamp {
  int32_t canvas_w = 0;
  int32_t canvas_h = 0;
  int32_t window_x0 = 0;
  int32_t window_y0 = 0;
  int32_t window_w = 0;
  int32_t window_h = 0;
  int32_t pad = 0;  // largest mouth shift per axis, and the largest donor move
  int32_t band_r0 = 0;
  int32_t band_r1 = 0;
  int32_t band_c0 = 0;
  int32_t band_c1 = 0;
  int32_t shift_margin = 0;  // rows and columns stored beyond the band on each side

  // One stored patch: band_r1 - band_r0 + 2 x shift_margin rows and
  // band_c1 - band_c0 + 2 x shift_margin columns, in 64 bits (the fields may be
  // anything a sidecar says).
  int64_t stored_h() const;
  int64_t stored_w() const;

  // Returns when the stamp is coherent; otherwise throws std::runtime_error
  // "teeth: GeometryStamp incoherent:" followed by every failed rule's text, each
  // as one blank, the text and ";". Sums are taken in 64 bits, so fields near the
  // int32 limits cannot wrap into a pass.
  void validate() const;

  // The twelve fields in order, to and from the exported int layout.
  std::array<int32_t, 12> fields() const;
  static GeometryStamp fromFields(const int32_t* v);

  // Written out rather than defaulted: hosts may compile this header as C++17.
  bool operator==(const GeometryStamp& o) const { return fields() == o.fields(); }
  bool operator!=(const GeometryStamp& o) const { return !(*this == o); }
};

// The stamp's fields and their sidecar keys, in field order.
inline constexpr std::array<int32_t GeometryStamp::*, 12> kStampFields = {
    &GeometryStamp::canvas_w, &GeometryStamp::canvas_h, &GeometryStamp::window_x0, &GeometryStamp::window_y0,
    &GeometryStamp::window_w, &GeometryStamp::window_h, &GeometryStamp::pad,       &GeometryStamp::band_r0,
    &GeometryStamp::band_r1,  &GeometryStamp::band_c0,  &GeometryStamp::band_c1,   &GeometryStamp::shift_margin};
inline constexpr std::array<const char*, 12> kStampKeys = {
    "canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h",
    "pad",      "band_r0",  "band_r1",   "band_c0",   "band_c1",  "shift_margin"};

}  // namespace zo::tessera

#endif
