// Phase A and the full-resolution stage bit for bit, at small sizes, against
// references written here from the stages' formulas (the convolutions by the scalar
// reference of the kernel tests), on every compiled target: every rounding, the
// order of every sum and every clamp of the engine's arithmetic shows up as a
// changed bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compute/zo_exp.h"
#include "compute/zo_half.h"
#include "conv_fixture.h"
#include "render/zo_conv_engine.h"
#include "render/zo_conv_images.h"
#include "render/zo_conv_ref.h"
#include "render/zo_conv_stages.h"
#include "support/kernel_targets.h"

namespace zo::conv {
namespace {

half H(float v) { return zo::half::fromFloat(v); }
float F(half h) { return zo::half::toFloat(h); }
// The half sum of two halves (their float sum is exact enough to round once).
half addHalf(half a, half b) { return H(F(a) + F(b)); }
float lerp(float a, float b, float t) { return (b - a) * t + a; }

// A layer with seeded OIHW weights and bias, packed as the engine packs its own.
struct TestLayer {
  ConvLayer L;
  std::vector<float> w, b;

  TestLayer(const char* name, int H, int W, int Cin, int CinPad, int Cout, int k, bool relu, std::mt19937& rng) {
    L.name = name;
    L.H = H;
    L.W = W;
    L.Cin = Cin;
    L.CinPad = CinPad;
    L.Cout = Cout;
    L.kh = L.kw = k;
    L.relu = relu;
    std::normal_distribution<float> weight(0.0f, std::sqrt(2.0f / static_cast<float>(Cin * k * k)));
    std::normal_distribution<float> bias(0.0f, 0.1f);
    w.resize(static_cast<size_t>(Cout) * Cin * k * k);
    for (float& v : w) v = weight(rng);
    b.resize(static_cast<size_t>(Cout));
    for (float& v : b) v = bias(rng);
    packConv(L, w.data(), w.size(), b.data(), b.size());
  }

  // The scalar reference of this layer from an image's first element (its border
  // corner, or its first pixel for 1 x 1) into another image's interior.
  void reference(const std::vector<half>& in, const Image& ig, std::vector<half>& out, const Image& og) const {
    ref::conv(L, w.data(), b.data(), in.data(), ig.stride(), out.data() + og.at(0, 0), nullptr, og.stride());
  }
};

std::vector<float> uniform(size_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

template <class T>
void expectSameBits(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!test::sameBits(got[i], want[i])) {
      FAIL() << what << " differs first at " << i << " of " << got.size() << ": " << got[i] << " want " << want[i];
    }
  }
}

// The small shapes: a crop of 16 from a 4 x 4 grid and occlusion map, an 8 x 8 basis
// image and correction branch, and a 6 x 8 tile window at (5, 4), with the layers'
// own widths; phase A below.
constexpr FullResShape kSmall = {16, 4, 5, 4, 6, 8, 24, 24, 16, 32, 32, 8};

// --- phase A -------------------------------------------------------------------------

// Phase A at side 16 (e2 at 4 x 4, ref at 32 x 32) with narrow layers of 8 channels;
// pre keeps its 85 (88) input channels and is wide, maskocc its 23 (24) outputs.
constexpr int kSide = 16;
constexpr int kHidden = 16;
constexpr int kKp = 63;

struct PhaseAFixture {
  std::mt19937 rng{41};
  TestLayer pre{"pre", kSide, kSide, 85, 88, 8, 1, true, rng};
  TestLayer e0{"e0", kSide, kSide, 8, 8, 8, 3, true, rng};
  TestLayer e1{"e1", kSide / 2, kSide / 2, 8, 8, 8, 3, true, rng};
  TestLayer e2{"e2", kSide / 4, kSide / 4, 8, 8, 8, 3, true, rng};
  TestLayer d1{"d1", kSide / 2, kSide / 2, 16, 16, 8, 3, true, rng};
  TestLayer d0{"d0", kSide, kSide, 16, 16, 8, 3, true, rng};
  TestLayer ref{"ref", 2 * kSide, 2 * kSide, 8, 8, 8, 3, true, rng};
  TestLayer maskocc{"maskocc", 2 * kSide, 2 * kSide, 8, 8, 23, 3, false, rng};
  std::vector<float> grid32, grid64, wmlp0W, wmlp0B, wmlp2W, wmlp2B;
  LinTab up = makeLinTab(2 * kSide, kSide);
  std::vector<half> pooled;
  std::vector<float> kpSource, kpDriving;
  PhaseAImages g = phaseAImages(kSide, {8, 8, 8, 8, 8, 8, 8, 24});

