// The teeth pass per frame beside the frame budget, and its two largest costs
// beside their yardsticks, each pair timed in the same iteration:
//   BM_FramePass     one push (retrieval of the new frame, composition of the held
//                    one) over 1024 donors on a 512 canvas, against the 40 ms of a
//                    frame: "x_budget" = mean frame time / 40 ms, "x_budget_worst"
//                    the slowest frame's; "cpu_ms" the processor time of all
//                    threads per frame.
//   BM_CoarseStage   the pooled distance of 1024 donors (over the worker pool)
//                    against memcpy of the binary16 index it reads (one thread):
//                    "x_memcpy" = coarse time / copy time, "GBps" the index bytes
//                    the coarse stage reads per second.
//   BM_BlendHead     the head's candidate branch (three 3x3 convolutions with ReLU
//                    on n donor images at half the window's resolution), and the
//                    whole head forward, against onnxruntime's CPU Conv graph of the
//                    same three layers on the same inputs and thread count (spinning
//                    off on both sides): "x_ort" = branch / onnxruntime,
//                    "x_ort_head" = whole head / onnxruntime.
// All run on the pool's threads, timed by the wall clock (by the thread's processor
// time when the pool has one thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "bench/bench_timing.h"
#include "graph/gs_wire.h"
#include "teeth/zo_pass_internal.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using zo::tessera::TeethPass;

std::vector<float> randomFloats(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

// A pass over `donors` random donor patches for a window of w x h on a 512 canvas,
// the band its middle half, margin 4, pad 8; the head's weights random, K donors
// per frame (3 by default).
TeethPass makePass(int donors, int w, int h, int K = 3) {
  zo::tessera::BankData b;
  b.stamp = {512, 512, 256 - w / 2, 320 - h / 2, w, h, 8, h / 4, 3 * h / 4, w / 4, 3 * w / 4, 4};
  b.n_donors = donors;
  std::mt19937 rng(11);
  b.bands.resize(static_cast<size_t>(b.stamp.stored_h() * b.stamp.stored_w() * 3 * donors));
  for (uint8_t& v : b.bands) v = static_cast<uint8_t>(rng());
  b.c_canon = {256.0, 320.0};
  for (int d = 0; d < donors; ++d) {
    b.cent.push_back(256.0 + (d % 9) - 4);
    b.cent.push_back(320.0 + (d % 7) - 3);
    b.aperture.push_back(10.0 + d % 13);
  }
  zo::tessera::HeadWeights head;
  head.cand0_w = randomFloats(16 * 7 * 9, -0.3f, 0.3f, 1);
  head.cand0_b = randomFloats(16, -0.1f, 0.1f, 2);
  head.cand2_w = randomFloats(16 * 16 * 9, -0.2f, 0.2f, 3);
  head.cand2_b = randomFloats(16, -0.1f, 0.1f, 4);
  head.cand4_w = randomFloats(16 * 9, -0.2f, 0.2f, 5);
  head.cand4_b = randomFloats(1, -0.1f, 0.1f, 6);
  zo::tessera::ServeConfig cfg;
  cfg.kshort = 32, cfg.cut = 16, cfg.K = K, cfg.hysteresis = 2, cfg.lookahead = 2, cfg.aperture_tol = 0.35;
  return TeethPass(b, head, cfg);
}

void BM_CoarseStage(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  TeethPass pass = makePass(1024, w, h);
  std::mt19937 rng(3);
  std::vector<uint8_t> canvas(512 * 512 * 3), mask(512 * 512, 0);
  for (uint8_t& v : canvas) v = static_cast<uint8_t>(rng());
  for (int y = 320 - h / 4; y < 320 + h / 4; ++y)
    for (int x = 256 - w / 4; x < 256 + w / 4; ++x) mask[static_cast<size_t>(y) * 512 + x] = 255;
  TeethPass::RetrieveWork work;
  pass.retrievePrepare(canvas.data(), mask.data(), 0, 0, &work);
  const size_t bytes = pass.index.size() * sizeof(uint16_t);
  std::vector<uint16_t> copy(pass.index.size());
  benchmark::DoNotOptimize(pass.coarseDistances(work));  // pool built outside the timing
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(zo::pool::threads()), [&] { benchmark::DoNotOptimize(pass.coarseDistances(work)); },
      [&] {
        std::memcpy(copy.data(), pass.index.data(), bytes);
        benchmark::ClobberMemory();
      });
  const double coarse = sides.ours;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["index_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["threads"] = zo::pool::threads();
  state.counters["GBps"] = coarse > 0 ? static_cast<double>(bytes) * static_cast<double>(state.iterations()) / coarse / 1e9 : 0;
  state.counters["x_memcpy"] = sides.ratio();
}
BENCHMARK(BM_CoarseStage)->ArgNames({"W", "H"})->Args({128, 96})->Args({192, 128})->UseManualTime();

// A canvas of noise with a bright mouth in the window's middle half, and its
// delivered mask: an ellipse of 255 over that half, feathered to 0 over 6 pixels,
// moved by (row, col).
struct FrameInput {
  std::vector<uint8_t> canvas, mask;
};

FrameInput frameInput(int w, int h, int row, int col, uint32_t seed) {
  FrameInput f;
  std::mt19937 rng(seed);
  f.canvas.resize(512 * 512 * 3);
  for (uint8_t& v : f.canvas) v = static_cast<uint8_t>(rng());
  f.mask.assign(512 * 512, 0);
  const double cx = 256.0 + col, cy = 320.0 + row, rx = w / 4.0, ry = h / 4.0;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      const double d = std::sqrt(((x - cx) / rx) * ((x - cx) / rx) + ((y - cy) / ry) * ((y - cy) / ry));
      const double edge = (d - 1.0) * std::min(rx, ry);  // pixels outside the ellipse
      const size_t at = static_cast<size_t>(y) * 512 + x;
      f.mask[at] = static_cast<uint8_t>(std::lround(255.0 * std::clamp(1.0 - edge / 6.0, 0.0, 1.0)));
      if (d < 1.0) {
        // Teeth: bright and grey, so the teeth map and not the fallback weighs.
        const uint8_t v = static_cast<uint8_t>(180 + rng() % 60);
        f.canvas[at * 3] = f.canvas[at * 3 + 1] = f.canvas[at * 3 + 2] = v;
      }
    }
  return f;
}

