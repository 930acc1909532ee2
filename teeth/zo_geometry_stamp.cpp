#include "zo/zo_geometry_stamp.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace zo::tessera {

int64_t GeometryStamp::stored_h() const {
  return int64_t{band_r1} - band_r0 + 2 * int64_t{shift_margin};
}

int64_t GeometryStamp::stored_w() const {
  return int64_t{band_c1} - band_c0 + 2 * int64_t{shift_margin};
}

void GeometryStamp::validate() const {
  // Every field widened once: no sum below can leave int64.
  const int64_t cw = canvas_w, ch = canvas_h, x0 = window_x0, y0 = window_y0, w = window_w, h = window_h;
  const int64_t p = pad, r0 = band_r0, r1 = band_r1, c0 = band_c0, c1 = band_c1, m = shift_margin;
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

  std::string failed;
  const auto rule = [&](bool fails, const char* text) {
    if (fails) failed += std::string(" ") + text + ";";
  };
  rule(w < 1 || h < 1, "window dims must be positive");
  rule(x0 < 0 || x0 + w > cw, "window x-range escapes canvas");
  rule(y0 < 0 || y0 + h > ch, "window y-range escapes canvas");
  rule(r0 < 0 || r1 <= r0 || r1 > h, "band rows escape window");
  rule(c0 < 0 || c1 <= c0 || c1 > w, "band cols escape window");
  rule(m < 0 || p < 1, "pad/shift_margin must be positive");
  rule(p + r0 < m || h + 2 * p < p + r1 + m, "stored band rows escape patch");
  rule(p + c0 < m || w + 2 * p < p + c1 + m, "stored band cols escape patch");
  // A stamp the rules above accept may still name a patch no int32 size can hold
  // (a window and pad near the limit); every user sizes patches in int32.
  rule(stored_h() > kInt32Max || stored_w() > kInt32Max, "stored patch exceeds the 32-bit size range");
  if (!failed.empty()) throw std::runtime_error("teeth: GeometryStamp incoherent:" + failed);
}

std::array<int32_t, 12> GeometryStamp::fields() const {
  std::array<int32_t, 12> out{};
  for (size_t i = 0; i < kStampFields.size(); ++i) out[i] = this->*kStampFields[i];
  return out;
}

GeometryStamp GeometryStamp::fromFields(const int32_t* v) {
  GeometryStamp s;
  for (size_t i = 0; i < kStampFields.size(); ++i) s.*kStampFields[i] = v[i];
  return s;
}

}  // namespace zo::tessera
