// The synthetic bundle's content: integer patterns and seeded pseudo-random values,
// a pure function of the seed and the frame index.
#include <algorithm>
#include <stdexcept>

#include "compute/zo_half.h"
#include "support/bundle_builder.h"

namespace zo::test {
namespace {

uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A small sequential generator over one seeded stream.
class Rng {
 public:
  explicit Rng(uint64_t s) : s_(s) {}
  uint64_t next() { return s_ = splitmix(s_); }
  int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }

 private:
  uint64_t s_;
};

// Stream tags, one per kind of content.
enum Tag : uint64_t { kDriver = 1, kPrior, kPooled, kFsRed, kPaste, kDriveXs, kDriveXd, kDriveSi, kTarget };

uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Stripes that move with the frame, and a bright square that travels across it:
// content that differs from frame to frame and compresses well.
Yuv pattern(Rng params, int w, int h, int cw, int ch, int i) {
  Yuv f;
  f.w = w;
  f.h = h;
  f.cw = cw;
  f.ch = ch;
  const int kx = params.in(1, 4), ky = params.in(1, 4), kt = params.in(1, 7), off = params.in(0, 219);
  const int ux = params.in(1, 3), ut = params.in(1, 5), uoff = params.in(0, 224);
  const int vy = params.in(1, 3), vt = params.in(1, 5), voff = params.in(0, 224);
  const int side = std::max(2, std::min(w, h) / 4);
  const int sx = (i * 3 + off) % std::max(1, w - side);
  const int sy = (i * 2 + off) % std::max(1, h - side);
  f.y.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool inSquare = x >= sx && x < sx + side && y >= sy && y < sy + side;
      const int v = inSquare ? 235 - (x + y) % 32 : 16 + (x * kx + y * ky + i * kt + off) % 220;
      f.y[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
    }
  }
  f.u.resize(static_cast<size_t>(cw) * ch);
  f.v.resize(f.u.size());
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      f.u[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(16 + (x * ux + y + i * ut + uoff) % 225);
      f.v[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(16 + (y * vy + x + i * vt + voff) % 225);
    }
  }
  return f;
}

std::vector<uint16_t> randomHalves(Rng rng, size_t n) {
  std::vector<uint16_t> out(n);
  // Values in [-2, 2] in steps of 1/1024: every one is exact in binary16.
  for (uint16_t& h : out) h = half::fromFloat(static_cast<float>(static_cast<int>(rng.next() % 4097) - 2048) / 1024.0f);
  return out;
}

std::array<float, 63> keypoints(Rng rng, int f) {
  std::array<float, 63> kp{};
  const int a = rng.in(1, 40), b = rng.in(0, 199);
  for (int k = 0; k < 63; ++k) kp[static_cast<size_t>(k)] = static_cast<float>((k * a + f * 3 + b) % 200 - 100) / 125.0f;
  return kp;
}

}  // namespace

uint64_t BundleContent::stream(uint64_t tag, uint64_t index) const {
  return splitmix(splitmix(plan_.seed ^ (tag * 0xD1B54A32D192ED03ull)) ^ (index * 0x8CB92BA72F3D8DD7ull));
}

Yuv BundleContent::driverYuv(int i) const {
  const int w = plan_.width, h = plan_.height;
  return pattern(Rng(stream(kDriver, 0)), w, h, (w + 1) / 2, (h + 1) / 2, i);
}

Yuv BundleContent::priorYuv(int i) const {
  Yuv f = pattern(Rng(stream(kPrior, 0)), plan_.crop, plan_.crop, plan_.crop, plan_.crop, i);
  // The ends of the limited range, so the prior reaches 0.0 and 1.0 exactly.
  f.y[0] = 16;
  f.y[f.y.size() - 1] = 235;
  return f;
}