  PhaseAFixture() {
    const int pixels = kSide * kSide, large = 4 * pixels;
    grid32 = uniform(2 * static_cast<size_t>(pixels), -1.0f, 1.0f, rng);
    grid64 = uniform(2 * static_cast<size_t>(large), -1.0f, 1.0f, rng);
    wmlp0W = uniform(static_cast<size_t>(kHidden) * (8 + kKp), -0.4f, 0.4f, rng);
    wmlp0B = uniform(kHidden, -0.2f, 0.2f, rng);
    wmlp2W = uniform(static_cast<size_t>(kBasisRows) * kHidden, -0.4f, 0.4f, rng);
    wmlp2B = uniform(kBasisRows, -0.2f, 0.2f, rng);
    pooled = test::randomHalves(static_cast<size_t>(kPooledChannels) * pixels, 0.0f, 1.0f, rng);
    kpSource = uniform(kKp, -0.8f, 0.8f, rng);
    kpDriving = kpSource;
    const std::vector<float> moved = uniform(kKp, -0.1f, 0.1f, rng);
    for (int j = 0; j < kKp; ++j) kpDriving[static_cast<size_t>(j)] += moved[static_cast<size_t>(j)];
    // Driving keypoint 3 on grid point 20 (its Gaussian is exactly 1 there), and
    // keypoint 9 unmoved (its heat map is 0 everywhere).
    kpDriving[9] = grid32[40];
    kpDriving[10] = grid32[41];
    kpDriving[27] = kpSource[27];
    kpDriving[28] = kpSource[28];
    // maskocc: logits 1 and 2 equal everywhere, so their softmax weights must be
    // too; the occlusion logit large enough to saturate the sigmoid at some pixels.
    maskocc.b[2] = maskocc.b[1];
    for (int ci = 0; ci < 8 * 9; ++ci) maskocc.w[2 * 8 * 9 + static_cast<size_t>(ci)] = maskocc.w[8 * 9 + static_cast<size_t>(ci)];
    maskocc.b[22] = 16.6f;
    packConv(maskocc.L, maskocc.w.data(), maskocc.w.size(), maskocc.b.data(), maskocc.b.size());
  }

