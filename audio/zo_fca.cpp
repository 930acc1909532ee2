// The fca model: a whole clip through its own audio encoder (8 s windows, 4 s hop),
// the gated causal mean taken out of the features, and the autoregressive fca
// network over each frame's condition.
#include "zo/zo_fca.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/zo_a2x_run.h"
#include "audio/zo_fca_gate.h"
#include "audio/zo_fca_within.h"
#include "audio/zo_network_file.h"
#include "base/zo_capi.h"
#include "base/zo_ort.h"
#include "zo/zo_pool.hpp"

struct zo_fca {
  Ort::Env* env = nullptr;  // the process's runtime environment (one per process)
  Ort::SessionOptions opts{nullptr};
  std::unique_ptr<Ort::Session> encoder;
  std::unique_ptr<Ort::Session> fca;
  Ort::MemoryInfo mem{nullptr};
};

namespace zo::fca {
namespace {

constexpr int kFrameSamples = 640;     // 16000 / 25
constexpr int kWindowSamples = 128000;  // 8 s
constexpr int kWindowFrames = 200;
constexpr int64_t kHopFrames = 100;     // 4 s
constexpr int kSkipFrames = 50;         // windows after the first start filling here
constexpr int LAYERS[] = {4, 5, 6, 7, 8, 9};  // averaged into a frame's features
constexpr int kMinLayers = 10;  // layers 4 to 9 are read
constexpr int kKp = 63;
constexpr int kState = 384;

capi::ErrorText& g_err() {
  thread_local capi::ErrorText err;
  return err;
}

// (x - mean) / sqrt(variance + 1e-7) over the whole window, zero padding included:
// mean and variance accumulated in double, the variance rounded to float and its
// root taken in float.
void normaliseWindow(std::vector<float>& x) {
  const double n = static_cast<double>(x.size());
  double sum = 0.0;
  for (float v : x) sum += v;
  const double mean = sum / n;
  double squares = 0.0;
  for (float v : x) squares += (v - mean) * (v - mean);
  const float deviation = std::sqrt(static_cast<float>(squares / n) + 1e-7f);
  for (float& v : x) v = static_cast<float>((v - mean) / deviation);
}

// Features of every frame: frame f below 200 from window 0, frame f >= 200 from
// window floor(f / 100) - 1; each the mean of encoder layers 4 to 9.
std::vector<float> clipFeatures(zo_fca& f, const float* pcm, int64_t n, int64_t T) {
  std::vector<float> feat(static_cast<size_t>(T) * kFeat, 0.0f);
  std::vector<bool> filled(static_cast<size_t>(T), false);
  std::vector<float> window(kWindowSamples);
  const char* input = "input_values";
  const char* output = "audio_emb";
  const std::array<int64_t, 2> shape = {1, kWindowSamples};
  for (int64_t k = 0; kHopFrames * k < T; ++k) {
    std::fill(window.begin(), window.end(), 0.0f);
    const int64_t from = k * kHopFrames * kFrameSamples;
    if (n - from > 0) std::copy(pcm + from, pcm + from + std::min<int64_t>(n - from, kWindowSamples), window.begin());
    normaliseWindow(window);
    Ort::Value in = Ort::Value::CreateTensor<float>(f.mem, window.data(), window.size(), shape.data(), shape.size());
    const std::vector<Ort::Value> out = f.encoder->Run(Ort::RunOptions{nullptr}, &input, &in, 1, &output, 1);
    const float* emb = a2x::floatOutput(out.at(0), output, size_t{kMinLayers} * kWindowFrames * kFeat, true);
    for (int64_t i = k == 0 ? 0 : kSkipFrames; i < kWindowFrames; ++i) {
      const int64_t frame = kHopFrames * k + i;
      if (frame >= T) break;
      if (filled[static_cast<size_t>(frame)]) continue;
      float* row = &feat[static_cast<size_t>(frame) * kFeat];
      for (int c = 0; c < kFeat; ++c) {
        float s = 0.0f;
        for (int l : LAYERS) s += emb[(static_cast<size_t>(l) * kWindowFrames + static_cast<size_t>(i)) * kFeat + c];
        row[c] = s / static_cast<float>(std::size(LAYERS));
      }
      filled[static_cast<size_t>(frame)] = true;
    }
  }
  return feat;
}

// The autoregressive run: "m" of frame t goes to out unchanged and is the next
// frame's "prev"; "hn" is the next state.
void autoregress(zo_fca& f, const std::vector<float>& centred, int64_t T, float* out) {
  std::vector<float> cond(kCond);
  std::array<float, kKp> prev{};
  std::array<float, kState> state{};
  const char* inputs[] = {"cond", "prev", "h"};
  const char* outputs[] = {"m", "hn"};
  const std::array<int64_t, 2> condShape = {1, kCond}, prevShape = {1, kKp};
  const std::array<int64_t, 3> stateShape = {1, 1, kState};
  for (int64_t t = 0; t < T; ++t) {
    condition(centred.data(), T, t, cond.data());
    Ort::Value in[] = {
        Ort::Value::CreateTensor<float>(f.mem, cond.data(), cond.size(), condShape.data(), condShape.size()),
        Ort::Value::CreateTensor<float>(f.mem, prev.data(), prev.size(), prevShape.data(), prevShape.size()),
        Ort::Value::CreateTensor<float>(f.mem, state.data(), state.size(), stateShape.data(), stateShape.size()),
    };
    const std::vector<Ort::Value> res = f.fca->Run(Ort::RunOptions{nullptr}, inputs, in, 3, outputs, 2);
    const float* m = a2x::floatOutput(res.at(0), "m", kKp);
    const float* hn = a2x::floatOutput(res.at(1), "hn", kState);
    std::copy(m, m + kKp, out + t * kKp);
    std::copy(m, m + kKp, prev.begin());
    std::copy(hn, hn + kState, state.begin());
  }
}

// within: the directory fcaOnnx is the name of a file of, or null for the host's own path.
std::unique_ptr<zo_fca> create(const char* w2vOnnx, const char* fcaOnnx, int32_t threads, const file::Root* within) {
  auto f = std::make_unique<zo_fca>();
  f->env = &ort::env();
  f->opts = Ort::SessionOptions();
  f->opts.SetIntraOpNumThreads(threads > 0 ? threads : pool::threads());
  f->opts.SetInterOpNumThreads(1);
  f->opts.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  f->mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  f->encoder = audio::openNetworkFile(*f->env, w2vOnnx ? w2vOnnx : "", f->opts);
  f->fca = within ? audio::openNetworkBeneath(*f->env, *within, fcaOnnx, f->opts)
                  : audio::openNetworkFile(*f->env, fcaOnnx ? fcaOnnx : "", f->opts);
  return f;
}

int32_t deltas(zo_fca& f, const float* pcm, int32_t n, float* out, int32_t max) {
  if (n < 1) return 0;
  const int64_t T = (static_cast<int64_t>(static_cast<uint32_t>(n)) + kFrameSamples - 1) / kFrameSamples;
  if (T > max) return -1;
  return capi::guarded(g_err(), "zo_fca_deltas", -1, [&] {
    if (pcm == nullptr || out == nullptr) throw std::runtime_error("null samples or output array");
    std::vector<float> feat = clipFeatures(f, pcm, n, T);
    std::vector<float> norms(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) norms[static_cast<size_t>(t)] = featureNorm(&feat[static_cast<size_t>(t) * kFeat]);
    centreFeatures(feat.data(), norms.data(), T);
    autoregress(f, feat, T, out);
    return static_cast<int32_t>(T);
  });
}

}  // namespace

zo_fca* createWithin(const char* w2vOnnx, const file::Root& root, const std::string& name, int32_t threads) {
  return capi::guarded(g_err(), "zo_fca_create", static_cast<zo_fca*>(nullptr),
                       [&] { return create(w2vOnnx, name.c_str(), threads, &root).release(); });
}

}  // namespace zo::fca

using zo::fca::g_err;

extern "C" {

zo_fca* zo_fca_create(const char* w2v_onnx, const char* fca_onnx, int32_t threads) {
  return zo::capi::guarded(g_err(), "zo_fca_create", static_cast<zo_fca*>(nullptr),
                           [&] { return zo::fca::create(w2v_onnx, fca_onnx, threads, nullptr).release(); });
}

int32_t zo_fca_deltas(zo_fca* f, const float* pcm, int32_t n, float* out, int32_t max) {
  if (f == nullptr) {
    g_err().set("zo_fca_deltas: null handle");
    return -1;
  }
  return zo::fca::deltas(*f, pcm, n, out, max);
}

const char* zo_fca_last_error(void) { return g_err().get(); }

void zo_fca_destroy(zo_fca* f) { delete f; }

}  // extern "C"
