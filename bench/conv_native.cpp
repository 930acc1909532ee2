// The native engine's kernels against their yardsticks, each pair timed in the same
// iteration (by the thread's processor time on one thread, by the wall clock on
// several):
//   BM_RunConv   runConv over `threads` items at once on the engine's own pool (one
//                item per worker, as the render stages run) against onnxruntime's
//                float Conv of the same layer on a batch of `threads` items with as
//                many intra-op threads, spinning off. Counter x_ort: runConv time /
//                onnxruntime time. The layer shapes are the engine's.
//   BM_BasisGemm the basis product of one group of 4 items over the whole 24 MiB
//                half basis on one thread, against a read of the same 24 MiB (a sum
//                of its 64-bit words). Counter x_read: product time / read time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "bench/bench_timing.h"
#include "compute/zo_half.h"
#include "graph/gs_wire.h"
#include "graph/zo_rewrite_nodes.h"
#include "render/zo_conv_layer.h"
#include "render/zo_conv_pool.h"
#include "zo/zo_pool.hpp"

namespace {

using zo::conv::half;

std::vector<float> randomFloats(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

// Y = Conv(X, W, B), k x k, same padding, as model bytes.
std::vector<uint8_t> convModel(int batch, int Cin, int Cout, int H, int W, int k, const std::vector<float>& weight,
                               const std::vector<float>& bias) {
  std::vector<uint8_t> attrs, graph, model;
  const int64_t kernel[2] = {k, k}, pad = (k - 1) / 2, pads[4] = {pad, pad, pad, pad};
  zo::hcAttrIs(attrs, "kernel_shape", kernel, 2);
  zo::hcAttrIs(attrs, "pads", pads, 4);
  zo::hcNode(graph, "Conv", {"X", "W", "B"}, "Y", "conv", attrs);
  zo::gsPutString(graph, 2, "conv");
  zo::hcInit(graph, "W", 1, {Cout, Cin, k, k}, weight.data(), weight.size() * sizeof(float));
  zo::hcInit(graph, "B", 1, {Cout}, bias.data(), bias.size() * sizeof(float));
  const int64_t x[4] = {batch, Cin, H, W}, y[4] = {batch, Cout, H, W};
  zo::gsPutTensorValueInfo(graph, 11, "X", x, 4);
  zo::gsPutTensorValueInfo(graph, 12, "Y", y, 4);
  zo::gsPutVarintField(model, 1, 8);
  zo::gsPutBytes(model, 7, graph.data(), graph.size());
  std::vector<uint8_t> opset;
  zo::gsPutString(opset, 1, "");
  zo::gsPutVarintField(opset, 2, 17);
  zo::gsPutBytes(model, 8, opset.data(), opset.size());
  return model;
}

void BM_RunConv(benchmark::State& state) {
  const int H = static_cast<int>(state.range(0)), W = static_cast<int>(state.range(1));
  const int Cin = static_cast<int>(state.range(2)), CinPad = (Cin + 7) / 8 * 8, Cout = static_cast<int>(state.range(3));
  const int k = 3, threads = zo::pool::threads();
  const std::vector<float> weight = randomFloats(static_cast<size_t>(Cout) * Cin * k * k, 0.1f, 1);
  const std::vector<float> bias = randomFloats(static_cast<size_t>(Cout), 0.1f, 2);
  zo::conv::ConvLayer layer;
  layer.name = "bench";
  layer.H = H;
  layer.W = W;
  layer.Cin = Cin;
  layer.CinPad = CinPad;
  layer.Cout = Cout;
  zo::conv::packConv(layer, weight.data(), weight.size(), bias.data(), bias.size());

  // Bordered NHWC half buffers per item, and the same images planar for onnxruntime.
  const int inStride = (W + 2) * CinPad, outStride = (W + 2) * layer.CoutPad;
  const size_t inItem = static_cast<size_t>(H + 2) * inStride, outItem = static_cast<size_t>(H + 2) * outStride;
  std::vector<half> in(inItem * threads, 0), out(outItem * threads, 0);
  const std::vector<float> x = randomFloats(static_cast<size_t>(threads) * Cin * H * W, 1.0f, 3);
  for (int n = 0; n < threads; ++n)
    for (int c = 0; c < Cin; ++c)
      for (int yy = 0; yy < H; ++yy)
        for (int xx = 0; xx < W; ++xx)
          in[n * inItem + static_cast<size_t>(yy + 1) * inStride + static_cast<size_t>(xx + 1) * CinPad + c] =
              zo::half::fromFloat(x[((static_cast<size_t>(n) * Cin + c) * H + yy) * W + xx]);
  zo::conv::Pool pool(threads);
  const zo::conv::Pool::Task task = [&](int item, int) {
    zo::conv::runConv(layer, in.data() + item * inItem, inStride, out.data() + item * outItem + outStride + layer.CoutPad,
                      nullptr, outStride);
  };

  const std::vector<uint8_t> model = convModel(threads, Cin, Cout, H, W, k, weight, bias);
  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(zo::ort::env(), model.data(), model.size(), options);
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> y(static_cast<size_t>(threads) * Cout * H * W);
  const int64_t xs[4] = {threads, Cin, H, W}, ys[4] = {threads, Cout, H, W};
  Ort::Value xv = Ort::Value::CreateTensor<float>(cpu, const_cast<float*>(x.data()), x.size(), xs, 4);
  Ort::Value yv = Ort::Value::CreateTensor<float>(cpu, y.data(), y.size(), ys, 4);
  Ort::IoBinding binding(session);
  binding.BindInput("X", xv);
  binding.BindOutput("Y", yv);
  const Ort::RunOptions run;
  pool.dispatch(threads, task);  // staging buffers sized outside the timing
  session.Run(run, binding);

  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(threads), [&] { pool.dispatch(threads, task); }, [&] { session.Run(run, binding); });
  state.counters["threads"] = threads;
  state.counters["x_ort"] = sides.ratio();
  state.SetLabel(zo::conv::convPath());
}

void BM_BasisGemm(benchmark::State& state) {
  const size_t values = static_cast<size_t>(zo::conv::kBasisRows) * zo::conv::kBasisCols;  // 24 MiB of half
  std::vector<half> basis(values);
  std::mt19937 rng(4);
  for (half& h : basis) h = zo::half::fromFloat(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng));
  std::vector<half> weights(4 * 64);
  for (half& h : weights) h = zo::half::fromFloat(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng));
  std::vector<half> images(static_cast<size_t>(zo::conv::kBasisCols));
  uint64_t sink = 0;
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(1),
      [&] { zo::conv::basisProduct(basis.data(), weights.data(), images.data(), 0, zo::conv::kBasisChunks, 4, 1); },
      [&] {
        const auto* words = reinterpret_cast<const uint64_t*>(basis.data());
        sink += std::accumulate(words, words + values / 4, uint64_t{0});
      });
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(images.data());
  const double bytes = static_cast<double>(values * sizeof(half)) * static_cast<double>(state.iterations());
  state.counters["GBps"] = sides.ours > 0 ? bytes / sides.ours / 1e9 : 0;
  state.counters["read_GBps"] = sides.yardstick > 0 ? bytes / sides.yardstick / 1e9 : 0;
  state.counters["x_read"] = sides.ratio();
}

}  // namespace

BENCHMARK(BM_RunConv)
    ->ArgNames({"H", "W", "Cin", "Cout"})
    ->Args({32, 32, 96, 96})     // e0
    ->Args({32, 32, 240, 96})    // d0
    ->Args({64, 64, 96, 48})     // ref
    ->Args({256, 256, 24, 24})   // corr1
    ->Args({256, 208, 32, 32})   // tile1
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BasisGemm)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
