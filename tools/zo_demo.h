// The demo's parts: what the library sees on this machine, the idle loop as a host
// reads it from a bundle, the synthetic motion that drives its keypoints, and the
// images it writes. The demo reaches the library through libzo_core.so alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zo::demo {

// Prints the inference runtime, the video libraries, the kernels' instruction sets
// and the pool size; false when the runtime does not serve the interface version.
bool printPlatform();

// One frame to render: its source frame and its source and driven keypoints.
struct MotionFrame {
  int si = 0;
  std::array<float, 63> xs{};
  std::array<float, 63> xd{};
};

// The bundle's idle loop of `frames` frames, read from its members drive/si.i32,
// drive/xs.f32 and drive/xd.f32 as zo_bundle_resolve_member names them. Throws
// std::runtime_error.
std::vector<MotionFrame> readIdleLoop(const std::string& bundleDir, int frames);

// Moves each frame's driven keypoints over one loop: the head sways, the mouth
// (the lip anchors, rows 17 to 20) opens and closes twice.
void applySyntheticMotion(std::vector<MotionFrame>& frames);

// A crop's planes (floats on the 0..1 scale) as packed RGB8.
std::vector<uint8_t> cropToRgb(const float* crop, int side);

// Equally sized RGB frames side by side on a grid, written as one PNG.
class ContactSheet {
 public:
  ContactSheet(int frameW, int frameH, int count, int columns);
  void place(int index, const uint8_t* rgb);
  void write(const std::string& path) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int frameW_, frameH_, columns_, width_, height_;
  std::vector<uint8_t> rgb_;
};

}  // namespace zo::demo
