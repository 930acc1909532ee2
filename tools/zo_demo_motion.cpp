// The idle loop as a host reads it, and the synthetic motion laid over it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

#include "tools/zo_demo.h"
#include "zo/zo.h"

namespace zo::demo {
namespace {

// A member's bytes, which must be exactly `bytes` long.
std::vector<char> readMember(const std::string& bundleDir, const char* member, size_t bytes) {
  char path[4096];
  if (zo_bundle_resolve_member(bundleDir.c_str(), member, path, sizeof path) != 1)
    throw std::runtime_error(std::string("cannot open the member ") + member + " " + zo_last_error());
  std::ifstream in(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() != bytes)
    throw std::runtime_error(std::string(path) + " holds " + std::to_string(data.size()) + " bytes, not " +
                             std::to_string(bytes));
  return data;
}

// Lip anchors of the keypoint frame: left corner, top, right corner, bottom.
constexpr int kLipTop = 18;
constexpr int kLipBottom = 20;
constexpr float kSway = 0.05f;       // head sway, left and right, in crop units
constexpr float kNod = 0.02f;        // nod, twice per loop
constexpr float kMouthOpen = 0.12f;  // lip gap at its widest

}  // namespace

std::vector<MotionFrame> readIdleLoop(const std::string& bundleDir, int frames) {
  const size_t n = static_cast<size_t>(std::max(frames, 0));
  const std::vector<char> si = readMember(bundleDir, "drive/si.i32", n * sizeof(int32_t));
  const std::vector<char> xs = readMember(bundleDir, "drive/xs.f32", n * 63 * sizeof(float));
  const std::vector<char> xd = readMember(bundleDir, "drive/xd.f32", n * 63 * sizeof(float));
  std::vector<MotionFrame> loop(n);
  for (size_t f = 0; f < n; ++f) {
    int32_t s = 0;
    std::memcpy(&s, si.data() + f * sizeof s, sizeof s);
    loop[f].si = s;
    std::memcpy(loop[f].xs.data(), xs.data() + f * sizeof loop[f].xs, sizeof loop[f].xs);
    std::memcpy(loop[f].xd.data(), xd.data() + f * sizeof loop[f].xd, sizeof loop[f].xd);
  }
  return loop;
}

void applySyntheticMotion(std::vector<MotionFrame>& frames) {
  const double count = static_cast<double>(std::max<size_t>(frames.size(), 1));
  for (size_t f = 0; f < frames.size(); ++f) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(f) / count;
    const float dx = kSway * static_cast<float>(std::sin(phase));
    const float dy = kNod * static_cast<float>(std::sin(2.0 * phase));
    const float open = kMouthOpen * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * phase));
    std::array<float, 63>& kp = frames[f].xd;
    for (int row = 0; row < zo::kHostKpRows; ++row) {
      kp[3 * row] += dx;
      kp[3 * row + 1] += dy;
    }
    kp[3 * kLipTop + 1] -= open / 2;
    kp[3 * kLipBottom + 1] += open / 2;
    for (float& v : kp) v = std::clamp(v, -1.0f, 1.0f);
  }
}

}  // namespace zo::demo
