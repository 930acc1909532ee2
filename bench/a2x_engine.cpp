// The a2x engine on the synthetic networks of tests/support/a2x_networks.py, short-
// window path at the live cadence (a push of 640 samples, then avail and pull):
// engine time per frame against the bare onnxruntime Run calls the same frames need
// (one trunk, one head and one encoder band run per 8 frames, one decoder run per
// frame), timed in the same iteration (counter x_raw_run = engine / bare runs). And
// the binary16 rounding of a block of 8 feature rows against the F16C conversion of
// the same values to binary16 and back (counter x_f16c). Both run on one thread
// (one intra-op thread on both sides), timed by its processor time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/zo_a2x_half.h"
#include "audio/zo_a2x_shared.h"
#include "bench/bench_timing.h"
#include "zo/zo_a2x.h"
#include "zo/zo_simd.hpp"

namespace {

const zo::bench::RowClock kOneThread(1);

constexpr int kH = 8;
constexpr int kWindow = 1, kLeft = 1, kLayers = 2;  // reaches of 2 frames each way
constexpr int kSeconds = 10;

void writeBytes(const std::string& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!f) std::abort();
}

// A motion directory and the shared encoders under a scratch directory, written once.
struct Fixture {
  std::string root, motion, w2v, trunk, head;
  Fixture() {
    char templ[] = "/tmp/zo_bench_a2x_XXXXXX";
    root = mkdtemp(templ);
    motion = root + "/motion";
    const std::string enc = root + "/w2v";
    const std::string mk = "mkdir -p '" + motion + "' '" + enc + "'";
    if (std::system(mk.c_str()) != 0) std::abort();
    const std::string meta = "{\"h\": " + std::to_string(kH) + ", \"window\": " + std::to_string(kWindow) +
                             ", \"left\": " + std::to_string(kLeft) + ", \"layers\": " + std::to_string(kLayers) + "}";
    writeBytes(motion + "/a2x_meta.json", meta.data(), meta.size());
    std::vector<float> pos(64 * kH, 0.0f), norm(126, 1.0f), xs(8 * 63, 0.5f);
    writeBytes(motion + "/a2x_pos.f32", pos.data(), pos.size() * 4);
    writeBytes(motion + "/a2x_norm.f32", norm.data(), norm.size() * 4);
    writeBytes(motion + "/xs_target.bin", xs.data(), xs.size() * 4);
    const std::string cmd = std::string("'") + ZO_FIXTURE_PYTHON + "' '" + ZO_SOURCE_DIR +
                            "/tests/support/a2x_networks.py' '" + motion + "' '" + enc + "' " + std::to_string(kH) +
                            " 0 -1 1 0";
    if (std::system(cmd.c_str()) != 0) std::abort();
    w2v = enc + "/w2v.onnx";
    trunk = enc + "/audio_encoder_fp16_window_trunk.onnx";
    head = enc + "/audio_encoder_fp16_window_head.onnx";
    setenv("W2V_ONNX", w2v.c_str(), 1);
  }
  ~Fixture() { std::system(("rm -rf '" + root + "'").c_str()); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<float> speech(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * i);
  return v;
}

// The bare runs of one 8-frame block, on sessions of their own with the engine's options.
struct BareRuns {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::SessionOptions w2vOpts = zo::a2x::session_options(1, "w2v");
  Ort::SessionOptions ownOpts = zo::a2x::session_options(1, "enc/dec");
  Ort::Session trunk, head, enc, dec;
  static constexpr int kBand = 8 + kLeft * kLayers + kWindow * kLayers;
  std::vector<float> window = std::vector<float>(32000, 0.1f), x = std::vector<float>(8 * 640, 0.1f),
                     feat = std::vector<float>(kBand * 9216, 0.1f), posw = std::vector<float>(kBand * kH),
                     attn = std::vector<float>(kBand * kBand), ctx = std::vector<float>(kH), prev = std::vector<float>(63),
                     state = std::vector<float>(kH);
  explicit BareRuns(const Fixture& f)
      : trunk(zo::ort::env(), f.trunk.c_str(), w2vOpts),
        head(zo::ort::env(), f.head.c_str(), w2vOpts),
        enc(zo::ort::env(), (f.motion + "/a2x_enc_stream.onnx").c_str(), ownOpts),
        dec(zo::ort::env(), (f.motion + "/a2x_dec.onnx").c_str(), ownOpts) {}

