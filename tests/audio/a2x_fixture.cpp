#include "a2x_fixture.h"

#include <cmath>
#include <random>

namespace zo::test {

A2xBundle::A2xBundle(const MotionA2xPlan& motion, int nt) {
  plan_ = keypointsOnlyPlan(nt);
  plan_.motionA2x = motion;
  plan_.motionA2x.write = true;
  writeBundle(plan_, dir_.path());
  w2v_ = std::make_unique<ScopedEnv>("W2V_ONNX", encoderPath().c_str());
}

EnginePtr makeEngine(const std::string& dir, int threads) {
  return EnginePtr(zo_a2x_create(dir.c_str(), threads), &zo_a2x_destroy);
}

int pullInto(zo_a2x* a, Pulled& out, int max, int chunk) {
  int got = 0;
  std::vector<int32_t> idx(static_cast<size_t>(chunk));
  std::vector<float> xs(static_cast<size_t>(chunk) * 63), xd(xs.size()), wn(static_cast<size_t>(chunk));
  while (got < max) {
    const int k = zo_a2x_pull_wn(a, idx.data(), xs.data(), xd.data(), wn.data(), std::min(chunk, max - got));
    if (k <= 0) break;
    out.idx.insert(out.idx.end(), idx.begin(), idx.begin() + k);
    out.xs.insert(out.xs.end(), xs.begin(), xs.begin() + 63 * k);
    out.xd.insert(out.xd.end(), xd.begin(), xd.begin() + 63 * k);
    out.wn.insert(out.wn.end(), wn.begin(), wn.begin() + k);
    got += k;
  }
  return got;
}

Pulled streamAll(zo_a2x* a, const std::vector<float>& pcm, const std::vector<int>& chunks, bool pullBetween) {
  Pulled out;
  size_t at = 0;
  for (size_t c = 0; at < pcm.size(); ++c) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunks[c % chunks.size()]), pcm.size() - at));
    zo_a2x_push(a, pcm.data() + at, n);
    at += static_cast<size_t>(n);
    if (pullBetween) pullInto(a, out, zo_a2x_avail(a));
  }
  zo_a2x_finish(a);
  const int total = zo_a2x_total(a);
  while (static_cast<int>(out.frames()) < total) {
    if (pullInto(a, out, total - static_cast<int>(out.frames())) == 0) break;
  }
  return out;
}

void expectDeltas(const Pulled& got, const std::vector<std::array<float, 63>>& want, size_t from) {
  ASSERT_GE(want.size(), from + got.frames());
  for (size_t f = 0; f < got.frames(); ++f) {
    for (int i = 0; i < 63; ++i) {
      const float w = want[from + f][i];
      ASSERT_NEAR(got.delta(f, i), w, 1e-3f * std::max(1.0f, std::fabs(w))) << "frame " << from + f << " value " << i;
    }
  }
}

std::vector<float> testAudio(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const float f1 = 120 + 200 * u(rng), f2 = 700 + 900 * u(rng), dc = 0.05f * (u(rng) - 0.5f);
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    const float envelope = 0.5f + 0.5f * std::sin(6.2831853f * 3.1f * t);
    v[i] = dc + envelope * (0.4f * std::sin(6.2831853f * f1 * t) + 0.2f * std::sin(6.2831853f * f2 * t)) +
           0.05f * (u(rng) - 0.5f);
  }
  return v;
}

std::vector<std::array<float, 63>> SilenceModel::deltas(int frames, int available, float step0,
                                                        const std::array<float, 63>& prev0) const {
  // Layer 0 of a silent frame's features: channel 0 its window slot, channel 1 the
  // mean (0), channel d >= 2 d / 8 (all exact in binary16).
  auto value = [&](int k, int d) -> float {
    const int slot = k < 200 ? k : 100 + k % 100;
    return d == 0 ? static_cast<float>(slot) : d == 1 ? 0.0f : static_cast<float>(d) / 8.0f;
  };
  const int P = posRows;
  std::vector<std::array<float, 63>> out;
  std::array<float, 63> prev = prev0;
  float step = step0;
  for (int q = 0; q < frames; ++q) {
    const int keyEnd = posCut && q < P ? std::min(P, available) : available;
    const int k0 = std::max(0, q - left), k1 = std::min(q + window, keyEnd - 1);
    const int row = q < P ? q : P / 2 + (q - P) % (P - P / 2);
    std::vector<float> ctx(static_cast<size_t>(h));
    for (int d = 0; d < h; ++d) {
      float sum = 0;
      for (int k = k0; k <= k1; ++k) sum += value(k, d);
      ctx[static_cast<size_t>(d)] = sum / static_cast<float>(k1 - k0 + 1) + MotionA2xContent::pos(row, d);
    }
    std::array<float, 63> delta;
    for (int i = 0; i < 63; ++i) {
      prev[i] = ctx[static_cast<size_t>(i % h)] + 0.5f * prev[i] + step;
      delta[i] = prev[i] * MotionA2xContent::normStd(i) + MotionA2xContent::normMean(i);
    }
    step += 1;
    out.push_back(delta);
  }
  return out;
}

}  // namespace zo::test
