// Plain scalar restatements of the teeth pass, written from the definitions one
// pixel at a time and apart from the pass's own code: the donor placement, the
// retrieval with its own query-mask memory, and the blend head on the scalar
// convolution. The tests hold the pass to them bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "compute/zo_exp.h"
#include "compute/zo_half.h"
#include "compute/zo_simd_ref.h"
#include "teeth/zo_pass_internal.h"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::test::passref {

using tessera::BankData;
using tessera::GeometryStamp;
using tessera::HeadWeights;
using tessera::ServeConfig;

// Rounds to binary16 and widens back, so a scalar step drops the same bits as one that stores
// halves: 0.1f comes back as 0.0999755859375.
inline float h(float x) { return half::toFloat(half::fromFloat(x)); }

// Rounds the distance between two centres to whole pixels; in the default rounding mode ties go to
// even, so 2.5 gives 2 and 3.5 gives 4. It saturates at the int32_t limits first, because casting
// an out-of-range double is undefined.
inline int32_t offset(double centre, double canonical) {
  const double v = std::rint(centre - canonical);
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The stored pixel that window pixel (r, c) of donor d shows for a frame whose
// mouth shift is (dr, dc); false when it lies outside the patch.
inline bool storedPixel(const BankData& b, int d, int dr, int dc, int r, int c, int64_t* sr, int64_t* sc) {
  const GeometryStamp& s = b.stamp;
  const int64_t rowOff = offset(b.cent[2 * d + 1], b.c_canon[1]), colOff = offset(b.cent[2 * d], b.c_canon[0]);
  // The donor moves by its own offset less the frame's shift, limited to pad pixels either way:
  // with an offset of 3, a shift of 1 and a pad of at least 2, er is 2 and window row band_r0
  // shows stored row shift_margin + 2.
  const int64_t er = std::clamp<int64_t>(rowOff - dr, -s.pad, s.pad);
  const int64_t ec = std::clamp<int64_t>(colOff - dc, -s.pad, s.pad);
  *sr = r - s.band_r0 + s.shift_margin + er;
  *sc = c - s.band_c0 + s.shift_margin + ec;
  return *sr >= 0 && *sr < s.stored_h() && *sc >= 0 && *sc < s.stored_w();
}

// Window pixel (r, c) of donor d for a frame whose mouth shift is (dr, dc).
inline std::array<uint8_t, 3> windowPixel(const BankData& b, int d, int dr, int dc, int r, int c) {
  const GeometryStamp& s = b.stamp;
  int64_t sr = 0, sc = 0;
  if (!storedPixel(b, d, dr, dc, r, c, &sr, &sc)) return {0, 0, 0};
  const uint8_t* p = b.bands.data() + ((d * s.stored_h() + sr) * s.stored_w() + sc) * 3;
  return {p[0], p[1], p[2]};
}

// Interleaved H x W x 3 window of donor d at shift (dr, dc).
inline std::vector<uint8_t> window(const BankData& b, int d, int dr, int dc) {
  const GeometryStamp& s = b.stamp;
  std::vector<uint8_t> out;
  for (int r = 0; r < s.window_h; ++r)
    for (int c = 0; c < s.window_w; ++c)
      for (uint8_t v : windowPixel(b, d, dr, dc, r, c)) out.push_back(v);
  return out;
}

// Averages k x k blocks of C planes; rows and columns that do not fill a block are dropped. Each
// block is summed row by row and multiplied by the reciprocal, an order that is part of the result
// because float sums depend on it.
inline std::vector<float> pool(const std::vector<float>& src, int C, int rows, int cols, int k) {
  std::vector<float> out;
  for (int ch = 0; ch < C; ++ch)
    for (int y = 0; y < rows / k; ++y)
      for (int x = 0; x < cols / k; ++x) {
        float s = 0.0f;
        for (int by = 0; by < k; ++by)
          for (int bx = 0; bx < k; ++bx) s += src[(static_cast<size_t>(ch) * rows + y * k + by) * cols + x * k + bx];
        out.push_back(s * (1.0f / static_cast<float>(k * k)));
      }
  return out;
}

// Returns indices by ascending value with ties in index order: {0.3, 0.1, 0.1} gives {1, 2, 0}.
// The selection and the retained donors rest on that tie rule. The values must not be NaN, or the
// comparison is no valid ordering.
inline std::vector<int32_t> argsort(const std::vector<float>& v) {
  std::vector<int32_t> o(v.size());
  for (size_t i = 0; i < o.size(); ++i) o[i] = static_cast<int32_t>(i);
  std::stable_sort(o.begin(), o.end(), [&](int32_t a, int32_t b) { return v[a] < v[b]; });
  return o;
}

// One frame's query as prepare leaves it for coarse and exact. The pooled vectors hold binary16
// bit patterns, both sums have a positive floor because they are divisors, and the row span is
// half-open.
struct Query {
  std::vector<float> mask;
  std::vector<uint16_t> pooledQuery, pooledW;
  float maskSum = 0, pooledWSum = 0;
  int spanR0 = 0, spanR1 = 0, row0 = 0, col0 = 0;
};

// Retrieval over one bank, with its own memory of the previous query mask.
class Retrieval {
 public:
  // Builds the coarse index from the donors' windows at shift zero, 3 x Hq x Wq halves per donor.
  // The bank is kept by reference and must outlive this object; the configuration and stamp are
  // copies.
  Retrieval(const BankData& b, const ServeConfig& cfg) : b_(b), cfg_(cfg), s_(b.stamp) {
    H = s_.window_h, W = s_.window_w, Hq = H / 4, Wq = W / 4;
    for (int d = 0; d < b.n_donors; ++d) {
      std::vector<float> planes(3 * static_cast<size_t>(H) * W);
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
          // Donor pixels are rounded to binary16 before pooling and again after it, the query in
          // prepare after pooling alone, so even an identical window can have a small coarse
          // distance.
          const auto px = windowPixel(b, d, 0, 0, r, c);
          for (int ch = 0; ch < 3; ++ch)
            planes[(static_cast<size_t>(ch) * H + r) * W + c] = half::toFloat(half::fromFloat(px[ch] / 255.0f));
        }
      for (float v : pool(planes, 3, H, W, 4)) index.push_back(half::fromFloat(v));
    }
  }

  // Reads and then replaces the previous mask, so it must run once per frame and in frame order.
  // The window moves over the canvas by (dr, dc), and the caller must choose a shift that keeps it
  // inside.
  Query prepare(const uint8_t* frame, const uint8_t* mask, int dr, int dc) {
    Query q;
    q.row0 = s_.window_y0 + dr;
    q.col0 = s_.window_x0 + dc;
    std::vector<float> planes(3 * static_cast<size_t>(H) * W);
    std::vector<float> byteMask(static_cast<size_t>(H) * W);
    q.mask.assign(byteMask.size(), 0.0f);
    float teeth = 0.0f;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        const size_t at = static_cast<size_t>(q.row0 + i) * s_.canvas_w + q.col0 + j, k = static_cast<size_t>(i) * W + j;
        const float R = frame[3 * at], G = frame[3 * at + 1], B = frame[3 * at + 2], m = mask[at];
        planes[k] = R / 255.0f;
        planes[H * W + k] = G / 255.0f;
        planes[2 * H * W + k] = B / 255.0f;
        byteMask[k] = m / 255.0f > 0.5f ? 1.0f : 0.0f;
        const float luma = 0.299f * R + 0.587f * G + 0.114f * B;
        if (m / 255.0f > 0.5f && luma >= static_cast<float>(cfg_.luma_min) && std::fabs(G - R) < static_cast<float>(cfg_.rg_max))
          q.mask[k] = 1.0f;
        teeth += q.mask[k];
      }
    // With fewer than 32 teeth pixels the whole mouth becomes the query. This comes before the
    // decay, so the trace of earlier frames cannot count towards the 32.
    if (32.0f > teeth) q.mask = byteMask;
    if (!prev_.empty())
      for (size_t k = 0; k < q.mask.size(); ++k) q.mask[k] = std::max(q.mask[k], static_cast<float>(cfg_.decay) * prev_[k]);
    // Saving the mask after the maximum lets a trace fade over several frames: with a decay of 0.6
    // a lone 1 becomes 0.6, then 0.36.
    prev_ = q.mask;
    float sum = 0.0f;
    for (float v : q.mask) sum += v;
    q.maskSum = sum < 1.0f ? 1.0f : sum;
    q.spanR0 = 0;
    q.spanR1 = H;
    bool any = false;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j)
        if (q.mask[static_cast<size_t>(i) * W + j] != 0.0f) {
          if (!any) q.spanR0 = i;
          any = true;
          q.spanR1 = i + 1;
        }
    for (float v : pool(planes, 3, H, W, 4)) q.pooledQuery.push_back(half::fromFloat(v));
    float pws = 0.0f;
    for (float v : pool(q.mask, 1, H, W, 4)) {
      q.pooledW.push_back(half::fromFloat(v));
      pws += h(v);
    }
    q.pooledWSum = pws < 0.0001f ? 0.0001f : pws;
    return q;
  }

  std::vector<float> coarse(const Query& q) const {
    std::vector<float> out;
    const size_t n = static_cast<size_t>(Hq) * Wq;
    for (int d = 0; d < b_.n_donors; ++d)
      out.push_back(h(simd::ref::retrieveTermPooled(index.data() + d * 3 * n, q.pooledQuery.data(), q.pooledW.data(), n)) /
                    q.pooledWSum);
    return out;
  }

  // Measures the kshort donors nearest by coarse distance, or the whole bank if it is smaller, and
  // stores each result under its donor index. The rest keep 0, which means unmeasured and not a
  // perfect match, so readers must go through the coarse order as select does.
  std::vector<float> exact(const Query& q, const std::vector<float>& coarse, const uint8_t* frame) const {
    std::vector<float> out(coarse.size(), 0.0f);
    const std::vector<int32_t> order = argsort(coarse);
    for (int k = 0; k < std::min(cfg_.kshort, b_.n_donors); ++k) {
      const int d = order[k];
      float total = 0.0f;
      for (int i = q.spanR0; i < q.spanR1; ++i)
        for (int j = 0; j < W; ++j) {
          const float w = q.mask[static_cast<size_t>(i) * W + j];
          const uint8_t* f = frame + (static_cast<size_t>(q.row0 + i) * s_.canvas_w + q.col0 + j) * 3;
          const auto p = windowPixel(b_, d, 0, 0, i, j);
          const float diff = ((table(f[0], p[0]) + table(f[1], p[1])) + table(f[2], p[2])) / 3.0f;
          if (w != 0.0f) total += h(diff) * w;
        }
      out[d] = total / q.maskSum;
    }
    return out;
  }

  // Ranks twice: order lists donors by coarse distance, order2 lists places in that shortlist by
  // exact distance, so a donor is order[order2[k]]. For coarse {5, 4, 3, 2, 1, 0}, kshort 3 and
  // exact {0, 0, 0, 0.1, 0.1, 0.2}, ex is {0.2, 0.1, 0.1}, order2 is {1, 2, 0} and the donors come
  // as 4, 3, 5. It needs at least one donor and a kshort of at least 1.
  std::vector<int32_t> select(const std::vector<float>& coarse, const std::vector<float>& exact) const {
    const std::vector<int32_t> order = argsort(coarse);
    const int m = std::min(b_.n_donors, cfg_.kshort);
    std::vector<float> ex;
    for (int k = 0; k < m; ++k) ex.push_back(exact[order[k]]);
    const std::vector<int32_t> order2 = argsort(ex);
    const int best = order[order2[0]];
    const double ap = b_.aperture[best], tol = cfg_.aperture_tol * (ap >= 1e-6 ? ap : 1e-6);
    std::vector<int32_t> out;
    for (int k = 0; k < std::min(cfg_.cut, m) && static_cast<int>(out.size()) < cfg_.K; ++k) {
      const int d = order[order2[k]];
      if (std::fabs(b_.aperture[d] - ap) <= tol) out.push_back(d);
    }
    // A cut of 0 walks no donors, so the best one is put in here; the padding below also needs a
    // last element to repeat.
    if (out.empty()) out.push_back(best);
    while (static_cast<int>(out.size()) < cfg_.K) out.push_back(out.back());
    return out;
  }

  static float table(uint8_t a, uint8_t b) { return std::fabs(h(h(b / 255.0f) - h(a / 255.0f))); }

  std::vector<uint16_t> index;
  int H = 0, W = 0, Hq = 0, Wq = 0;

 private:
  const BankData& b_;
  ServeConfig cfg_;
  GeometryStamp s_;
  std::vector<float> prev_;
};