  Ort::Value tensor(std::vector<float>& v, std::vector<int64_t> shape) {
    return Ort::Value::CreateTensor<float>(mem, v.data(), v.size(), shape.data(), shape.size());
  }
  template <size_t I, size_t O>
  void run(Ort::Session& s, const char* const (&in)[I], Ort::Value (&values)[I], const char* const (&out)[O]) {
    benchmark::DoNotOptimize(s.Run(Ort::RunOptions{nullptr}, in, values, I, out, O));
  }
  void block() {
    {
      Ort::Value v[] = {tensor(window, {1, 32000})};
      run(trunk, {"input_values"}, v, {"trunk_feats"});
    }
    {
      Ort::Value v[] = {tensor(x, {8, 640})};
      run(head, {"x"}, v, {"emb"});
    }
    {
      Ort::Value v[] = {tensor(feat, {1, kBand, 12, 768}), tensor(posw, {1, kBand, kH}),
                        tensor(attn, {1, 1, kBand, kBand})};
      run(enc, {"feat", "pos_window", "attn"}, v, {"enc_out"});
    }
    for (int f = 0; f < 8; ++f) {
      Ort::Value v[] = {tensor(ctx, {1, kH}), tensor(prev, {1, 63}), tensor(state, {1, 1, kH})};
      run(dec, {"ctx_t", "prev", "h"}, v, {"m", "h_out"});
    }
  }
};

void BM_A2xShortWindowPerFrame(benchmark::State& state) {
  Fixture& f = fixture();
  zo_a2x* a = zo_a2x_create(f.motion.c_str(), 1);
  if (a == nullptr) {
    state.SkipWithError(zo_a2x_last_error());
    return;
  }
  BareRuns bare(f);
  const std::vector<float> pcm = speech(16000 * kSeconds);
  const int frames = 25 * kSeconds;
  std::vector<int32_t> idx(64);
  std::vector<float> xs(64 * 63), xd(64 * 63);
  double engine = 0, raw = 0;
  for (auto _ : state) {
    zo_a2x_reset(a, 0, 1, 1);
    const double e = kOneThread.time([&] {
      int pulled = 0;
      for (size_t at = 0; at < pcm.size(); at += 640) {
        zo_a2x_push(a, pcm.data() + at, 640);
        if (zo_a2x_avail(a) > 0) pulled += zo_a2x_pull(a, idx.data(), xs.data(), xd.data(), 64);
      }
      zo_a2x_finish(a);
      while (pulled < frames) {
        const int k = zo_a2x_pull(a, idx.data(), xs.data(), xd.data(), 64);
        if (k <= 0) break;
        pulled += k;
      }
    });
    raw += kOneThread.time([&] {
      for (int b = 0; b < frames / 8 + 1; ++b) bare.block();
    });
    engine += e;
    state.SetIterationTime(e);
  }
  state.counters["ms_per_frame"] = 1e3 * engine / (static_cast<double>(state.iterations()) * frames);
  state.counters["x_raw_run"] = raw > 0 ? engine / raw : 0;
  zo_a2x_destroy(a);
}

void BM_RoundFeatureBlock(benchmark::State& state) {
  const size_t n = 8 * 9216;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  std::vector<float> src(n), dst(n), back(n);
  for (float& v : src) v = u(rng);
  std::vector<uint16_t> half(n);
  const auto round = [&] {
    zo::a2x::roundHalfFlushed(src.data(), dst.data(), n);
    benchmark::ClobberMemory();
  };
  const auto convert = [&] {
    zo::simd::f32ToF16(src.data(), half.data(), n);
    zo::simd::f16ToF32(half.data(), back.data(), n);
    benchmark::ClobberMemory();
  };
  const zo::bench::Sides sides = zo::bench::inTurn(state, kOneThread, round, convert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(float)));
  state.counters["x_f16c"] = sides.ratio();
}

}  // namespace

BENCHMARK(BM_A2xShortWindowPerFrame)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundFeatureBlock)->UseManualTime();
BENCHMARK_MAIN();
