// conv3x3Range split over the worker pool against onnxruntime's CPU Conv on the
// same shapes (the teeth head's 7->16, 16->16 and 16->1 at 64x64 and 128x128) and
// the same thread count, spinning off on both sides as the library runs its
// sessions. The one-node Conv graph is hand-built protobuf bytes, written at
// start. Counter "x_ort": kernel time / onnxruntime time, both in each iteration,
// by the wall clock (by the thread's processor time when the pool has one thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "bench/bench_timing.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"

namespace {

// Minimal protobuf writer for the few ONNX messages the graph needs.
class Proto {
 public:
  Proto& varint(int field, uint64_t v) {
    key(field, 0);
    raw(v);
    return *this;
  }
  Proto& bytes(int field, const void* data, size_t size) {
    key(field, 2);
    raw(size);
    out_.append(static_cast<const char*>(data), size);
    return *this;
  }
  Proto& text(int field, const std::string& s) { return bytes(field, s.data(), s.size()); }
  Proto& message(int field, const Proto& m) { return bytes(field, m.out_.data(), m.out_.size()); }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wire) { raw(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  void raw(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

constexpr int kFloat = 1;  // TensorProto.DataType FLOAT

Proto tensor(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& data) {
  Proto t;
  for (int64_t d : dims) t.varint(1, static_cast<uint64_t>(d));
  t.varint(2, kFloat).text(8, name).bytes(9, data.data(), data.size() * sizeof(float));
  return t;
}

Proto valueInfo(const std::string& name, const std::vector<int64_t>& dims) {
  Proto shape;
  for (int64_t d : dims) shape.message(1, Proto().varint(1, static_cast<uint64_t>(d)));
  Proto tensorType;
  tensorType.varint(1, kFloat).message(2, shape);
  return Proto().text(1, name).message(2, Proto().message(1, tensorType));
}

Proto intsAttribute(const std::string& name, const std::vector<int64_t>& values) {
  Proto a;
  a.text(1, name);
  for (int64_t v : values) a.varint(8, static_cast<uint64_t>(v));
  a.varint(20, 7);  // AttributeType INTS
  return a;
}

// ModelProto of Y = Conv(X, W, B), 3x3, pads 1, stride 1.
std::string convModel(int C, int Cout, int H, int W, const std::vector<float>& weight, const std::vector<float>& bias) {
  Proto node;
  node.text(1, "X").text(1, "W").text(1, "B").text(2, "Y").text(3, "conv").text(4, "Conv");
  node.message(5, intsAttribute("kernel_shape", {3, 3})).message(5, intsAttribute("pads", {1, 1, 1, 1}));
  Proto graph;
  graph.message(1, node).text(2, "conv3x3");
  graph.message(5, tensor("W", {Cout, C, 3, 3}, weight)).message(5, tensor("B", {Cout}, bias));
  graph.message(11, valueInfo("X", {1, C, H, W})).message(12, valueInfo("Y", {1, Cout, H, W}));
  Proto model;
  model.varint(1, 8).text(2, "zo_bench").message(7, graph).message(8, Proto().text(1, "").varint(2, 13));
  return model.str();
}

std::vector<float> randomFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

void BM_conv3x3Range(benchmark::State& state) {
  const int C = static_cast<int>(state.range(0));
  const int Cout = static_cast<int>(state.range(1));
  const int S = static_cast<int>(state.range(2));
  const int threads = zo::pool::threads();
  const size_t plane = static_cast<size_t>(S) * S;
  const std::vector<float> in = randomFloats(C * plane, 1), weight = randomFloats(static_cast<size_t>(Cout) * C * 9, 2),
                           bias = randomFloats(Cout, 3);
  std::vector<float> out(Cout * plane), ortOut(Cout * plane);

  const std::string model = convModel(C, Cout, S, S, weight, bias);
  zo::ort::api();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(zo::ort::env(), model.data(), model.size(), options);
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t inShape[4] = {1, C, S, S}, outShape[4] = {1, Cout, S, S};
  Ort::Value x = Ort::Value::CreateTensor<float>(cpu, const_cast<float*>(in.data()), in.size(), inShape, 4);
  Ort::Value y = Ort::Value::CreateTensor<float>(cpu, ortOut.data(), ortOut.size(), outShape, 4);
  Ort::IoBinding binding(session);
  binding.BindInput("X", x);
  binding.BindOutput("Y", y);
  const Ort::RunOptions run;

  const std::function<void(size_t, size_t)> part = [&](size_t b, size_t e) {
    zo::simd::conv3x3Range(in.data(), 1, C, S, S, weight.data(), bias.data(), Cout, out.data(), static_cast<int>(b),
                           static_cast<int>(e));
  };
  zo::pool::parallelRange(static_cast<size_t>(Cout), 1, part);  // pool and pad built outside the timing
  session.Run(run, binding);

  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(threads), [&] { zo::pool::parallelRange(static_cast<size_t>(Cout), 1, part); },
      [&] { session.Run(run, binding); });
  // Same graph, same inputs: the two must agree (onnxruntime may sum in another order).
  double worst = 0;
  for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(out[i] - ortOut[i])));
  state.counters["threads"] = threads;
  state.counters["max_abs_diff"] = worst;
  state.counters["x_ort"] = sides.ratio();
}

}  // namespace

BENCHMARK(BM_conv3x3Range)
    ->ArgNames({"C", "Cout", "S"})
    ->Args({7, 16, 64})
    ->Args({16, 16, 64})
    ->Args({16, 1, 64})
    ->Args({7, 16, 128})
    ->Args({16, 16, 128})
    ->Args({16, 1, 128})
    ->UseManualTime();

BENCHMARK_MAIN();