// The blend head on n donors' planes: blend (3 x H x W) and weights ((n + 1) x H x W).
inline void head(const HeadWeights& hd, const std::vector<float>& cand, int n, const std::vector<float>& target,
                 const std::vector<uint8_t>& cover, int H, int W, std::vector<float>* blend, std::vector<float>* weights) {
  const int Hp = H / 2, Wp = W / 2;
  const size_t hw = static_cast<size_t>(H) * W, php = static_cast<size_t>(Hp) * Wp;
  const std::vector<float> t = pool(target, 3, H, W, 2);
  std::vector<float> input;
  for (int i = 0; i < n; ++i) {
    const std::vector<float> own(cand.begin() + i * 3 * hw, cand.begin() + (i + 1) * 3 * hw);
    const std::vector<float> c = pool(own, 3, H, W, 2);
    input.insert(input.end(), c.begin(), c.end());
    input.insert(input.end(), t.begin(), t.end());
    for (size_t p = 0; p < php; ++p)
      input.push_back((((0.0f + std::fabs(c[p] - t[p])) + std::fabs(c[php + p] - t[php + p])) +
                       std::fabs(c[2 * php + p] - t[2 * php + p])) /
                      3.0f);
  }
  const auto conv = [&](const std::vector<float>& in, int cin, const std::vector<float>& w, const std::vector<float>& bias,
                        int cout, bool relu) {
    std::vector<float> out(static_cast<size_t>(n) * cout * php);
    simd::ref::conv3x3Range(in.data(), n, cin, Hp, Wp, w.data(), bias.data(), cout, out.data(), 0, n * cout);
    if (relu)
      for (float& v : out) v = v > 0.0f ? v : 0.0f;
    return out;
  };
  // Reads from the inside out: 7 planes to 16, 16 to 16, then 16 to one logit plane per donor. The
  // last layer skips the clamp at zero because a logit may be negative.
  const std::vector<float> logits =
      conv(conv(conv(input, 7, hd.cand0_w, hd.cand0_b, 16, true), 16, hd.cand2_w, hd.cand2_b, 16, true), 16, hd.cand4_w,
           hd.cand4_b, 1, false);
  std::vector<float> up(static_cast<size_t>(n) * hw);
  for (int i = 0; i < n; ++i)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Pixel centres map to the half-size grid: x = 0 gives -0.25, raised to 0, x = 1 gives
        // 0.25 and x = 2 gives 0.75. At the far edge x1 is held to the last column, so both taps
        // read one sample.
        const float sy = std::max(0.0f, (y + 0.5f) * 0.5f - 0.5f), sx = std::max(0.0f, (x + 0.5f) * 0.5f - 0.5f);
        const int y0 = static_cast<int>(sy), x0 = static_cast<int>(sx);
        const int y1 = std::min(y0 + 1, Hp - 1), x1 = std::min(x0 + 1, Wp - 1);
        const float fy = sy - y0, fx = sx - x0;
        const auto L = [&](int yy, int xx) { return logits[i * php + static_cast<size_t>(yy) * Wp + xx]; };
        const float top = (L(y0, x1) - L(y0, x0)) * fx + L(y0, x0);
        const float bottom = (L(y1, x1) - L(y1, x0)) * fx + L(y1, x0);
        up[i * hw + static_cast<size_t>(y) * W + x] = (bottom - top) * fy + top;
      }
  weights->assign((static_cast<size_t>(n) + 1) * hw, 0.0f);
  for (size_t k = 0; k < hw; ++k) {
    // For finite logits, subtracting the largest leaves no exponent above 0, so the exponential
    // cannot overflow. A NaN does not raise m, since std::max keeps its first argument when the
    // comparison fails, but it turns the sum and so the pixel's weights into NaN.
    float m = -1e30f;
    for (int i = 0; i < n; ++i) m = std::max(m, up[i * hw + k]);
    std::vector<float> e;
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
      e.push_back(zo::math::expf32(up[i * hw + k] - m));
      s += e.back();
    }
    for (int i = 0; i < n; ++i) (*weights)[i * hw + k] = e[i] / s;
  }
  blend->assign(3 * hw, 0.0f);
  for (size_t ch = 0; ch < 3; ++ch)
    for (size_t k = 0; k < hw; ++k) {
      float v = 0.0f;
      for (int i = 0; i < n; ++i) v += (*weights)[i * hw + k] * cand[(i * 3 + ch) * hw + k];
      (*blend)[ch * hw + k] = cover[k] ? v : target[ch * hw + k];
    }
}