// One frame of the pass as the session runs it (push: retrieval of the new frame,
// composition of the held one) against the 40 ms a frame lasts at 25 fps:
// "x_budget" = frame time / 40 ms, with the worst frame's ratio beside it.
void BM_FramePass(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int K = static_cast<int>(state.range(2));
  TeethPass pass = makePass(1024, w, h, K);
  constexpr int kFrames = 8;  // mouths wander by up to 2 pixels
  std::vector<FrameInput> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(frameInput(w, h, (i % 5) - 2, (i % 3) - 1, 100u + i));
  zo::tessera::FrameResult out;
  int index = 0;
  for (int i = 0; i < 2; ++i, ++index)  // pool, tables and first-touch outside the timing
    pass.push(index, frames[index % kFrames].canvas.data(), frames[index % kFrames].mask.data(), nullptr, &out);
  const zo::bench::RowClock clock(zo::pool::threads());
  double total = 0, worst = 0;
  const double cpu0 = zo::bench::processSeconds();
  for (auto _ : state) {
    const FrameInput& f = frames[static_cast<size_t>(index % kFrames)];
    const double t = clock.time([&] { pass.push(index++, f.canvas.data(), f.mask.data(), nullptr, &out); });
    benchmark::DoNotOptimize(out.window.data());
    total += t;
    worst = std::max(worst, t);
    state.SetIterationTime(t);
  }
  const double cpu = zo::bench::processSeconds() - cpu0;
  constexpr double kFrameBudget = 0.040;  // 25 frames per second
  state.counters["threads"] = zo::pool::threads();
  // All threads' processor time per frame: what the frame costs however loaded the
  // machine is (the wall time waits for processors the others hold).
  state.counters["cpu_ms"] = state.iterations() ? 1e3 * cpu / static_cast<double>(state.iterations()) : 0;
  state.counters["ms"] = state.iterations() ? 1e3 * total / static_cast<double>(state.iterations()) : 0;
  state.counters["x_budget"] = state.iterations() ? total / static_cast<double>(state.iterations()) / kFrameBudget : 0;
  state.counters["x_budget_worst"] = worst / kFrameBudget;
}
BENCHMARK(BM_FramePass)
    ->ArgNames({"W", "H", "K"})
    ->Args({128, 96, 3})
    ->Args({256, 192, 3})
    ->Args({256, 192, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the candidate branch as an onnxruntime graph, written with the wire writers

Bytes intsAttribute(const std::string& name, const std::vector<int64_t>& values) {
  Bytes a;
  zo::gsPutString(a, 1, name);
  for (int64_t v : values) zo::gsPutVarintField(a, 8, static_cast<uint64_t>(v));
  zo::gsPutVarintField(a, 20, 7);  // AttributeType INTS
  return a;
}

Bytes node(const std::vector<std::string>& ins, const std::string& out, const std::string& op, bool conv) {
  Bytes n;
  for (const std::string& i : ins) zo::gsPutString(n, 1, i);
  zo::gsPutString(n, 2, out);
  zo::gsPutString(n, 4, op);
  if (conv) {
    for (const Bytes& a : {intsAttribute("kernel_shape", {3, 3}), intsAttribute("pads", {1, 1, 1, 1})})
      zo::gsPutBytes(n, 5, a.data(), a.size());
  }
  return n;
}

Bytes floatInitializer(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& v) {
  Bytes t;
  for (int64_t d : dims) zo::gsPutVarintField(t, 1, static_cast<uint64_t>(d));
  zo::gsPutVarintField(t, 2, 1);  // FLOAT
  zo::gsPutString(t, 8, name);
  zo::gsPutBytes(t, 9, v.data(), v.size() * sizeof(float));
  return t;
}

// x [n, 7, Hp, Wp] -> Conv 16, Relu, Conv 16, Relu, Conv 1 -> y [n, 1, Hp, Wp].
Bytes branchModel(const zo::tessera::HeadWeights& h, int n, int Hp, int Wp) {
  Bytes g;
  const Bytes nodes[] = {node({"x", "w0", "b0"}, "c0", "Conv", true), node({"c0"}, "r0", "Relu", false),
                         node({"r0", "w2", "b2"}, "c2", "Conv", true), node({"c2"}, "r2", "Relu", false),
                         node({"r2", "w4", "b4"}, "y", "Conv", true)};
  for (const Bytes& nd : nodes) zo::gsPutBytes(g, 1, nd.data(), nd.size());
  zo::gsPutString(g, 2, "teeth_head");
  const Bytes inits[] = {floatInitializer("w0", {16, 7, 3, 3}, h.cand0_w), floatInitializer("b0", {16}, h.cand0_b),
                         floatInitializer("w2", {16, 16, 3, 3}, h.cand2_w), floatInitializer("b2", {16}, h.cand2_b),
                         floatInitializer("w4", {1, 16, 3, 3}, h.cand4_w), floatInitializer("b4", {1}, h.cand4_b)};
  for (const Bytes& t : inits) zo::gsPutBytes(g, 5, t.data(), t.size());
  const int64_t xs[4] = {n, 7, Hp, Wp}, ys[4] = {n, 1, Hp, Wp};
  zo::gsPutTensorValueInfo(g, 11, "x", xs, 4);
  zo::gsPutTensorValueInfo(g, 12, "y", ys, 4);
  Bytes m;
  zo::gsPutVarintField(m, 1, 8);  // ir_version
  zo::gsPutBytes(m, 7, g.data(), g.size());
  Bytes opset;
  zo::gsPutString(opset, 1, "");
  zo::gsPutVarintField(opset, 2, 13);
  zo::gsPutBytes(m, 8, opset.data(), opset.size());
  return m;
}

void BM_BlendHead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), S = static_cast<int>(state.range(1)), Hp = S / 2, Wp = S / 2;
  const TeethPass pass = makePass(4, S, S);
  const size_t hw = static_cast<size_t>(S) * S, php = static_cast<size_t>(Hp) * Wp;
  const std::vector<float> cand = randomFloats(n * 3 * hw, 0.0f, 1.0f, 7), target = randomFloats(3 * hw, 0.0f, 1.0f, 8);
  std::vector<uint8_t> cover(hw, 1);
  std::vector<float> input = randomFloats(n * 7 * php, 0.0f, 1.0f, 9), ortOut(n * php), hidden0, hidden1, logits, blend,
                     weights;

  const Bytes model = branchModel(pass.head, n, Hp, Wp);
  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(zo::pool::threads());
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(zo::ort::env(), model.data(), model.size(), options);
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t xs[4] = {n, 7, Hp, Wp}, ys[4] = {n, 1, Hp, Wp};
  Ort::Value x = Ort::Value::CreateTensor<float>(cpu, input.data(), input.size(), xs, 4);
  Ort::Value y = Ort::Value::CreateTensor<float>(cpu, ortOut.data(), ortOut.size(), ys, 4);
  Ort::IoBinding binding(session);
  binding.BindInput("x", x);
  binding.BindOutput("y", y);
  const Ort::RunOptions run;
  session.Run(run, binding);  // both sides warm outside the timing
  zo::tessera::pass::candidateLogits(pass.head, input, n, Hp, Wp, &hidden0, &hidden1, &logits);
  pass.headForward(cand, n, target, cover, &blend, &weights);

  const zo::bench::RowClock clock(zo::pool::threads());
  double branch = 0, whole = 0, ort = 0;
  for (auto _ : state) {
    const double t = clock.time(
        [&] { zo::tessera::pass::candidateLogits(pass.head, input, n, Hp, Wp, &hidden0, &hidden1, &logits); });
    whole += clock.time([&] { pass.headForward(cand, n, target, cover, &blend, &weights); });
    ort += clock.time([&] { session.Run(run, binding); });
    branch += t;
    state.SetIterationTime(t);
  }
  // Same graph, same inputs: the two must agree (onnxruntime sums in another order).
  double worst = 0;
  for (size_t i = 0; i < logits.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(logits[i] - ortOut[i])));
  state.counters["threads"] = zo::pool::threads();
  state.counters["max_abs_diff"] = worst;
  state.counters["x_ort"] = ort > 0 ? branch / ort : 0;
  state.counters["x_ort_head"] = ort > 0 ? whole / ort : 0;
}
BENCHMARK(BM_BlendHead)->ArgNames({"n", "S"})->Args({3, 128})->Args({3, 256})->Args({8, 128})->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