  PhaseANet net() const {
    return PhaseANet{&pre.L,        &e0.L,         &e1.L,         &e2.L,         &d1.L,
                     &d0.L,         &ref.L,        &maskocc.L,    grid32.data(), grid64.data(),
                     wmlp0W.data(), wmlp0B.data(), wmlp2W.data(), wmlp2B.data(), kHidden,
                     &up,           kSide,         g};
  }
};

struct PhaseAResult {
  std::vector<float> grid, occlusion, weights;
  std::vector<half> refOut;
  std::vector<float> logits;
};

// Phase A as its formulas read.
PhaseAResult phaseAReference(const PhaseAFixture& f) {
  const PhaseAImages& g = f.g;
  const auto image = [](const Image& i) { return std::vector<half>(i.elements(), 0); };
  std::vector<half> preIn = image(g.preIn), preOut = image(g.preOut), e0Out = image(g.e0Out), e1In = image(g.e1In),
                    e1Out = image(g.e1Out), e2In = image(g.e2In), e2Out = image(g.e2Out), d1In = image(g.d1In),
                    d1Out = image(g.d1Out), d0In = image(g.d0In), d0Out = image(g.d0Out), refIn = image(g.refIn),
                    refOut = image(g.refOut);
  const int pixels = kSide * kSide;
  // 1. The pooled features and the heat maps.
  for (int p = 0; p < pixels; ++p) {
    for (int c = 0; c < kPooledChannels; ++c) preIn[g.preIn.at(0, p) + static_cast<size_t>(c)] = f.pooled[static_cast<size_t>(c * pixels + p)];
    const float gx = f.grid32[2 * static_cast<size_t>(p)], gy = f.grid32[2 * static_cast<size_t>(p) + 1];
    for (int k = 0; k < kKeypoints; ++k) {
      const size_t at = 3 * static_cast<size_t>(k);
      const float dD = (gx - f.kpDriving[at]) * (gx - f.kpDriving[at]) + (gy - f.kpDriving[at + 1]) * (gy - f.kpDriving[at + 1]);
      const float dS = (gx - f.kpSource[at]) * (gx - f.kpSource[at]) + (gy - f.kpSource[at + 1]) * (gy - f.kpSource[at + 1]);
      preIn[g.preIn.at(0, p) + 64 + static_cast<size_t>(k)] =
          H(zo::math::expf32(-50.0f * dD) - zo::math::expf32(-50.0f * dS));
    }
  }
  // 2. The encoder: ((a + b) + (d + e)) x 0.25 in half arithmetic between layers.
  const auto average = [](const std::vector<half>& from, const Image& s, std::vector<half>& to, const Image& d) {
    for (int y = 0; y < d.H; ++y)
      for (int x = 0; x < d.W; ++x)
        for (int c = 0; c < s.C; ++c) {
          const auto v = [&](int yy, int xx) { return from[s.at(yy, xx) + static_cast<size_t>(c)]; };
          const half sum = addHalf(addHalf(v(2 * y, 2 * x), v(2 * y, 2 * x + 1)),
                                   addHalf(v(2 * y + 1, 2 * x), v(2 * y + 1, 2 * x + 1)));
          to[d.at(y, x) + static_cast<size_t>(c)] = H(F(sum) * 0.25f);
        }
  };
  f.pre.reference(preIn, g.preIn, preOut, g.preOut);
  f.e0.reference(preOut, g.preOut, e0Out, g.e0Out);
  average(e0Out, g.e0Out, e1In, g.e1In);
  f.e1.reference(e1In, g.e1In, e1Out, g.e1Out);
  average(e1Out, g.e1Out, e2In, g.e2In);
  f.e2.reference(e2In, g.e2In, e2Out, g.e2Out);
  // 3. The decoder: the coarse image repeated 2 x 2, then the skip image.
  const auto concat = [](const std::vector<half>& coarse, const Image& cg, const std::vector<half>& skip,
                         const Image& sg, std::vector<half>& to, const Image& d) {
    for (int y = 0; y < d.H; ++y)
      for (int x = 0; x < d.W; ++x) {
        for (int c = 0; c < cg.C; ++c) to[d.at(y, x) + static_cast<size_t>(c)] = coarse[cg.at(y / 2, x / 2) + static_cast<size_t>(c)];
        for (int c = 0; c < sg.C; ++c) to[d.at(y, x) + static_cast<size_t>(cg.C + c)] = skip[sg.at(y, x) + static_cast<size_t>(c)];
      }
  };
  concat(e2Out, g.e2Out, e1Out, g.e1Out, d1In, g.d1In);
  f.d1.reference(d1In, g.d1In, d1Out, g.d1Out);
  concat(d1Out, g.d1Out, e0Out, g.e0Out, d0In, g.d0In);
  f.d0.reference(d0In, g.d0In, d0Out, g.d0Out);
  // 4. The bilinear upsampling: half weights, then fused half multiply-adds.
  for (int y = 0; y < g.refIn.H; ++y)
    for (int x = 0; x < g.refIn.W; ++x) {
      const size_t Y = static_cast<size_t>(y), X = static_cast<size_t>(x);
      const half hy = H(f.up.weight[Y]), hy1 = H(1.0f - f.up.weight[Y]);
      const half hx = H(f.up.weight[X]), hx1 = H(1.0f - f.up.weight[X]);
      const half w00 = H(F(hy1) * F(hx1)), w01 = H(F(hy1) * F(hx)), w10 = H(F(hy) * F(hx1)), w11 = H(F(hy) * F(hx));
      const int r0 = f.up.first[Y], r1 = f.up.second[Y], c0 = f.up.first[X], c1 = f.up.second[X];
      for (int c = 0; c < g.d0Out.C; ++c) {
        const auto v = [&](int r, int cc) { return d0Out[g.d0Out.at(r, cc) + static_cast<size_t>(c)]; };
        half s = H(F(v(r0, c0)) * F(w00));
        s = ref::halfMulAdd(s, v(r0, c1), w01);
        s = ref::halfMulAdd(s, v(r1, c0), w10);
        s = ref::halfMulAdd(s, v(r1, c1), w11);
        refIn[g.refIn.at(y, x) + static_cast<size_t>(c)] = s;
      }
    }
  f.ref.reference(refIn, g.refIn, refOut, g.refOut);
  // 6. maskocc into floats.
  std::vector<float> logits(g.maskOccOut.elements(), 0.0f);
  ref::conv(f.maskocc.L, f.maskocc.w.data(), f.maskocc.b.data(), refOut.data(), g.refOut.stride(), nullptr,
            logits.data(), g.maskOccOut.stride());
  // 7. The softmax weights of the keypoint displacements, and the occlusion.
  PhaseAResult r;
  const int large = g.maskOccOut.H * g.maskOccOut.W;
  r.grid.resize(2 * static_cast<size_t>(large));
  r.occlusion.resize(static_cast<size_t>(large));
  for (int p = 0; p < large; ++p) {
    const float* l = logits.data() + g.maskOccOut.at(0, p);
    float m = l[0];
    for (int j = 1; j <= 21; ++j)
      if (l[j] > m) m = l[j];
    float e[22], S = 0.0f;
    for (int j = 0; j <= 21; ++j) {
      e[j] = zo::math::expf32(l[j] - m);
      S = S + e[j];
    }
    const float inv = 1.0f / S;
    float ax = 0.0f, ay = 0.0f;
    for (int k = 0; k <= 19; ++k) {
      const size_t at = 3 * static_cast<size_t>(k);
      ax = ax + (e[k + 1] * inv) * (f.kpSource[at] - f.kpDriving[at]);
      ay = ay + (e[k + 1] * inv) * (f.kpSource[at + 1] - f.kpDriving[at + 1]);
    }
    r.grid[2 * static_cast<size_t>(p)] = ((inv * e[21]) * (f.kpSource[60] - f.kpDriving[60]) + ax) + f.grid64[2 * static_cast<size_t>(p)];
    r.grid[2 * static_cast<size_t>(p) + 1] =
        ((inv * e[21]) * (f.kpSource[61] - f.kpDriving[61]) + ay) + f.grid64[2 * static_cast<size_t>(p) + 1];
    r.occlusion[static_cast<size_t>(p)] = 1.0f / (1.0f + zo::math::expf32(-l[22]));
  }
  // 8. The basis weights: e2's channel means and the 63 deltas through two dense layers.
  std::vector<float> in;
  const int e2Pixels = g.e2Out.H * g.e2Out.W;
  for (int c = 0; c < 8; ++c) {
    float sum = 0.0f;
    for (int p = 0; p < e2Pixels; ++p) sum = sum + F(e2Out[g.e2Out.at(0, p) + static_cast<size_t>(c)]);
    in.push_back(sum * (1.0f / 16.0f));
  }
  for (int j = 0; j < kKp; ++j) in.push_back(f.kpDriving[static_cast<size_t>(j)] - f.kpSource[static_cast<size_t>(j)]);
  std::vector<float> hidden(kHidden);
  for (int o = 0; o < kHidden; ++o) {
    float h = f.wmlp0B[static_cast<size_t>(o)];
    for (size_t i = 0; i < in.size(); ++i) h = h + f.wmlp0W[static_cast<size_t>(o) * in.size() + i] * in[i];
    hidden[static_cast<size_t>(o)] = h > 0.0f ? h : 0.0f;
  }
  r.weights.resize(kBasisRows);
  for (int o = 0; o < kBasisRows; ++o) {
    float w = f.wmlp2B[static_cast<size_t>(o)];
    for (int i = 0; i < kHidden; ++i)
      w = w + f.wmlp2W[static_cast<size_t>(o) * kHidden + static_cast<size_t>(i)] * hidden[static_cast<size_t>(i)];
    r.weights[static_cast<size_t>(o)] = w;
  }
  r.refOut = refOut;
  r.logits = logits;
  return r;
}

TEST(PhaseAStage, EveryTargetGivesTheBitsOfItsFormulas) {
  const PhaseAFixture f;
  const PhaseAResult want = phaseAReference(f);
  // The fixture reaches the branches it is built for: saturated and unsaturated
  // occlusion, and hidden units on both sides of the ReLU.
  const auto saturated = std::count(want.occlusion.begin(), want.occlusion.end(), 1.0f);
  EXPECT_GT(saturated, 0);
  EXPECT_LT(saturated, static_cast<long>(want.occlusion.size()));
  const auto run = [&] {
    Scratch s;
    s.size(f.g, kSmall);
    const int large = 4 * kSide * kSide;
    PhaseAResult got;
    got.grid.assign(2 * static_cast<size_t>(large), -7.0f);
    got.occlusion.assign(static_cast<size_t>(large), -7.0f);
    got.weights.assign(kBasisRows, -7.0f);
    for (int call = 0; call < 2; ++call)  // the second call on the same record gives the same bits
      runPhaseA(f.net(), s, f.pooled.data(), f.kpSource.data(), f.kpDriving.data(), got.grid.data(),
                got.occlusion.data(), got.weights.data());
    expectSameBits(s.refOut, want.refOut, "ref output");
    expectSameBits(s.maskOccOut, want.logits, "mask and occlusion logits");
    expectSameBits(got.grid, want.grid, "warp grid");
    expectSameBits(got.occlusion, want.occlusion, "occlusion");
    expectSameBits(got.weights, want.weights, "basis weights");
  };
  test::forEachTarget([&](int64_t) { run(); });
  SCOPED_TRACE(convPath());
  run();
}

// A hidden unit whose sum is -0 leaves the ReLU as +0, and a basis weight that adds
// only that unit to a -0 bias shows the sign: -0 + (1 x +0) is +0, -0 + (1 x -0) is -0.
TEST(PhaseAStage, TheHiddenReluTurnsANegativeZeroSumIntoPositiveZero) {
  PhaseAFixture f;
  // Unit 0: bias -0 and every product -0. The e2 means follow a ReLU (+0 or more), so
  // their weights are -0; a delta's weight has the sign opposite to the delta.
  ASSERT_EQ(f.wmlp0W.size(), static_cast<size_t>(kHidden * (8 + kKp)));
  f.wmlp0B[0] = -0.0f;
  for (size_t i = 0; i < 8; ++i) f.wmlp0W[i] = -0.0f;
  for (size_t j = 0; j < kKp; ++j) {
    const float delta = f.kpDriving[j] - f.kpSource[j];
    f.wmlp0W[8 + j] = std::signbit(delta) ? 0.0f : -0.0f;
  }
  // The last basis row: bias -0, weight 1 on unit 0 and -0 on the others (which are
  // +0 or more, so their products stay -0 and cannot turn the sum's sign).
  constexpr size_t kRow = kBasisRows - 1;
  f.wmlp2B[kRow] = -0.0f;
  f.wmlp2W[kRow * kHidden] = 1.0f;
  for (size_t i = 1; i < kHidden; ++i) f.wmlp2W[kRow * kHidden + i] = -0.0f;

  const PhaseAResult want = phaseAReference(f);
  ASSERT_EQ(want.weights[kRow], 0.0f);
  ASSERT_FALSE(std::signbit(want.weights[kRow])) << "the reference does not reach the signed zero";
  const auto run = [&] {
    Scratch s;
    s.size(f.g, kSmall);
    const int large = 4 * kSide * kSide;
    std::vector<float> grid(2 * static_cast<size_t>(large)), occlusion(static_cast<size_t>(large));
    std::vector<float> weights(kBasisRows, -7.0f);
    runPhaseA(f.net(), s, f.pooled.data(), f.kpSource.data(), f.kpDriving.data(), grid.data(), occlusion.data(),
              weights.data());
    // The other weights are held by the test above; this one by its sign.
    EXPECT_TRUE(test::sameBits(weights[kRow], want.weights[kRow])) << weights[kRow];
  };
  test::forEachTarget([&](int64_t) { run(); });
  SCOPED_TRACE(convPath());
  run();
}

// --- the full-resolution stage ------------------------------------------------------

struct FullResFixture {
  static constexpr int kHalfCrop = kSmall.crop / 2;
  std::mt19937 rng{77};
  TestLayer corr0{"corr0", kHalfCrop, kHalfCrop, 7, 8, 24, 3, true, rng};
  TestLayer corr1{"corr1", kHalfCrop, kHalfCrop, 24, 24, 24, 3, true, rng};
  TestLayer corr2{"corr2", kHalfCrop, kHalfCrop, 24, 24, 12, 3, false, rng};
  TestLayer tile0{"tile0", kSmall.tileRows, kSmall.tileCols, 7, 8, 32, 3, true, rng};
  TestLayer tile1{"tile1", kSmall.tileRows, kSmall.tileCols, 32, 32, 32, 3, true, rng};
  TestLayer tile2{"tile2", kSmall.tileRows, kSmall.tileCols, 32, 32, 32, 3, true, rng};
  TestLayer tile3{"tile3", kSmall.tileRows, kSmall.tileCols, 32, 32, 3, 3, false, rng};
  LinTab lowUp = makeLinTab(kSmall.crop, kSmall.low), basisUp = makeLinTab(kSmall.crop, kSmall.crop / 2);
  std::vector<float> feather, occMap, grid;
  std::vector<conv::half> basisImage, P;

