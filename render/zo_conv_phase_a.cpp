// Phase A: the low-resolution trunk of one item. Heat maps of the keypoints
// beside the pooled features, the encoder and decoder in half precision, the
// bilinear upsampling to 64 x 64, the mask and occlusion head in float, then the
// softmax warp grid, the occlusion sigmoid and the basis-weight network in float.
#include <cstring>

#include "compute/zo_exp.h"
#include "compute/zo_half.h"
#include "render/zo_conv_engine.h"
#include "render/zo_conv_images.h"
#include "render/zo_conv_stages.h"

namespace zo::conv {

namespace {

constexpr int kMaskClasses = 22;  // class 0 moves nothing, class k + 1 follows keypoint k
constexpr int kOccChannel = 22;

// Channels 0-63: the pooled features; 64-84: per keypoint, the driving Gaussian
// minus the source Gaussian on the grid. Channels 85-87 stay zero.
void fillPreInput(half* preIn, const Image& g, const half* pooled, const float* grid32, const float* kpSource,
                  const float* kpDriving) {
  const int pixels = g.H * g.W;
  for (int p = 0; p < pixels; ++p) {
    half* pixel = preIn + g.at(0, p);
    for (int c = 0; c < kPooledChannels; ++c) pixel[c] = pooled[c * pixels + p];
    const float gx = grid32[2 * p], gy = grid32[2 * p + 1];
    for (int k = 0; k < kKeypoints; ++k) {
      const float ddx = gx - kpDriving[3 * k], ddy = gy - kpDriving[3 * k + 1];
      const float dsx = gx - kpSource[3 * k], dsy = gy - kpSource[3 * k + 1];
      const float dD = ddx * ddx + ddy * ddy;
      const float dS = dsx * dsx + dsy * dsy;
      pixel[kPooledChannels + k] = zo::half::fromFloat(zo::math::expf32(-50.0f * dD) - zo::math::expf32(-50.0f * dS));
    }
  }
}

// The 2 x 2 average of `from` into the interior of `to` (half the rows and columns).
void average2x2(const half* from, const Image& src, half* to, const Image& dst) {
  for (int y = 0; y < dst.H; ++y)
    for (int x = 0; x < dst.W; ++x) {
      halfMean4(from + src.at(2 * y, 2 * x), from + src.at(2 * y, 2 * x + 1), from + src.at(2 * y + 1, 2 * x),
                from + src.at(2 * y + 1, 2 * x + 1), to + dst.at(y, x), static_cast<size_t>(src.C));
    }
}

// Interior pixel (y, x) of `to`: the coarse image at (y / 2, x / 2) (nearest 2x
// upsampling), then the skip image at (y, x).
void concatUp(const half* coarse, const Image& coarseGeom, const half* skip, const Image& skipGeom, half* to,
              const Image& dst) {
  const size_t coarseBytes = static_cast<size_t>(coarseGeom.C) * sizeof(half);
  const size_t skipBytes = static_cast<size_t>(skipGeom.C) * sizeof(half);
  for (int y = 0; y < dst.H; ++y)
    for (int x = 0; x < dst.W; ++x) {
      half* pixel = to + dst.at(y, x);
      std::memcpy(pixel, coarse + coarseGeom.at(y / 2, x / 2), coarseBytes);
      std::memcpy(pixel + coarseGeom.C, skip + skipGeom.at(y, x), skipBytes);
    }
}

// Bilinear 2x upsampling of d0's output into ref's input, in half arithmetic.
void upsample2x(const half* from, const Image& src, half* to, const Image& dst, const LinTab& tab) {
  for (int y = 0; y < dst.H; ++y) {
    const float fy = tab.weight[static_cast<size_t>(y)];
    const half hy = zo::half::fromFloat(fy), hy1 = zo::half::fromFloat(1.0f - fy);
    const int r0 = tab.first[static_cast<size_t>(y)], r1 = tab.second[static_cast<size_t>(y)];
    for (int x = 0; x < dst.W; ++x) {
      const float fx = tab.weight[static_cast<size_t>(x)];
      const half hx = zo::half::fromFloat(fx), hx1 = zo::half::fromFloat(1.0f - fx);
      const int c0 = tab.first[static_cast<size_t>(x)], c1 = tab.second[static_cast<size_t>(x)];
      const auto product = [](half a, half b) {
        return zo::half::fromFloat(zo::half::toFloat(a) * zo::half::toFloat(b));  // exact in float, rounded once
      };
      const half w[4] = {product(hy1, hx1), product(hy1, hx), product(hy, hx1), product(hy, hx)};
      halfBilinear(from + src.at(r0, c0), from + src.at(r0, c1), from + src.at(r1, c0), from + src.at(r1, c1), w,
                   to + dst.at(y, x), static_cast<size_t>(src.C));
    }
  }
}

// Per pixel: the softmax over the mask logits weights each keypoint's displacement
// (source minus driving) into the grid's offset from grid64; the occlusion logit's
// sigmoid is the occlusion.
void warpAndOcclusion(const float* logits, const Image& g, const float* grid64, const float* kpSource,
                      const float* kpDriving, float* grid, float* occlusion) {
  const int pixels = g.H * g.W;
  for (int p = 0; p < pixels; ++p) {
    const float* l = logits + g.at(0, p);
    float m = l[0];
    for (int j = 1; j < kMaskClasses; ++j)
      if (l[j] > m) m = l[j];
    float e[kMaskClasses];
    float sum = 0.0f;
    for (int j = 0; j < kMaskClasses; ++j) {
      e[j] = zo::math::expf32(l[j] - m);
      sum += e[j];
    }
    const float inv = 1.0f / sum;
    float ax = 0.0f, ay = 0.0f;
    for (int k = 0; k < kKeypoints - 1; ++k) {
      const float w = e[k + 1] * inv;
      ax = ax + w * (kpSource[3 * k] - kpDriving[3 * k]);
      ay = ay + w * (kpSource[3 * k + 1] - kpDriving[3 * k + 1]);
    }
    constexpr int kLast = kKeypoints - 1;
    const float wLast = inv * e[kMaskClasses - 1];
    grid[2 * p] = (wLast * (kpSource[3 * kLast] - kpDriving[3 * kLast]) + ax) + grid64[2 * p];
    grid[2 * p + 1] = (wLast * (kpSource[3 * kLast + 1] - kpDriving[3 * kLast + 1]) + ay) + grid64[2 * p + 1];
    occlusion[p] = 1.0f / (1.0f + zo::math::expf32(-l[kOccChannel]));
  }
}

// out[o] = bias[o] + sum over i in order of w[o][i] x in[i].
void dense(const float* w, const float* bias, const float* in, int inputs, int outputs, float* out) {
  for (int o = 0; o < outputs; ++o) {
    float acc = bias[o];
    const float* row = w + static_cast<size_t>(o) * static_cast<size_t>(inputs);
    for (int i = 0; i < inputs; ++i) acc = acc + row[i] * in[i];
    out[o] = acc;
  }
}

// The basis weights from e2's channel means and the keypoint deltas.
void basisWeights(const PhaseANet& net, const half* e2Out, const float* kpSource, const float* kpDriving,
                  float* weights) {
  const Image& g = net.images.e2Out;
  const int channels = net.e2->Cout, pixels = g.H * g.W;
  const float scale = 1.0f / static_cast<float>(pixels);  // a power of two: exact
  float in[kMaxBottleneck + kKpFloats];
  for (int c = 0; c < channels; ++c) {
    float sum = 0.0f;
    for (int p = 0; p < pixels; ++p) sum += zo::half::toFloat(e2Out[g.at(0, p) + static_cast<size_t>(c)]);
    in[c] = sum * scale;
  }
  for (int j = 0; j < kKpFloats; ++j) in[channels + j] = kpDriving[j] - kpSource[j];
  float hidden[kMaxHidden];
  dense(net.wmlp0W, net.wmlp0B, in, channels + kKpFloats, net.hidden, hidden);
  for (int h = 0; h < net.hidden; ++h) hidden[h] = hidden[h] > 0.0f ? hidden[h] : 0.0f;  // a NaN becomes 0
  dense(net.wmlp2W, net.wmlp2B, hidden, net.hidden, kBasisRows, weights);
}

}  // namespace

void runPhaseA(const PhaseANet& net, Scratch& s, const half* pooled, const float* kpSource, const float* kpDriving,
               float* grid, float* occlusion, float* weights) {
  const PhaseAImages& g = net.images;
  fillPreInput(s.preIn.data(), g.preIn, pooled, net.grid32, kpSource, kpDriving);
  // Encoder.
  convImage(*net.pre, s.preIn.data(), g.preIn, s.preOut.data(), g.preOut);
  convImage(*net.e0, s.preOut.data(), g.preOut, s.e0Out.data(), g.e0Out);
  average2x2(s.e0Out.data(), g.e0Out, s.e1In.data(), g.e1In);
  convImage(*net.e1, s.e1In.data(), g.e1In, s.e1Out.data(), g.e1Out);
  average2x2(s.e1Out.data(), g.e1Out, s.e2In.data(), g.e2In);
  convImage(*net.e2, s.e2In.data(), g.e2In, s.e2Out.data(), g.e2Out);
  // Decoder.
  concatUp(s.e2Out.data(), g.e2Out, s.e1Out.data(), g.e1Out, s.d1In.data(), g.d1In);
  convImage(*net.d1, s.d1In.data(), g.d1In, s.d1Out.data(), g.d1Out);
  concatUp(s.d1Out.data(), g.d1Out, s.e0Out.data(), g.e0Out, s.d0In.data(), g.d0In);
  convImage(*net.d0, s.d0In.data(), g.d0In, s.d0Out.data(), g.d0Out);
  upsample2x(s.d0Out.data(), g.d0Out, s.refIn.data(), g.refIn, *net.up);
  convImage(*net.ref, s.refIn.data(), g.refIn, s.refOut.data(), g.refOut);
  runConv(*net.maskocc, s.refOut.data(), g.refOut.stride(), nullptr, s.maskOccOut.data(), g.maskOccOut.stride());

  warpAndOcclusion(s.maskOccOut.data(), g.maskOccOut, net.grid64, kpSource, kpDriving, grid, occlusion);
  basisWeights(net, s.e2Out.data(), kpSource, kpDriving, weights);
}

PhaseANet Engine::phaseANet() const {
  return PhaseANet{&pre,          &e0,           &e1,           &e2,           &d1,
                   &d0,           &ref,          &maskocc,      grid32.data(), grid64.data(),
                   wmlp0W.data(), wmlp0B.data(), wmlp2W.data(), wmlp2B.data(), static_cast<int>(wmlp0B.size()),
                   &lin32to64,    32,            kPhaseA};
}

void Engine::phaseA(Scratch& s, const half* pooled, const float* kpSource, const float* kpDriving, int item) {
  const size_t i = static_cast<size_t>(item);
  constexpr int kGridPixels = kMaskOccOut.H * kMaskOccOut.W;
  float* grid = warpGrids.data() + i * 2 * kGridPixels;
  float* occlusion = occMaps.data() + i * kGridPixels;
  float* weights = basisWeights.data() + i * kBasisRows;
  runPhaseA(phaseANet(), s, pooled, kpSource, kpDriving, grid, occlusion, weights);

  if (dumpDir.empty() || item != 0) return;
  const auto dumpImage = [&](const char* name, const std::vector<half>& data, const Image& g) {
    dumpNHWC(name, data.data() + g.at(0, 0), g.stride(), g.H, g.W, g.C, g.C);
  };
  dumpImage("pre_relu", s.preOut, kPreOut);
  dumpImage("e0_relu", s.e0Out, kE0Out);
  dumpImage("e1_relu", s.e1Out, kE1Out);
  dumpImage("e2_relu", s.e2Out, kE2Out);
  dumpImage("d1_relu", s.d1Out, kD1Out);
  dumpImage("d0_relu", s.d0Out, kD0Out);
  dumpImage("ref_relu", s.refOut, kRefOut);
  std::vector<float> mask(static_cast<size_t>(kMaskClasses) * kGridPixels);
  for (int c = 0; c < kMaskClasses; ++c)
    for (int p = 0; p < kGridPixels; ++p)
      mask[static_cast<size_t>(c) * kGridPixels + static_cast<size_t>(p)] = s.maskOccOut[kMaskOccOut.at(0, p) + c];
  dumpRaw("mask_conv", mask.data(), mask.size());
  dumpRaw("occ_sig", occlusion, kGridPixels);
  dumpRaw("grid_add", grid, 2 * kGridPixels);
  dumpRaw("w64", weights, kBasisRows);
}

}  // namespace zo::conv
