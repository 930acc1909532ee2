// The blend head: per-pixel donor weights from three small convolutions at half the
// window's resolution, upsampled back, a softmax over donors, and the weighted sum
// of the full-resolution donor windows inside the cover mask. The convolution and
// the row kernels are dispatched with their summation orders fixed, and the
// exponential is zo::math::expf32's, so the head gives the same bits on every
// target. Its buffers are the pass's scratch, kept from frame to frame.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "teeth/zo_pass_internal.h"
#include "teeth/zo_pass_simd.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::tessera {
namespace {

using pass::area;

using pass::kHeadInputChannels;

constexpr int kHiddenChannels = 16;
// Window rows per part of the head's row stage.
constexpr size_t kHeadRowGrain = 8;

// out = conv3x3(in) + bias over the pool, by (image, output channel) plane, then
// ReLU on those planes when asked. out keeps its capacity from frame to frame.
void convLayer(const std::vector<float>& in, int n, int cin, int Hp, int Wp, const std::vector<float>& weight,
               const std::vector<float>& bias, int cout, bool relu, std::vector<float>* out) {
  const size_t plane = area(Hp, Wp);
  out->resize(static_cast<size_t>(n) * static_cast<size_t>(cout) * plane);
  float* dst = out->data();
  zo::pool::parallelRange(static_cast<size_t>(n) * static_cast<size_t>(cout), 1, [&](size_t begin, size_t end) {
    zo::simd::conv3x3Range(in.data(), n, cin, Hp, Wp, weight.data(), bias.data(), cout, dst, static_cast<int>(begin),
                           static_cast<int>(end));
    if (relu) pass::reluInPlace(dst + begin * plane, (end - begin) * plane);
  });
}

// Bilinear x2 with half-pixel centres along the rows of `half` samples: for each
// of the 2 x half output rows, the two source rows and the fraction.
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

}  // namespace

namespace pass {

void candidateLogits(const HeadWeights& head, const std::vector<float>& input, int n, int Hp, int Wp,
                     std::vector<float>* hidden0, std::vector<float>* hidden1, std::vector<float>* logits) {
  convLayer(input, n, kHeadInputChannels, Hp, Wp, head.cand0_w, head.cand0_b, kHiddenChannels, true, hidden0);
  convLayer(*hidden0, n, kHiddenChannels, Hp, Wp, head.cand2_w, head.cand2_b, kHiddenChannels, true, hidden1);
  convLayer(*hidden1, n, kHiddenChannels, Hp, Wp, head.cand4_w, head.cand4_b, 1, false, logits);
}

}  // namespace pass

void TeethPass::headImage(const float* cand, const float* pooledTarget, float* image) const {
  const int Hp = H / pass::kHeadPool, Wp = W / pass::kHeadPool;
  const size_t php = area(Hp, Wp);
  pass::avgPool(cand, 3, H, W, pass::kHeadPool, image);
  std::copy_n(pooledTarget, 3 * php, image + 3 * php);
  for (size_t p = 0; p < php; ++p) {
    float d = 0.0f;
    for (size_t c = 0; c < 3; ++c) d += std::fabs(image[c * php + p] - pooledTarget[c * php + p]);
    image[6 * php + p] = d / 3.0f;
  }
}

void TeethPass::headForward(const std::vector<float>& cand, int n, const std::vector<float>& target,
                            const std::vector<uint8_t>& cover, std::vector<float>* blend,
                            std::vector<float>* weights) const {
  const size_t hw = area(H, W);
  const size_t donors = n > 0 ? static_cast<size_t>(n) : 0;
  if (n < 0 || cand.size() < donors * 3 * hw || target.size() < 3 * hw || cover.size() < hw) {
    throw std::invalid_argument("teeth: head inputs smaller than " + std::to_string(n) + " donor windows of " +
                                std::to_string(W) + "x" + std::to_string(H));
  }
  const size_t php = area(H / pass::kHeadPool, W / pass::kHeadPool);
  Scratch& s = scratch_;
  s.pooledTarget.resize(3 * php);
  pass::avgPool(target.data(), 3, H, W, pass::kHeadPool, s.pooledTarget.data());
  s.input.resize(donors * kHeadInputChannels * php);
  zo::pool::parallelRange(donors, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      headImage(cand.data() + i * 3 * hw, s.pooledTarget.data(), s.input.data() + i * kHeadInputChannels * php);
  });
  headFromInput(cand, n, target, cover, blend, weights);
}

void TeethPass::headFromInput(const std::vector<float>& cand, int n, const std::vector<float>& target,
                              const std::vector<uint8_t>& cover, std::vector<float>* blend,
                              std::vector<float>* weights) const {
  const size_t hw = area(H, W);
  const size_t donors = static_cast<size_t>(n);
  const int Hp = H / pass::kHeadPool, Wp = W / pass::kHeadPool;
  const size_t php = area(Hp, Wp);
  Scratch& s = scratch_;
  pass::candidateLogits(head, s.input, n, Hp, Wp, &s.hidden0, &s.hidden1, &s.logits);

  // Row by row: the logits back to H x W (H = 2 Hp, W = 2 Wp: the constructor
  // refuses odd windows), the softmax over donors, the weighted donors inside the
  // cover and the target outside it. The synthesis map (last) stays zero.
  const Taps ty = upsampleTaps(Hp);
  weights->resize((donors + 1) * hw);
  std::fill_n(weights->data() + donors * hw, hw, 0.0f);
  blend->resize(3 * hw);
  float* wt = weights->data();
  float* out = blend->data();
  const size_t width = static_cast<size_t>(W);
  zo::pool::parallelRange(static_cast<size_t>(H), kHeadRowGrain, [&](size_t begin, size_t end) {
    thread_local std::vector<float> up;  // the donors' logits of one row
    up.resize(donors * width);
    for (size_t y = begin; y < end; ++y) {
      for (size_t i = 0; i < donors; ++i) {
        const float* r0 = s.logits.data() + i * php + area(ty.i0[y], Wp);
        const float* r1 = s.logits.data() + i * php + area(ty.i1[y], Wp);
        pass::upsampleRow2x(r0, r1, static_cast<size_t>(Wp), ty.f[y], up.data() + i * width);
      }
      const size_t row = y * width;
      pass::donorSoftmax(up.data(), width, donors, wt + row, hw, width);
      for (size_t ch = 0; ch < 3; ++ch) {
        float* o = out + ch * hw + row;
        pass::weightedSum(wt + row, hw, cand.data() + ch * hw + row, 3 * hw, donors, o, width);
        const float* t = target.data() + ch * hw + row;
        for (size_t x = 0; x < width; ++x)
          if (cover[row + x] == 0) o[x] = t[x];
      }
    }
  });
}

}  // namespace zo::tessera