  FullResFixture() {
    const int low = kSmall.low;
    feather = uniform(static_cast<size_t>(kSmall.tileRows) * kSmall.tileCols, 0.0f, 1.0f, rng);
    occMap = uniform(static_cast<size_t>(low) * low, 0.0f, 1.0f, rng);
    occMap[0] = 0.0f;
    occMap[5] = 1.0f;
    // Grid values at and beyond the border, at the centre and between pixels: taps
    // that clamp below and above, that take one column alone, and fractional ones.
    grid = uniform(2 * static_cast<size_t>(low) * low, -1.0f, 1.0f, rng);
    const float edges[] = {-1.0f, 1.0f, 0.0f, -1.6f, 1.9f, -1.0f - 1.0f / 16, 1.0f / 16, 7.0f / 8};
    for (size_t i = 0; i < std::size(edges); ++i) {
      grid[4 * i] = edges[i];
      grid[4 * i + 3] = edges[(i + 3) % std::size(edges)];
    }
    basisImage = test::randomHalves(3 * static_cast<size_t>(kHalfCrop) * kHalfCrop, 0.0f, 0.5f, rng);
    P = test::randomHalves(3 * kSmall.plane(), 0.0f, 1.0f, rng);
    for (conv::half& v : P) v &= 0x7FFF;  // a prior is not negative
  }