// A pixel value to a byte by the composition's rule.
inline uint8_t toByte(float v) {
  // NaN is caught before the cast, which would be undefined for it. Values above 1 are capped, and
  // ties go to even in the default rounding mode: 0.5 scales to 127.5 and becomes 128.
  if (v < 0.0f || std::isnan(v)) return 0;
  return static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f));
}

struct Composed {
  std::vector<uint8_t> window;
  std::vector<int32_t> retained;
};

// The emitted window of frame `held` blended from the donors `list`, and the donors
// it retains.
inline Composed compose(const BankData& b, const HeadWeights& hd, const ServeConfig& cfg,
                        const tessera::TeethPass::Pending& held, const std::vector<int32_t>& list) {
  const GeometryStamp& s = b.stamp;
  const int H = s.window_h, W = s.window_w, n = static_cast<int>(list.size());
  const size_t hw = static_cast<size_t>(H) * W;
  // The composed window stays at its unshifted place on the canvas and the donors move by the held
  // shift, the reverse of Retrieval, where the window moves and the donors stay.
  const auto canvasAt = [&](int r, int c) { return static_cast<size_t>(s.window_y0 + r) * s.canvas_w + s.window_x0 + c; };
  std::vector<float> cand(n * 3 * hw), target(3 * hw);
  std::vector<uint8_t> cover(hw, 0);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const size_t k = static_cast<size_t>(r) * W + c;
      for (int i = 0; i < n; ++i) {
        const auto px = windowPixel(b, list[i], held.row, held.col, r, c);
        for (int ch = 0; ch < 3; ++ch) cand[(i * 3 + ch) * hw + k] = px[ch] / 255.0f;
      }
      for (int ch = 0; ch < 3; ++ch) target[ch * hw + k] = held.canvas[canvasAt(r, c) * 3 + ch] / 255.0f;
      const bool bandCol = c >= s.band_c0 && c < s.band_c1;
      if (bandCol && r >= s.band_r0 && r < s.band_r1) cover[k] = 1;
      // Above the band a pixel is blended where the mask is set and each listed donor has a stored
      // pixel; a donor without one would mix black into the blend.
      if (bandCol && r < s.band_r0 && held.mask[canvasAt(r, c)] != 0) {
        bool all = true;
        for (int d : list) {
          int64_t sr = 0, sc = 0;
          all = all && storedPixel(b, d, held.row, held.col, r, c, &sr, &sc);
        }
        if (all) cover[k] = 1;
      }
    }
  std::vector<float> blend, weights;
  head(hd, cand, n, target, cover, H, W, &blend, &weights);
  std::vector<float> totals;
  for (int i = 0; i < n; ++i) {
    float t = 0.0f;
    for (size_t k = 0; k < hw; ++k) t += weights[i * hw + k];
    // Negated totals make the ascending stable sort put the heaviest donor first and keep list
    // order on ties. The totals run over the whole window, covered or not, and a donor listed
    // twice counts as two entries.
    totals.push_back(-t);
  }
  Composed out;
  const std::vector<int32_t> order = argsort(totals);
  for (int i = 0; i < std::min(cfg.hysteresis, n); ++i) out.retained.push_back(list[order[i]]);
  for (size_t k = 0; k < hw; ++k) {
    const size_t at = canvasAt(static_cast<int>(k / W), static_cast<int>(k % W));
    const float a = held.mask[at] / 255.0f;
    for (int ch = 0; ch < 3; ++ch) {
      // A mask byte of 0 keeps the frame's byte, whatever the head made of the blend.
      out.window.push_back(held.mask[at] == 0 ? held.canvas[at * 3 + ch]
                                              : toByte((1.0f - a) * target[ch * hw + k] + a * blend[ch * hw + k]));
    }
  }
  return out;
}

}  // namespace zo::test::passref
