// The images the demo writes: crops as RGB8 and the contact sheet of pasted frames.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/zo_demo.h"
#include "zo/zo_image.hpp"

namespace zo::demo {
namespace {

constexpr int kGap = 4;             // pixels between the sheet's frames
constexpr uint8_t kBackground = 32;  // dark grey between them

}  // namespace

std::vector<uint8_t> cropToRgb(const float* crop, int side) {
  const size_t plane = static_cast<size_t>(side) * static_cast<size_t>(side);
  std::vector<uint8_t> rgb(plane * 3);
  for (size_t p = 0; p < plane; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      const float v = crop[c * plane + p];
      rgb[p * 3 + c] = static_cast<uint8_t>(std::lround(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * 255.0f));
    }
  }
  return rgb;
}

ContactSheet::ContactSheet(int frameW, int frameH, int count, int columns)
    : frameW_(frameW), frameH_(frameH), columns_(std::max(1, std::min(columns, count))) {
  const int rows = (std::max(count, 1) + columns_ - 1) / columns_;
  width_ = columns_ * frameW_ + (columns_ + 1) * kGap;
  height_ = rows * frameH_ + (rows + 1) * kGap;
  rgb_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3, kBackground);
}

void ContactSheet::place(int index, const uint8_t* rgb) {
  const int x0 = kGap + (index % columns_) * (frameW_ + kGap);
  const int y0 = kGap + (index / columns_) * (frameH_ + kGap);
  const size_t row = static_cast<size_t>(frameW_) * 3;
  for (int y = 0; y < frameH_; ++y) {
    uint8_t* dst = rgb_.data() + (static_cast<size_t>(y0 + y) * static_cast<size_t>(width_) + x0) * 3;
    std::memcpy(dst, rgb + static_cast<size_t>(y) * row, row);
  }
}

void ContactSheet::write(const std::string& path) const { zo::writePNG(path, rgb_.data(), width_, height_); }

}  // namespace zo::demo