  FullResNet net() const {
    return FullResNet{&corr0.L, &corr1.L, &corr2.L, &tile0.L, &tile1.L, &tile2.L, &tile3.L,
                      &lowUp,   &basisUp, feather.data(), kSmall};
  }
};

struct FullResResult {
  std::vector<conv::half> occ, warped, refined, corrOut, tileOut;
  std::vector<float> out;
};

// The bilinear value of an n-side source (element (r, c) at src[(r * n + c) * step])
// at (Y, X) through one table for rows and columns: upper row, lower row, vertical.
float bilinear(const float* src, int n, int step, const LinTab& t, int Y, int X) {
  const size_t y = static_cast<size_t>(Y), x = static_cast<size_t>(X);
  const auto v = [&](int r, int c) { return src[(static_cast<size_t>(r) * n + static_cast<size_t>(c)) * step]; };
  const float upper = lerp(v(t.first[y], t.first[x]), v(t.first[y], t.second[x]), t.weight[x]);
  const float lower = lerp(v(t.second[y], t.first[x]), v(t.second[y], t.second[x]), t.weight[x]);
  return lerp(upper, lower, t.weight[y]);
}

// One axis of the warp: the first column (or row) and the weight of the next, for a
// crop of 16 (u = g x 8 + 7.5, the last pixel 15).
void tap(float g, int& index, float& weight) {
  const float u = g * 8.0f + 7.5f;
  if (u < 0.0f) {
    index = 0;
    weight = 0.0f;
    return;
  }
  const float clamped = u > 15.0f ? 15.0f : u;
  index = std::min(static_cast<int>(clamped), 14);
  weight = clamped - static_cast<float>(index);
}

FullResResult fullResReference(const FullResFixture& f) {
  const FullResShape& s = kSmall;
  const int n = s.crop, side = s.crop / 2;
  const size_t plane = s.plane(), basisPlane = static_cast<size_t>(side) * side;
  FullResResult r;
  r.occ.resize(plane);
  r.warped.resize(3 * plane);
  r.refined.resize(3 * plane);
  // 1 to 3: occlusion, warped prior, base of the refined crop.
  for (int Y = 0; Y < n; ++Y)
    for (int X = 0; X < n; ++X) {
      const size_t p = static_cast<size_t>(Y) * n + static_cast<size_t>(X);
      r.occ[p] = H(bilinear(f.occMap.data(), s.low, 1, f.lowUp, Y, X));
      int x0, y0;
      float fx, fy;
      tap(bilinear(f.grid.data(), s.low, 2, f.lowUp, Y, X), x0, fx);
      tap(bilinear(f.grid.data() + 1, s.low, 2, f.lowUp, Y, X), y0, fy);
      for (int c = 0; c < 3; ++c) {
        const auto Pv = [&](int yy, int xx) {
          return F(f.P[static_cast<size_t>(c) * plane + static_cast<size_t>(yy) * n + static_cast<size_t>(xx)]);
        };
        const float top = lerp(Pv(y0, x0), Pv(y0, x0 + 1), fx), bottom = lerp(Pv(y0 + 1, x0), Pv(y0 + 1, x0 + 1), fx);
        r.warped[c * plane + p] = H(lerp(top, bottom, fy));
        std::vector<float> basis(basisPlane);
        for (size_t i = 0; i < basisPlane; ++i) basis[i] = F(f.basisImage[c * basisPlane + i]);
        const float up = bilinear(basis.data(), side, 1, f.basisUp, Y, X);
        r.refined[c * plane + p] = H(up + F(r.warped[c * plane + p]) * F(r.occ[p]));
      }
    }
  // 4. The correction branch's input: 2 x 2 means in float, the basis image, a zero.
  const Image cin = s.corrIn(), ca = s.corrA(), cb = s.corrB(), co = s.corrOut();
  std::vector<conv::half> corrIn(cin.elements(), 0), corrA(ca.elements(), 0), corrB(cb.elements(), 0);
  r.corrOut.assign(co.elements(), 0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const auto mean = [&](const conv::half* img) {
        const auto v = [&](int yy, int xx) { return F(img[static_cast<size_t>(yy) * n + static_cast<size_t>(xx)]); };
        return H((((v(2 * y, 2 * x) + v(2 * y, 2 * x + 1)) + v(2 * y + 1, 2 * x)) + v(2 * y + 1, 2 * x + 1)) * 0.25f);
      };
      for (int c = 0; c < 3; ++c) corrIn[cin.at(y, x) + static_cast<size_t>(c)] = mean(r.warped.data() + c * plane);
      corrIn[cin.at(y, x) + 3] = mean(r.occ.data());
      for (int c = 0; c < 3; ++c)
        corrIn[cin.at(y, x) + 4 + static_cast<size_t>(c)] =
            f.basisImage[c * basisPlane + static_cast<size_t>(y) * side + static_cast<size_t>(x)];
    }
  f.corr0.reference(corrIn, cin, corrA, ca);
  f.corr1.reference(corrA, ca, corrB, cb);
  f.corr2.reference(corrB, cb, r.corrOut, co);
  // 6. Depth-to-space: channel 4c + 2dy + dx added in half.
  for (int c = 0; c < 3; ++c)
    for (int Y = 0; Y < n; ++Y)
      for (int X = 0; X < n; ++X) {
        conv::half& v = r.refined[c * plane + static_cast<size_t>(Y) * n + static_cast<size_t>(X)];
        v = addHalf(v, r.corrOut[co.at(Y / 2, X / 2) + static_cast<size_t>(4 * c + 2 * (Y % 2) + X % 2)]);
      }
  // 7, 8. The tile window: refined, warped, occlusion, a zero; four layers.
  const Image tin = s.tileIn(), ta = s.tileA(), tb = s.tileB(), to = s.tileOut();
  std::vector<conv::half> tileIn(tin.elements(), 0), tile0(ta.elements(), 0), tile1(tb.elements(), 0),
      tile2(ta.elements(), 0);
  r.tileOut.assign(to.elements(), 0);
  for (int q = 0; q < s.tileRows; ++q)
    for (int x = 0; x < s.tileCols; ++x) {
      const size_t p = static_cast<size_t>(s.tileRow0 + q) * n + static_cast<size_t>(s.tileCol0 + x);
      for (int c = 0; c < 3; ++c) {
        tileIn[tin.at(q, x) + static_cast<size_t>(c)] = r.refined[c * plane + p];
        tileIn[tin.at(q, x) + 3 + static_cast<size_t>(c)] = r.warped[c * plane + p];
      }
      tileIn[tin.at(q, x) + 6] = r.occ[p];
    }
  f.tile0.reference(tileIn, tin, tile0, ta);
  f.tile1.reference(tile0, ta, tile1, tb);
  f.tile2.reference(tile1, tb, tile2, ta);
  f.tile3.reference(tile2, ta, r.tileOut, to);
  // 9, 10. The refined crop widened, the tile blended in through the feather.
  r.out.resize(3 * plane);
  for (size_t i = 0; i < r.out.size(); ++i) r.out[i] = F(r.refined[i]);
  for (int c = 0; c < 3; ++c)
    for (int q = 0; q < s.tileRows; ++q)
      for (int x = 0; x < s.tileCols; ++x) {
        float& v = r.out[c * plane + static_cast<size_t>(s.tileRow0 + q) * n + static_cast<size_t>(s.tileCol0 + x)];
        v = v + F(r.tileOut[to.at(q, x) + static_cast<size_t>(c)]) *
                    f.feather[static_cast<size_t>(q) * s.tileCols + static_cast<size_t>(x)];
      }
  return r;
}

TEST(FullResolutionStage, EveryTargetGivesTheBitsOfItsFormulas) {
  const FullResFixture f;
  const FullResResult want = fullResReference(f);
  const auto run = [&] {
    Scratch s;
    s.size(PhaseAFixture().g, kSmall);
    std::vector<float> out(3 * kSmall.plane(), -7.0f);
    for (int call = 0; call < 2; ++call)
      runFullResolution(f.net(), s, f.occMap.data(), f.grid.data(), f.basisImage.data(), f.P.data(), out.data());
    expectSameBits(s.occ512, want.occ, "occlusion");
    expectSameBits(s.warped, want.warped, "warped prior");
    expectSameBits(s.corrOut, want.corrOut, "correction output");
    expectSameBits(s.refined, want.refined, "refined crop");
    expectSameBits(s.tileOut, want.tileOut, "tile output");
    expectSameBits(out, want.out, "crop");
  };
  test::forEachTarget([&](int64_t) { run(); });
  SCOPED_TRACE(convPath());
  run();
}

// The occlusion and the warped prior are rounded to half once, from their float
// values: a value halfway between two adjacent halves goes to the even one, whichever
// side that is. A constant occlusion map is its own upsampling; grid y 0 puts every
// warp sample halfway between rows 7 and 8, and rows constant along x make the
// horizontal taps exact, so each sample is the tie itself.
TEST(FullResolutionStage, ValuesHalfwayBetweenTwoHalvesRoundToTheEvenOne) {
  // Occlusion ties: 1 - 3 x 2^-12 (between 0x3BFE and 0x3BFF), 1 - 2^-12 (0x3BFF, 0x3C00).
  const struct {
    float occ;
    conv::half even;
  } occCases[] = {{1.0f - 3.0f / 4096.0f, 0x3BFE}, {1.0f - 1.0f / 4096.0f, 0x3C00}};
  // Warp, per channel: the even half above the odd one, below it, and the odd one
  // first in a lower binade.
  const conv::half row7[3] = {0x3C00, 0x3C01, 0x3801}, row8[3] = {0x3C01, 0x3C02, 0x3800};
  const conv::half even[3] = {0x3C00, 0x3C02, 0x3800};
  for (const auto& oc : occCases) {
    SCOPED_TRACE(oc.occ);
    FullResFixture f;
    const int n = kSmall.crop;
    const size_t plane = kSmall.plane();
    std::fill(f.occMap.begin(), f.occMap.end(), oc.occ);
    for (size_t p = 0; 2 * p + 1 < f.grid.size(); ++p) f.grid[2 * p + 1] = 0.0f;
    for (size_t c = 0; c < 3; ++c)
      for (int X = 0; X < n; ++X) {
        f.P[c * plane + 7 * static_cast<size_t>(n) + static_cast<size_t>(X)] = row7[c];
        f.P[c * plane + 8 * static_cast<size_t>(n) + static_cast<size_t>(X)] = row8[c];
      }
    const FullResResult want = fullResReference(f);
    for (size_t p = 0; p < plane; ++p) {
      ASSERT_EQ(want.occ[p], oc.even) << "occlusion at " << p;
      for (size_t c = 0; c < 3; ++c) ASSERT_EQ(want.warped[c * plane + p], even[c]) << c << " at " << p;
    }
    const auto run = [&] {
      Scratch s;
      s.size(PhaseAFixture().g, kSmall);
      std::vector<float> out(3 * kSmall.plane(), -7.0f);
      runFullResolution(f.net(), s, f.occMap.data(), f.grid.data(), f.basisImage.data(), f.P.data(), out.data());
      expectSameBits(s.occ512, want.occ, "occlusion");
      expectSameBits(s.warped, want.warped, "warped prior");
      expectSameBits(out, want.out, "crop");
    };
    test::forEachTarget([&](int64_t) { run(); });
    SCOPED_TRACE(convPath());
    run();
  }
}

}  // namespace
}  // namespace zo::conv
