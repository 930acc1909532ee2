// The images the demo writes: crops as RGB8 and the contact sheet of pasted frames.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/zo_demo.h"
#include "zo/zo_image.hpp"

namespace zo::demo {
namespace {

// Also the sheet's outer margin and the space between a frame and its gauge.
constexpr int kGap = 4;             // pixels between the sheet's frames
constexpr uint8_t kBackground = 32;  // dark grey between them
constexpr uint8_t kGaugeEmpty[3] = {64, 64, 64};
constexpr uint8_t kGaugeFull[3] = {255, 196, 0};

}  // namespace

// Turns three planes into interleaved pixels. With side 2 a plane holds 4 values, so the green of
// pixel 3 moves from crop[7] to rgb[10].
std::vector<uint8_t> cropToRgb(const float* crop, int side) {
  const size_t plane = static_cast<size_t>(side) * static_cast<size_t>(side);
  std::vector<uint8_t> rgb(plane * 3);
  for (size_t p = 0; p < plane; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      const float v = crop[c * plane + p];
      // NaN passes through clamp unchanged, so it is made 0 first. Rounding is to nearest: 0.5
      // gives 127.5 and is stored as 128.
      rgb[p * 3 + c] = static_cast<uint8_t>(std::lround(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * 255.0f));
    }
  }
  return rgb;
}

// At least one column keeps the divisions here and in the origin methods defined, and a count of 0
// still gets one row. Rows round up: 7 frames in 6 columns take 2.
ContactSheet::ContactSheet(int frameW, int frameH, int count, int columns, int gaugeH)
    : frameW_(frameW), frameH_(frameH), columns_(std::max(1, std::min(columns, count))), gaugeH_(std::max(gaugeH, 0)) {
  const int rows = (std::max(count, 1) + columns_ - 1) / columns_;
  // originY repeats this cell height; change both together or frames and gauges land in the wrong
  // rows.
  const int cellH = frameH_ + (gaugeH_ > 0 ? gaugeH_ + kGap : 0);
  width_ = columns_ * frameW_ + (columns_ + 1) * kGap;
  height_ = rows * cellH + (rows + 1) * kGap;
  rgb_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3, kBackground);
}

int ContactSheet::originX(int index) const { return kGap + (index % columns_) * (frameW_ + kGap); }

int ContactSheet::originY(int index) const {
  const int cellH = frameH_ + (gaugeH_ > 0 ? gaugeH_ + kGap : 0);
  return kGap + (index / columns_) * (cellH + kGap);
}

// The source rows must be tightly packed, and index must stay below the count the sheet was made
// for.
void ContactSheet::place(int index, const uint8_t* rgb) {
  const int x0 = originX(index), y0 = originY(index);
  const size_t row = static_cast<size_t>(frameW_) * 3;
  for (int y = 0; y < frameH_; ++y) std::memcpy(at(x0, y0 + y), rgb + static_cast<size_t>(y) * row, row);
}

void ContactSheet::gauge(int index, float level) {
  if (gaugeH_ == 0) return;
  const int x0 = originX(index), y0 = originY(index) + frameH_ + kGap;
  // NaN draws an empty bar; a level of 0.25 on a frame 96 wide fills 24 pixels.
  const float fraction = std::clamp(std::isnan(level) ? 0.0f : level, 0.0f, 1.0f);
  const int filled = static_cast<int>(std::lround(fraction * static_cast<float>(frameW_)));
  for (int y = 0; y < gaugeH_; ++y) {
    for (int x = 0; x < frameW_; ++x) std::memcpy(at(x0 + x, y0 + y), x < filled ? kGaugeFull : kGaugeEmpty, 3);
  }
}

void ContactSheet::write(const std::string& path) const { zo::writePNG(path, rgb_.data(), width_, height_); }

}  // namespace zo::demo
