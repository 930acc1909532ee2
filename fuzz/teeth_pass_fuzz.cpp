// Builds teeth passes from arbitrary stamps, banks, sidecar numbers (NaN and huge
// centres included), serve configurations and head weights, and pushes canvases,
// masks and shifts through them: every pass is either refused with a
// std::runtime_error or emits well-formed results whose pixels of mask byte 0 are
// the frame's own; never a crash or an out-of-bounds access.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "zo/zo_zizidav_pass.hpp"

namespace {

using zo::tessera::BankData;
using zo::tessera::FrameResult;
using zo::tessera::GeometryStamp;
using zo::tessera::HeadWeights;
using zo::tessera::ServeConfig;
using zo::tessera::TeethPass;

// The fuzz input as a stream of small numbers; zeros once it runs out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  int below(int n) { return u8() % n; }
  int8_t i8() { return static_cast<int8_t>(u8()); }
  uint32_t u32() { return uint32_t{u8()} | uint32_t{u8()} << 8 | uint32_t{u8()} << 16 | uint32_t{u8()} << 24; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Canvas bytes are drawn from a seed: inputs stay small.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed | 1u;
  for (uint8_t& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

double centre(Bytes& in, double canonical) {
  switch (in.below(16)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return canonical + 1e300;
    default: return canonical + in.i8() / 4.0;
  }
}

float weight(Bytes& in) {
  const uint8_t b = in.u8();
  if (b == 255) return std::numeric_limits<float>::quiet_NaN();
  if (b == 254) return std::numeric_limits<float>::infinity();
  return (static_cast<int>(b) - 128) / 32.0f;
}

void fill(Bytes& in, std::vector<float>& v, size_t n) {
  v.resize(n);
  for (float& f : v) f = weight(in);
}

}  // namespace

// Heap bound: the harness draws canvases of at most 47 x 47 and a bank below 64 KiB
// a donor for at most six donors; the pass keeps copies of these and its head.
constexpr size_t kPerByte = 1, kFixed = 2 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("teeth pass", size, kPerByte, kFixed);
  Bytes in(data, size);
  GeometryStamp s;
  s.canvas_w = 4 + in.below(44);
  s.canvas_h = 4 + in.below(44);
  s.window_x0 = in.below(48) - 4;
  s.window_y0 = in.below(48) - 4;
  s.window_w = in.below(26);
  s.window_h = in.below(26);
  s.pad = in.below(5);
  s.band_r0 = in.below(26) - 2;
  s.band_r1 = s.band_r0 + in.below(26);
  s.band_c0 = in.below(26) - 2;
  s.band_c1 = s.band_c0 + in.below(26);
  s.shift_margin = in.below(5) - 1;

  BankData bank;
  bank.stamp = s;
  bank.n_donors = in.below(7);
  bank.c_canon = {s.window_x0 + s.window_w / 2.0, s.window_y0 + s.window_h / 2.0};
  for (int d = 0; d < bank.n_donors; ++d) {
    bank.cent.push_back(centre(in, bank.c_canon[0]));
    bank.cent.push_back(centre(in, bank.c_canon[1]));
    bank.aperture.push_back(in.u8() / 8.0);
  }
  const int64_t patch = s.stored_h() * s.stored_w() * 3;
  if (patch > 0 && patch < (1 << 16)) bank.bands = noise(static_cast<size_t>(patch * bank.n_donors), in.u32());
  if (!bank.bands.empty() && in.below(8) == 0) bank.bands.pop_back();

  ServeConfig cfg;
  cfg.kshort = in.below(10) - 1;
  cfg.cut = in.below(10) - 1;
  cfg.K = in.below(6) - 1;
  cfg.hysteresis = in.below(6) - 1;
  cfg.lookahead = in.below(6) - 1;
  cfg.aperture_tol = in.u8() / 64.0;
  cfg.temporal_merge = in.u8() & 1;

  HeadWeights head;
  fill(in, head.cand0_w, 16 * 7 * 9);
  fill(in, head.cand0_b, 16);
  fill(in, head.cand2_w, 16 * 16 * 9);
  fill(in, head.cand2_b, 16);
  fill(in, head.cand4_w, 16 * 9);
  fill(in, head.cand4_b, 1);

  try {
    TeethPass pass(bank, head, cfg);
    const size_t pixels = static_cast<size_t>(s.canvas_w) * static_cast<size_t>(s.canvas_h);
    const int frames = 1 + in.below(4);
    FrameResult out;
    std::vector<uint8_t> heldCanvas, heldMask;  // the frame the next result belongs to
    const auto check = [&](bool emitted) {
      if (!emitted || out.skipped) return;
      if (out.window.size() != static_cast<size_t>(s.window_w) * s.window_h * 3) std::abort();
      if (out.donors < 1 || out.donors > cfg.K) std::abort();
      // A mask byte of 0 keeps the frame's byte, whatever the head made of the blend.
      for (int r = 0; r < s.window_h; ++r)
        for (int c = 0; c < s.window_w; ++c) {
          const size_t at = static_cast<size_t>(s.window_y0 + r) * static_cast<size_t>(s.canvas_w) +
                            static_cast<size_t>(s.window_x0 + c);
          if (heldMask[at] != 0) continue;
          for (size_t ch = 0; ch < 3; ++ch)
            if (out.window[(static_cast<size_t>(r) * s.window_w + c) * 3 + ch] != heldCanvas[at * 3 + ch]) std::abort();
        }
    };
    for (int f = 0; f < frames; ++f) {
      const std::vector<uint8_t> canvas = noise(pixels * 3, in.u32());
      std::vector<uint8_t> mask = noise(pixels, in.u32());
      // Mask bytes of at least a threshold inside a box near the canonical centre.
      const uint8_t threshold = in.u8();
      const double cx = bank.c_canon[0] + in.i8() / 32, cy = bank.c_canon[1] + in.i8() / 32;
      const double rx = 1 + in.below(8), ry = 1 + in.below(6);
      for (size_t p = 0; p < pixels; ++p) {
        const double x = static_cast<double>(p % static_cast<size_t>(s.canvas_w)), y = static_cast<double>(p / static_cast<size_t>(s.canvas_w));
        if (mask[p] < threshold || std::fabs(x - cx) > rx || std::fabs(y - cy) > ry) mask[p] = 0;
      }
      const int shift[2] = {in.i8() / 16, in.i8() / 16};
      check(pass.push(f, canvas.data(), mask.data(), in.below(3) == 0 ? shift : nullptr, &out));
      heldCanvas = canvas;
      heldMask = mask;
    }
    check(pass.flush(&out));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
