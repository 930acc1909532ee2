// The idle loop's keypoints and source indices, and the binary16 widening that the
// renderer applies to the identity's priors.
#include <stdexcept>

#include "bundle/zo_bundle.h"
#include "bundle/zo_member_io.h"
#include "zo/zo_identity.hpp"
#include "zo/zo_simd.hpp"

namespace zo {
namespace {

constexpr int64_t kKpFloats = 63;  // 21 keypoints x (x, y, z)

}  // namespace

Drive loadDrive(const Manifest& man) {
  // Each count is checked before anything is read: a negative or huge frame count
  // is refused, never wrapped.
  const file::SharedRoot root = bundleRootOf(man);
  auto rows = [&](const char* name, int64_t perRow, auto element) {
    using T = decltype(element);
    const std::string member = resolveMemberName(*root, name);
    return member::readRaw<T>(*root, member,
                              static_cast<int64_t>(member::sizeProduct(root->pathOf(member), {man.frames, perRow})));
  };
  Drive d;
  d.frames = man.frames;
  d.xs = rows("drive/xs.f32", kKpFloats, float{});
  d.xd = rows("drive/xd.f32", kKpFloats, float{});
  d.si = rows("drive/si.i32", 1, int32_t{});
  for (const int32_t s : d.si) {
    if (s < 0 || s >= man.NT) throw std::runtime_error("drive: si out of range");
  }
  return d;
}

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  if (n == 0) return;
  simd::f16ToF32(src, dst, n);
}

}  // namespace zo
