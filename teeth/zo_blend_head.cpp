// The blend head: per-pixel donor weights from three small convolutions at half the
// window's resolution, upsampled back, a softmax over donors, and the weighted sum
// of the full-resolution donor windows inside the cover mask. The convolution is
// the dispatched kernel, whose summation order is fixed, and the exponential is
// zo::math::expf32, so the head gives the same bits on every target.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "compute/zo_exp.h"
#include "teeth/zo_pass_internal.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::tessera {
namespace {

using pass::area;

constexpr int kInputChannels = 7;   // donor RGB, target RGB, their mean absolute difference
constexpr int kHiddenChannels = 16;
constexpr size_t kPixelGrain = 256;
constexpr size_t kUpsampleRowGrain = 16;
// Below every finite logit a head can produce: the softmax's starting maximum.
constexpr float kLogitFloor = -1e30f;

// out = conv3x3(in) + bias over the pool, by (image, output channel) plane, then
// ReLU on those planes when asked.
void convLayer(const std::vector<float>& in, int n, int cin, int Hp, int Wp, const std::vector<float>& weight,
               const std::vector<float>& bias, int cout, bool relu, std::vector<float>* out) {
  const size_t plane = area(Hp, Wp);
  out->resize(static_cast<size_t>(n) * static_cast<size_t>(cout) * plane);
  float* dst = out->data();
  zo::pool::parallelRange(static_cast<size_t>(n) * static_cast<size_t>(cout), 1, [&](size_t begin, size_t end) {
    zo::simd::conv3x3Range(in.data(), n, cin, Hp, Wp, weight.data(), bias.data(), cout, dst, static_cast<int>(begin),
                           static_cast<int>(end));
    if (!relu) return;
    // A value stays when above 0; everything else, NaN included, becomes 0.
    for (float* v = dst + begin * plane; v != dst + end * plane; ++v) *v = *v > 0.0f ? *v : 0.0f;
  });
}

// Bilinear x2 with half-pixel centres along one axis of `half` samples: for each
// of the 2 x half outputs, the two source indices and the fraction.
struct Taps {
  std::vector<int> i0, i1;
  std::vector<float> f;
};

Taps upsampleTaps(int half) {
  Taps t;
  for (int o = 0; o < 2 * half; ++o) {
    const float s = std::max(0.0f, (static_cast<float>(o) + 0.5f) * 0.5f - 0.5f);
    const int i0 = static_cast<int>(s);
    t.i0.push_back(i0);
    t.i1.push_back(std::min(i0 + 1, half - 1));
    t.f.push_back(s - static_cast<float>(i0));
  }
  return t;
}

float lerp(float a, float b, float f) { return (b - a) * f + a; }

}  // namespace

namespace pass {

void candidateLogits(const HeadWeights& head, const std::vector<float>& input, int n, int Hp, int Wp,
                     std::vector<float>* logits) {
  std::vector<float> a, b;
  convLayer(input, n, kInputChannels, Hp, Wp, head.cand0_w, head.cand0_b, kHiddenChannels, true, &a);
  convLayer(a, n, kHiddenChannels, Hp, Wp, head.cand2_w, head.cand2_b, kHiddenChannels, true, &b);
  convLayer(b, n, kHiddenChannels, Hp, Wp, head.cand4_w, head.cand4_b, 1, false, logits);
}

}  // namespace pass

void TeethPass::headForward(const std::vector<float>& cand, int n, const std::vector<float>& target,
                            const std::vector<uint8_t>& cover, std::vector<float>* blend,
                            std::vector<float>* weights) const {
  const size_t hw = area(H, W);
  const size_t donors = n > 0 ? static_cast<size_t>(n) : 0;
  if (n < 0 || cand.size() < donors * 3 * hw || target.size() < 3 * hw || cover.size() < hw) {
    throw std::invalid_argument("teeth: head inputs smaller than " + std::to_string(n) + " donor windows of " +
                                std::to_string(W) + "x" + std::to_string(H));
  }
  const int Hp = H / pass::kHeadPool, Wp = W / pass::kHeadPool;
  const size_t php = area(Hp, Wp);

  // Half-resolution input: each donor, the target, their mean absolute difference.
  std::vector<float> pooledTarget(3 * php);
  pass::avgPool(target.data(), 3, H, W, pass::kHeadPool, pooledTarget.data());
  std::vector<float> input(donors * kInputChannels * php);
  zo::pool::parallelRange(donors, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      float* image = input.data() + i * kInputChannels * php;
      pass::avgPool(cand.data() + i * 3 * hw, 3, H, W, pass::kHeadPool, image);
      std::copy(pooledTarget.begin(), pooledTarget.end(), image + 3 * php);
      for (size_t p = 0; p < php; ++p) {
        float d = 0.0f;
        for (size_t c = 0; c < 3; ++c) d += std::fabs(image[c * php + p] - pooledTarget[c * php + p]);
        image[6 * php + p] = d / 3.0f;
      }
    }
  });

  std::vector<float> logits;
  pass::candidateLogits(head, input, n, Hp, Wp, &logits);

  // Back to H x W (H = 2 Hp, W = 2 Wp: the constructor refuses odd windows).
  const Taps ty = upsampleTaps(Hp), tx = upsampleTaps(Wp);
  std::vector<float> up(donors * hw);
  zo::pool::parallelRange(donors * static_cast<size_t>(H), kUpsampleRowGrain, [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      const size_t i = row / static_cast<size_t>(H);
      const int y = static_cast<int>(row % static_cast<size_t>(H));
      const float* r0 = logits.data() + i * php + area(ty.i0[y], Wp);
      const float* r1 = logits.data() + i * php + area(ty.i1[y], Wp);
      float* dst = up.data() + row * static_cast<size_t>(W);
      for (int x = 0; x < W; ++x) {
        const float top = lerp(r0[tx.i0[x]], r0[tx.i1[x]], tx.f[x]);
        const float bottom = lerp(r1[tx.i0[x]], r1[tx.i1[x]], tx.f[x]);
        dst[x] = lerp(top, bottom, ty.f[y]);
      }
    }
  });

  // Softmax over donors per pixel; the synthesis map (last) stays zero.
  weights->assign((donors + 1) * hw, 0.0f);
  float* wt = weights->data();
  zo::pool::parallelRange(hw, kPixelGrain, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      float m = kLogitFloor;
      for (size_t i = 0; i < donors; ++i) m = up[i * hw + k] > m ? up[i * hw + k] : m;
      float s = 0.0f;
      for (size_t i = 0; i < donors; ++i) {
        wt[i * hw + k] = zo::math::expf32(up[i * hw + k] - m);
        s += wt[i * hw + k];
      }
      for (size_t i = 0; i < donors; ++i) wt[i * hw + k] = wt[i * hw + k] / s;
    }
  });

  // The weighted donors inside the cover, the target outside it.
  blend->resize(3 * hw);
  float* out = blend->data();
  zo::pool::parallelRange(3 * hw, kPixelGrain, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      const size_t ch = t / hw, k = t % hw;
      if (cover[k] == 0) {
        out[t] = target[t];
        continue;
      }
      float v = 0.0f;
      for (size_t i = 0; i < donors; ++i) v += wt[i * hw + k] * cand[(i * 3 + ch) * hw + k];
      out[t] = v;
    }
  });
}

}  // namespace zo::tessera