std::vector<uint8_t> BundleContent::driverRgb(int i) const {
  // BT.601 limited range, 8 fraction bits: the conversion of the driver video.
  const Yuv f = driverYuv(i);
  std::vector<uint8_t> rgb(static_cast<size_t>(f.w) * f.h * 3);
  for (int y = 0; y < f.h; ++y) {
    for (int x = 0; x < f.w; ++x) {
      const size_t c = static_cast<size_t>(y / 2) * f.cw + x / 2;
      const int cy = 298 * (f.y[static_cast<size_t>(y) * f.w + x] - 16) + 128;
      const int d = f.u[c] - 128, e = f.v[c] - 128;
      uint8_t* px = &rgb[(static_cast<size_t>(y) * f.w + x) * 3];
      px[0] = clampByte((cy + 409 * e) >> 8);
      px[1] = clampByte((cy - 100 * d - 208 * e) >> 8);
      px[2] = clampByte((cy + 516 * d) >> 8);
    }
  }
  return rgb;
}

std::vector<uint16_t> BundleContent::priorHalf(int i) const {
  // BT.601 limited range with 16 fraction bits, then v / 255 as binary16: what a
  // decoder of the prior video delivers.
  const Yuv f = priorYuv(i);
  const size_t plane = f.y.size();
  std::vector<uint16_t> out(plane * 3);
  for (size_t p = 0; p < plane; ++p) {
    const int c = (f.y[p] - 16) * 76312, d = f.u[p] - 128, e = f.v[p] - 128;
    const int rgb[3] = {(c + 104600 * e + 32768) >> 16, (c - 25672 * d - 53280 * e + 32768) >> 16,
                        (c + 132200 * d + 32768) >> 16};
    for (int k = 0; k < 3; ++k) out[plane * k + p] = half::fromFloat(static_cast<float>(clampByte(rgb[k])) / 255.0f);
  }
  return out;
}

std::vector<uint16_t> BundleContent::pooled64(int i) const {
  return randomHalves(Rng(stream(kPooled, static_cast<uint64_t>(i))), 65536);
}

std::vector<uint16_t> BundleContent::fsRed(int i) const {
  return randomHalves(Rng(stream(kFsRed, static_cast<uint64_t>(i))), 262144);
}

std::array<float, 6> BundleContent::pasteMatrix(int i) const {
  // The crop scaled into the middle of the paste space, a little shear and shift
  // per frame.
  Rng rng(stream(kPaste, static_cast<uint64_t>(i)));
  const double sw = plan_.stampW > 0 ? plan_.stampW : plan_.width;
  const double sh = plan_.stampH > 0 ? plan_.stampH : plan_.height;
  const double s = 0.6 * std::min(sw, sh) / plan_.crop;
  const double shear1 = s * (rng.in(-20, 20) / 1000.0), shear2 = s * (rng.in(-20, 20) / 1000.0);
  const double tx = (sw - s * plan_.crop) / 2 + rng.in(-8, 8) * 0.25;
  const double ty = (sh - s * plan_.crop) / 2 + rng.in(-8, 8) * 0.25;
  return {static_cast<float>(s), static_cast<float>(shear1), static_cast<float>(tx),
          static_cast<float>(shear2), static_cast<float>(s), static_cast<float>(ty)};
}

std::vector<uint8_t> BundleContent::mask() const {
  // 255 inside, ramping to 0 over the outer eighth of the crop.
  const int n = plan_.crop, ramp = std::max(1, n / 8);
  std::vector<uint8_t> m(static_cast<size_t>(n) * n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int edge = std::min(std::min(x, y), std::min(n - 1 - x, n - 1 - y));
      m[static_cast<size_t>(y) * n + x] = static_cast<uint8_t>(std::min(255, edge * 255 / ramp));
    }
  }
  return m;
}

std::array<float, 63> BundleContent::driveXs(int f) const { return keypoints(Rng(stream(kDriveXs, 0)), f); }

std::array<float, 63> BundleContent::driveXd(int f) const {
  std::array<float, 63> kp = driveXs(f);
  Rng rng(stream(kDriveXd, static_cast<uint64_t>(f)));
  for (float& v : kp) v += static_cast<float>(rng.in(-10, 10)) / 512.0f;
  return kp;
}

int32_t BundleContent::driveSi(int f) const {
  const int off = static_cast<int>(stream(kDriveSi, 0) % static_cast<uint64_t>(std::max(1, plan_.nt)));
  return (f + off) % std::max(1, plan_.nt);
}

std::array<float, 63> BundleContent::targetKeypoints(int i) const { return keypoints(Rng(stream(kTarget, 0)), i); }

}  // namespace zo::test
