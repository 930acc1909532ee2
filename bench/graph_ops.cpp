// The library's custom operators against onnxruntime's own on the same shapes and
// the same intra-op thread count, spinning off on both sides: one thread (the
// library's parallel ranges inline, one intra-op thread) and zo::pool::threads()
// (counter "threads"). One-node graphs are written with the library's own wire
// writers at start. Counters:
//   x_ort      GridSampleFast time / onnxruntime GridSample time
//   x_gridsample  WarpDirector time / onnxruntime GridSample time on the same
//              3-channel source (the warp samples and adds its correction)
//   x_convint  Int8ConvVNNI time / DynamicQuantizeLinear + ConvInteger time
//   x_conv     Int8ConvVNNI time / float Conv time, for every row-sum build the
//              processor runs (pinned; its name the label) and for the operator's
//              own choice once it is settled ("chosen: " and the build; choice_ms
//              what the timed calls of its re-check took)
//   worst, typical  BM_Int8ConvChoice: how the operator's choice holds beside a
//              busy loop on every core (the chosen build's call / the fastest
//              build's, over many kernels' first calls; see there)
//   x_direct   one output row of a 3 x 3 convolution by the 16-bit build in the
//              four-column form (an input row's transform and the row from its
//              component sums) / the same row by the direct nine-tap sums;
//              x_direct_pair the same for a row of the two-row form; four_us,
//              pair_us, direct_us each row's time
//   row_us     one such row's direct sums on each dot-product build
//   x_read     BM_Int8Quantise: quantising one input as a call walks it (bands,
//              plane by plane) / a plane-ordered read of the same floats; x_rows
//              the walk / the same rows quantised row by row
// Each pair is timed in the same iteration, by the thread's processor time on one
// thread and by the wall clock on several (bench/bench_timing.h); the context names
// the build type.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/zo_ort.h"
#include "bench/bench_pool.h"
#include "bench/bench_timing.h"
#include "graph/gs_wire.h"
#include "graph/int8conv_choice.h"
#include "graph/int8conv_geometry.h"
#include "graph/int8conv_kernels.h"
#include "graph/int8conv_quantise.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_graph.hpp"
#include "zo/zo_pool.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using zo::bench::median;
using zo::bench::RowClock;

struct Attr {
  std::string name;
  std::string s;              // STRING when not empty
  std::vector<int64_t> ints;  // INTS when not empty
  int64_t i = 0;              // INT otherwise
};

Attr text(const std::string& name, const std::string& value) { return Attr{name, value, {}, 0}; }
Attr ints(const std::string& name, std::vector<int64_t> values) { return Attr{name, "", std::move(values), 0}; }
Attr integer(const std::string& name, int64_t value) { return Attr{name, "", {}, value}; }

Bytes attribute(const Attr& a) {
  Bytes b;
  zo::gsPutString(b, 1, a.name);
  if (!a.s.empty()) {
    zo::gsPutString(b, 4, a.s);
    zo::gsPutVarintField(b, 20, 3);
  } else if (!a.ints.empty()) {
    for (int64_t v : a.ints) zo::gsPutVarintField(b, 8, static_cast<uint64_t>(v));
    zo::gsPutVarintField(b, 20, 7);
  } else {
    zo::gsPutVarintField(b, 3, static_cast<uint64_t>(a.i));
    zo::gsPutVarintField(b, 20, 2);
  }
  return b;
}

Bytes node(const std::vector<std::string>& ins, const std::vector<std::string>& outs, const std::string& op,
           const std::string& domain = "", const std::vector<Attr>& attrs = {}) {
  Bytes n;
  for (const auto& i : ins) zo::gsPutString(n, 1, i);
  for (const auto& o : outs) zo::gsPutString(n, 2, o);
  zo::gsPutString(n, 4, op);
  for (const Attr& a : attrs) {
    const Bytes b = attribute(a);
    zo::gsPutBytes(n, 5, b.data(), b.size());
  }
  if (!domain.empty()) zo::gsPutString(n, 7, domain);
  return n;
}

// Initializer with raw little-endian data.
Bytes initializer(const std::string& name, int dataType, const std::vector<int64_t>& dims, const void* data,
                  size_t size) {
  Bytes t;
  for (int64_t d : dims) zo::gsPutVarintField(t, 1, static_cast<uint64_t>(d));
  zo::gsPutVarintField(t, 2, static_cast<uint64_t>(dataType));
  zo::gsPutString(t, 8, name);
  zo::gsPutBytes(t, 9, data, size);
  return t;
}

Bytes model(const std::vector<Bytes>& nodes, const std::vector<Bytes>& inits,
            const std::vector<std::pair<std::string, std::vector<int64_t>>>& inputs, const std::string& output) {
  Bytes g;
  for (const Bytes& n : nodes) zo::gsPutBytes(g, 1, n.data(), n.size());
  zo::gsPutString(g, 2, "bench");
  for (const Bytes& t : inits) zo::gsPutBytes(g, 5, t.data(), t.size());
  for (const auto& [name, dims] : inputs) zo::gsPutTensorValueInfo(g, 11, name, dims.data(), dims.size());
  // The output by name alone: its type (float or int32) is inferred.
  Bytes out;
  zo::gsPutString(out, 1, output);
  zo::gsPutBytes(g, 12, out.data(), out.size());
  Bytes m;
  zo::gsPutVarintField(m, 1, 8);  // ir_version
  zo::gsPutBytes(m, 7, g.data(), g.size());
  for (const auto& [domain, version] : {std::pair<std::string, int>{"", 17}, {"com.zentrova", 1}, {"com.zentrova.int8", 1}}) {
    Bytes op;
    zo::gsPutString(op, 1, domain);
    zo::gsPutVarintField(op, 2, static_cast<uint64_t>(version));
    zo::gsPutBytes(m, 8, op.data(), op.size());
  }
  return m;
}

// The rows' thread counts, from their last argument: 1 for one thread, 0 for the pool's.
int threadsOf(const benchmark::State& state, int arg) { return state.range(arg) == 1 ? 1 : zo::pool::threads(); }

Ort::Session session(const Bytes& m, int threads) {
  zo::ort::api();
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads);
  o.SetInterOpNumThreads(1);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  zo::registerGridSampleFast(o);
  zo::registerInt8ConvVNNI(o);
  return Ort::Session(zo::ort::env(), m.data(), m.size(), o);
}

std::vector<float> randomFloats(size_t n, float lo, float hi) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

// A warp-like grid: the identity plus a smooth displacement of a few pixels, and a
// margin outside the image, as a face warp samples (random grids only measure
// cache misses).
std::vector<float> warpGrid(int64_t H, int64_t W) {
  std::vector<float> g(static_cast<size_t>(H * W * 2));
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x) {
      const double u = (2.0 * x + 1.0) / W - 1.0, v = (2.0 * y + 1.0) / H - 1.0;
      g[static_cast<size_t>((y * W + x) * 2)] = static_cast<float>(1.05 * u + 0.03 * std::sin(6.0 * v));
      g[static_cast<size_t>((y * W + x) * 2 + 1)] = static_cast<float>(1.05 * v + 0.03 * std::cos(5.0 * u));
    }
  return g;
}

// Runs the session once on the given float inputs; returns seconds on the row's clock.
double timeRun(const RowClock& clock, Ort::Session& s, const std::vector<std::string>& names,
               std::vector<std::vector<float>>& data, const std::vector<std::vector<int64_t>>& shapes,
               const char* output) {
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> in;
  std::vector<const char*> inNames;
  for (size_t i = 0; i < data.size(); ++i) {
    in.push_back(Ort::Value::CreateTensor<float>(mem, data[i].data(), data[i].size(), shapes[i].data(), shapes[i].size()));
    inNames.push_back(names[i].c_str());
  }
  return clock.time([&] {
    auto out = s.Run(Ort::RunOptions{nullptr}, inNames.data(), in.data(), in.size(), &output, 1);
    benchmark::DoNotOptimize(out[0].GetTensorData<float>());
  });
}

// The sessions of one row, on its threads: a run's seconds on the row's clock, on the
// calling thread alone (as a pool part, so that the library's parallel ranges run
// inline) when the row has one thread.
struct RowRuns {
  int threads;
  RowClock clock{threads};
  double operator()(Ort::Session& s, const std::vector<std::string>& names, std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<int64_t>>& shapes, const char* output) const {
    double t = 0;
    zo::bench::onOneThreadIf(threads == 1, [&] { t = timeRun(clock, s, names, data, shapes, output); });
    return t;
  }
};

// The thread counts of the rows: one thread and the pool's.
void threadRows(benchmark::internal::Benchmark* b, const std::vector<std::vector<int64_t>>& shapes) {
  for (const std::vector<int64_t>& shape : shapes)
    for (const int64_t one : {1, 0}) {
      std::vector<int64_t> args = shape;
      args.push_back(one);
      b->Args(args);
    }
}

void BM_GridSampleFast(benchmark::State& state) {
  const int64_t C = state.range(0), H = state.range(1), W = state.range(2);
  const std::vector<int64_t> xs = {1, C, H, W}, gs = {1, H, W, 2};
  const Bytes fast = model({node({"x", "grid"}, {"y"}, "GridSampleFast", "com.zentrova")}, {}, {{"x", xs}, {"grid", gs}}, "y");
  const Bytes ref = model({node({"x", "grid"}, {"y"}, "GridSample", "",
                                {text("mode", "bilinear"), text("padding_mode", "border"), integer("align_corners", 0)})},
                          {}, {{"x", xs}, {"grid", gs}}, "y");
  const RowRuns run{threadsOf(state, 3)};
  Ort::Session ours = session(fast, run.threads), theirs = session(ref, run.threads);
  std::vector<std::vector<float>> data = {randomFloats(static_cast<size_t>(C * H * W), -1.f, 1.f),
                                          warpGrid(H, W)};
  double tOurs = 0, tTheirs = 0;
  for (auto _ : state) {
    const double t = run(ours, {"x", "grid"}, data, {xs, gs}, "y");
    tOurs += t;
    tTheirs += run(theirs, {"x", "grid"}, data, {xs, gs}, "y");
    state.SetIterationTime(t);
  }
  state.counters["threads"] = run.threads;
  state.counters["x_ort"] = tOurs / tTheirs;
  state.counters["ours_ms"] = 1e3 * tOurs / static_cast<double>(state.iterations());
  state.counters["ort_ms"] = 1e3 * tTheirs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GridSampleFast)
    ->Apply([](benchmark::internal::Benchmark* b) { threadRows(b, {{3, 512, 512}, {32, 256, 256}}); })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_WarpDirector(benchmark::State& state) {
  const int64_t H = state.range(0), W = H;
  const std::vector<int64_t> xs = {1, 3, H, W}, gs = {1, H, W, 2};
  const Bytes warp = model({node({"x", "grid"}, {"y"}, "WarpDirector", "com.zentrova")}, {}, {{"x", xs}, {"grid", gs}}, "y");
  const Bytes ref = model({node({"x", "grid"}, {"y"}, "GridSample", "",
                                {text("mode", "bilinear"), text("padding_mode", "border"), integer("align_corners", 0)})},
                          {}, {{"x", xs}, {"grid", gs}}, "y");
  const RowRuns run{threadsOf(state, 1)};
  Ort::Session ours = session(warp, run.threads), theirs = session(ref, run.threads);
  std::vector<std::vector<float>> data = {randomFloats(static_cast<size_t>(3 * H * W), -1.f, 1.f),
                                          warpGrid(H, W)};
  double tOurs = 0, tTheirs = 0;
  for (auto _ : state) {
    const double t = run(ours, {"x", "grid"}, data, {xs, gs}, "y");
    tOurs += t;
    tTheirs += run(theirs, {"x", "grid"}, data, {xs, gs}, "y");
    state.SetIterationTime(t);
  }
  state.counters["threads"] = run.threads;
  state.counters["x_gridsample"] = tOurs / tTheirs;
  state.counters["ours_ms"] = 1e3 * tOurs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WarpDirector)
    ->Apply([](benchmark::internal::Benchmark* b) { threadRows(b, {{512}}); })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The build a kernel chose on its latest new shape (none while one build alone runs),
// and whether that choice is settled.
struct LastChoice {
  static inline std::atomic<const zo::int8conv::DotPath*> build{nullptr};
  static inline std::atomic<double> seconds{0.0};
  static inline std::atomic<bool> settled{false};
  static void observe(const zo::int8conv::BuildChoice& c) {
    build = c.chosen;
    seconds = c.seconds;
    settled = c.settled;
  }
};

// A k x k convolution of C to M channels at a stride, padded by k / 2 on every side,
// over H x W inputs: its random int8 weights, and the model of one Int8ConvVNNI node
// on them.
struct Int8Conv {
  int64_t C, M, H, W, k, stride;
  std::vector<int8_t> w8;
  std::vector<float> scale, bias;
  std::vector<Attr> geometry;

  Int8Conv(int64_t c, int64_t m, int64_t h, int64_t kernel = 3, int64_t s = 1)
      : C(c), M(m), H(h), W(h), k(kernel), stride(s), w8(static_cast<size_t>(M * C * k * k)),
        scale(static_cast<size_t>(M), 0.01f), bias(static_cast<size_t>(M), 0.1f),
        geometry({ints("pads", {k / 2, k / 2, k / 2, k / 2}), ints("strides", {s, s})}) {
    std::mt19937 rng(3);
    for (auto& v : w8) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
  }
  std::vector<int64_t> inputShape() const { return {1, C, H, W}; }
  std::vector<int64_t> weightShape() const { return {M, C, k, k}; }
  Bytes weights() const { return initializer("W", 3, weightShape(), w8.data(), w8.size()); }
  Bytes ours() const {
    return model({node({"x", "W", "ws", "b"}, {"y"}, "Int8ConvVNNI", "com.zentrova.int8", geometry)},
                 {weights(), initializer("ws", 1, {M}, scale.data(), scale.size() * 4),
                  initializer("b", 1, {M}, bias.data(), bias.size() * 4)},
                 {{"x", inputShape()}}, "y");
  }
};

// The supported builds' indices in dotPaths().
std::vector<size_t> supportedBuilds() {
  std::vector<size_t> out;
  const auto& paths = zo::int8conv::dotPaths();
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i].supported()) out.push_back(i);
  return out;
}

// The most calls of one shape until its choice is settled (none with one build):
// every round both checks may take, and the calls between them.
int64_t settlingCalls() {
  namespace ic = zo::int8conv;
  const int64_t builds = static_cast<int64_t>(supportedBuilds().size());
  return builds < 2 ? 0 : 2 * ic::kMostRounds * builds + ic::kRecheckAfter;
}

// The shapes of the convolution benchmark: C, M, H (= W), kernel size and stride. The
// 3 x 3 ones at stride 1 take the transformed forms of the 16-bit build; the others
// its direct form.
const std::vector<std::vector<int64_t>>& convShapes() {
  static const std::vector<std::vector<int64_t>> shapes = {
      {64, 64, 128, 3, 1}, {32, 64, 256, 3, 1}, {64, 128, 128, 3, 2}, {32, 64, 256, 3, 2},
      {64, 64, 128, 1, 1}, {128, 64, 64, 1, 1}, {32, 32, 128, 5, 1}};
  return shapes;
}

// The Highway targets the 16-bit build is pinned to, each a processor class of its
// own: AVX-512 and AVX2 where both run here; elsewhere the best one alone (0).
std::vector<int64_t> wideTargets() {
  std::vector<int64_t> out;
#if HWY_ARCH_X86
  for (int64_t t : {int64_t{HWY_AVX3}, int64_t{HWY_AVX2}})
    if ((hwy::SupportedTargets() & t) && (HWY_TARGETS & t))
      out.push_back(t);
#endif
  if (out.empty()) out.push_back(0);
  return out;
}

// The rows of a benchmark over the shapes: the shape's args, then the build and
// the target: the 16-bit build pinned to each of wideTargets(), each dot-product
// build the processor runs, and with `chosen` the operator's own choice (-1); with
// `threads` each row on one thread and on the pool's (a last arg of 1 or 0).
void buildRows(benchmark::internal::Benchmark* b, bool chosen, bool threads) {
  const auto& paths = zo::int8conv::dotPaths();
  std::vector<std::vector<int64_t>> rows;
  for (const std::vector<int64_t>& shape : convShapes()) {
    const auto row = [&](int64_t build, int64_t target) {
      rows.push_back({shape[0], shape[1], shape[2], shape[3], shape[4], build, target});
    };
    for (int64_t target : wideTargets()) row(0, target);
    for (size_t i = 1; i < paths.size(); ++i)
      if (paths[i].supported()) row(static_cast<int64_t>(i), 0);
    if (chosen) row(-1, 0);
  }
  if (threads) {
    threadRows(b, rows);
  } else {
    for (const std::vector<int64_t>& args : rows) b->Args(args);
  }
}

// "3x3 s1 16-bit AVX2": the kernel, the stride, the build and its pinned target.
std::string buildLabel(int64_t k, int64_t stride, const zo::int8conv::DotPath& path, int64_t target) {
  return std::to_string(k) + "x" + std::to_string(k) + " s" + std::to_string(stride) + " " + path.name +
         (target != 0 ? std::string(" ") + hwy::TargetName(target) : std::string());
}

// Args: the shape (convShapes()), the build (its index in dotPaths(), pinned, or -1
// for the operator's own choice), the Highway target the build runs on (0:
// Highway's own choice) and 1 for one thread, 0 for the pool's.
void BM_Int8ConvVNNI(benchmark::State& state) {
  namespace ic = zo::int8conv;
  const Int8Conv conv(state.range(0), state.range(1), state.range(2), state.range(3), state.range(4));
  const int64_t C = conv.C, M = conv.M, H = conv.H, W = conv.W;
  const int64_t build = state.range(5), target = state.range(6);
  const std::vector<int64_t> xs = conv.inputShape(), wsDims = conv.weightShape();
  const std::vector<int8_t>& w8 = conv.w8;
  const std::vector<float>& bias = conv.bias;
  std::vector<float> wf(w8.size());
  for (size_t i = 0; i < w8.size(); ++i) wf[i] = w8[i] * 0.01f;
  const std::vector<Attr>& geometry = conv.geometry;
  const Bytes wInit = conv.weights();
  const Bytes ours = conv.ours();
  const Bytes convInt = model({node({"x"}, {"xq", "xs", "xzp"}, "DynamicQuantizeLinear"),
                               node({"xq", "W", "xzp"}, {"y"}, "ConvInteger", "", geometry)},
                              {wInit}, {{"x", xs}}, "y");
  const Bytes convF = model({node({"x", "Wf", "b"}, {"y"}, "Conv", "", geometry)},
                            {initializer("Wf", 1, wsDims, wf.data(), wf.size() * 4),
                             initializer("b", 1, {M}, bias.data(), bias.size() * 4)},
                            {{"x", xs}}, "y");
  ic::useDotPathForTest(build >= 0 ? &ic::dotPaths()[static_cast<size_t>(build)] : nullptr);
  if (target != 0) hwy::SetSupportedTargetsForTest(target);
  ic::observeChoices(LastChoice::observe);
  LastChoice::build = nullptr;
  LastChoice::settled = false;  // each repetition's kernel settles its own choice
  const RowRuns run{threadsOf(state, 7)};
  Ort::Session a = session(ours, run.threads), b = session(convInt, run.threads), c = session(convF, run.threads);
  std::vector<std::vector<float>> data = {randomFloats(static_cast<size_t>(C * H * W), -1.f, 2.f)};
  // The first runs untimed: onnxruntime's first-run work, and the operator's choice
  // until it is settled.
  run(a, {"x"}, data, {xs}, "y");
  for (int64_t call = 1; build < 0 && !LastChoice::settled && call < settlingCalls(); ++call)
    run(a, {"x"}, data, {xs}, "y");
  run(b, {"x"}, data, {xs}, "y");
  run(c, {"x"}, data, {xs}, "y");
  double tOurs = 0, tInt = 0, tFloat = 0;
  for (auto _ : state) {
    const double t = run(a, {"x"}, data, {xs}, "y");
    tOurs += t;
    tInt += run(b, {"x"}, data, {xs}, "y");
    tFloat += run(c, {"x"}, data, {xs}, "y");
    state.SetIterationTime(t);
  }
  ic::useDotPathForTest(nullptr);
  hwy::SetSupportedTargetsForTest(0);
  ic::observeChoices(nullptr);
  const std::string shape = std::to_string(conv.k) + "x" + std::to_string(conv.k) + " s" + std::to_string(conv.stride);
  if (build >= 0) {
    state.SetLabel(buildLabel(conv.k, conv.stride, ic::dotPaths()[static_cast<size_t>(build)], target));
  } else if (const ic::DotPath* chosen = LastChoice::build) {
    state.SetLabel(shape + " chosen: " + chosen->name);
    state.counters["choice_ms"] = 1e3 * LastChoice::seconds;
  } else {
    state.SetLabel(shape + " chosen: the only build");
  }
  state.counters["threads"] = run.threads;
  state.counters["x_convint"] = tOurs / tInt;
  state.counters["x_conv"] = tOurs / tFloat;
  state.counters["ours_ms"] = 1e3 * tOurs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Int8ConvVNNI)
    ->Apply([](benchmark::internal::Benchmark* b) { buildRows(b, true, true); })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The quantisation of one input on its own, as a call of each build walks it (the
// shape's layout, its bands plane by plane), against a plane-ordered read of the
// same floats (the range scan: the least any walk of them costs) and against the
// same rows quantised row by row across the planes. Args: the shape (convShapes()),
// the build (its index in dotPaths()) and the Highway target (0: Highway's own).
// Counters: x_read (the walk / the read), x_rows (the walk / row by row), us. One
// thread: timed by its processor time.
void BM_Int8Quantise(benchmark::State& state) {
  namespace ic = zo::int8conv;
  const int64_t C = state.range(0), H = state.range(2), k = state.range(3), stride = state.range(4);
  const ic::DotPath& path = ic::dotPaths()[static_cast<size_t>(state.range(5))];
  const int64_t target = state.range(6);
  const zo::Int8ConvAttributes a = {{stride, stride}, {k / 2, k / 2, k / 2, k / 2}, {1, 1}};
  const zo::Int8ConvGeometry g = zo::int8ConvGeometry({1, C, H, H}, {state.range(1), C, k, k}, a);
  if (target != 0) hwy::SetSupportedTargetsForTest(target);
  const ic::QuantisedLayout q = ic::quantisedLayout(path, g, a);
  const std::vector<float> x = randomFloats(static_cast<size_t>(C * H * H), -1.f, 2.f);
  float lo = 0.0f, hi = 0.0f;
  ic::rangeScan(x.data(), x.size(), &lo, &hi);
  const ic::Quantisation qz = {(hi - lo) / 255.0f, static_cast<int32_t>(std::rint(-lo / ((hi - lo) / 255.0f)))};
  std::vector<uint8_t> quantised(static_cast<size_t>(H) * q.rowBytes());
  const auto walk = [&] {
    for (size_t band = 0; band < static_cast<size_t>(q.bandsPerImage); ++band) {
      const ic::Band b = ic::bandOf(q, g, band);
      ic::quantiseRows(q, g, x.data(), qz, b.firstRow, b.rows, quantised.data() + b.firstRow * q.rowBytes());
    }
    benchmark::DoNotOptimize(quantised.data());
  };
  const auto rowByRow = [&] {
    for (size_t r = 0; r < static_cast<size_t>(H); ++r)
      ic::quantiseRows(q, g, x.data(), qz, r, 1, quantised.data() + r * q.rowBytes());
    benchmark::DoNotOptimize(quantised.data());
  };
  const auto read = [&] {
    float l = 0.0f, h = 0.0f;
    ic::rangeScan(x.data(), x.size(), &l, &h);
    benchmark::DoNotOptimize(l + h);
  };
  const RowClock clock(1);
  const int walks = clock.callsPerSpan(walk), rowRuns = clock.callsPerSpan(rowByRow), reads = clock.callsPerSpan(read);
  double tWalk = 0, tRows = 0, tRead = 0;
  for (auto _ : state) {
    const double t = clock.each(walk, walks);
    tWalk += t;
    tRows += clock.each(rowByRow, rowRuns);
    tRead += clock.each(read, reads);
    state.SetIterationTime(t);
  }
  hwy::SetSupportedTargetsForTest(0);
  state.SetLabel(buildLabel(k, stride, path, target) + (q.forms.fourColumns ? " (four-column)" : ""));
  state.counters["x_read"] = tWalk / tRead;
  state.counters["x_rows"] = tWalk / tRows;
  state.counters["us"] = 1e6 * tWalk / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Int8Quantise)
    ->Apply([](benchmark::internal::Benchmark* b) { buildRows(b, false, false); })
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// A busy loop on every hardware thread for the object's life, at the same priority
// as everything else: the machine a choice must not be fooled by.
class BusyLoops {
 public:
  BusyLoops() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++n);
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The first and the settled choice of the latest kernel.
struct KernelChoices {
  static inline std::atomic<const zo::int8conv::DotPath*> first{nullptr}, settled{nullptr};
  static void observe(const zo::int8conv::BuildChoice& c) { (c.settled ? settled : first) = c.chosen; }
};

// How the operator's own choice holds beside a busy loop on every core (args: C, M,
// H = W, and 1 for calls on one thread, inside a pool part, or 0 for the pool's
// threads). In one run, beside the same loops: kKernels kernels (a session each)
// make their first calls until their choice is settled, and every supported build,
// pinned, runs in interleaved rounds on one warm kernel, some first and one before
// each new kernel: its median call is the yardstick. The calls are timed by the
// thread's processor time on one thread, by the wall clock on the pool. Counters:
//   worst, typical    the largest and the median ratio of the settled build's
//                     median call to the fastest build's
//   first_worst, first_typical  the same for the first choice, before the re-check
//   slower            kernels that settled on a build more than 5 % slower
//   cost_calls        what a kernel's calls until its choice settled took beyond the
//                     same calls of a new kernel pinned to the fastest build, in the
//                     fastest build's median calls (median over kernels)
//   first_call        a kernel's first call / the pinned kernel's first call
void BM_Int8ConvChoice(benchmark::State& state) {
  namespace ic = zo::int8conv;
  constexpr int kRounds = 10, kKernels = 40;
  const Int8Conv conv(state.range(0), state.range(1), state.range(2));
  const bool oneThread = state.range(3) != 0;
  const int threads = oneThread ? 1 : zo::pool::threads();
  const RowClock clock(threads);
  const Bytes ours = conv.ours();
  const std::vector<size_t> builds = supportedBuilds();
  std::vector<std::vector<float>> data = {randomFloats(static_cast<size_t>(conv.C * conv.H * conv.W), -1.f, 2.f)};
  const std::vector<std::vector<int64_t>> shapes = {conv.inputShape()};
  std::vector<double> single(ic::dotPaths().size(), 0.0);
  std::vector<double> settledRatio, firstRatio, cost, firstCall;
  const auto measure = [&] {
    const BusyLoops busy;
    // The yardstick: rounds of every build pinned on one warm kernel, some first and
    // one before each new kernel, so that it sees the load the kernels' choices saw.
    Ort::Session yard = session(ours, threads);
    std::vector<std::vector<double>> times(single.size());
    int round = 0;
    const auto yardRound = [&] {
      for (size_t i = 0; i < builds.size(); ++i) {
        const size_t b = builds[(i + static_cast<size_t>(round)) % builds.size()];
        ic::useDotPathForTest(&ic::dotPaths()[b]);
        times[b].push_back(timeRun(clock, yard, {"x"}, data, shapes, "y"));
      }
      ic::useDotPathForTest(nullptr);
      ++round;
    };
    const auto fastestSoFar = [&] {
      size_t best = builds[0];
      for (size_t b : builds)
        if (median(times[b]) < median(times[best])) best = b;
      return &ic::dotPaths()[best];
    };
    for (int r = 0; r < kRounds; ++r) yardRound();
    // A new kernel's calls until its choice is settled (pinned: `calls` of them):
    // their time, the first's, and how many.
    struct Calls {
      double total = 0.0, first = 0.0;
      int64_t count = 0;
    };
    const auto firstCalls = [&](const ic::DotPath* pin, int64_t calls) {
      ic::useDotPathForTest(pin);
      Ort::Session s = session(ours, threads);
      Calls t;
      while (t.count < std::max<int64_t>(calls, 1) && !(pin == nullptr && KernelChoices::settled)) {
        const double c = timeRun(clock, s, {"x"}, data, shapes, "y");
        if (t.count++ == 0) t.first = c;
        t.total += c;
      }
      ic::useDotPathForTest(nullptr);
      return t;
    };
    std::vector<const ic::DotPath*> settledBuild, firstBuild;
    std::vector<double> extra;  // seconds
    ic::observeChoices(KernelChoices::observe);
    for (int k = 0; k < kKernels; ++k) {
      yardRound();
      KernelChoices::first = KernelChoices::settled = nullptr;
      const Calls choosing = firstCalls(nullptr, settlingCalls());
      settledBuild.push_back(KernelChoices::settled);
      firstBuild.push_back(KernelChoices::first);
      const Calls pinned = firstCalls(fastestSoFar(), choosing.count);  // the same calls without a choice
      extra.push_back(choosing.total - pinned.total);
      firstCall.push_back(choosing.first / pinned.first);
    }
    ic::observeChoices(nullptr);
    for (size_t b : builds) single[b] = median(times[b]);
    double fastest = single[builds[0]];
    for (size_t b : builds) fastest = std::min(fastest, single[b]);
    double slowest = fastest;
    for (size_t b : builds) slowest = std::max(slowest, single[b]);
    // A kernel that has not settled (or made no choice: one build) counts as the slowest.
    const auto ratioOf = [&](const ic::DotPath* chosen) {
      return builds.size() < 2 ? 1.0 : chosen ? single[static_cast<size_t>(chosen - ic::dotPaths().data())] / fastest
                                              : slowest / fastest;
    };
    for (int k = 0; k < kKernels; ++k) {
      settledRatio.push_back(ratioOf(settledBuild[static_cast<size_t>(k)]));
      firstRatio.push_back(ratioOf(firstBuild[static_cast<size_t>(k)]));
      cost.push_back(extra[static_cast<size_t>(k)] / fastest);
    }
  };
  for (auto _ : state) zo::bench::onOneThreadIf(oneThread, measure);
  state.counters["worst"] = *std::max_element(settledRatio.begin(), settledRatio.end());
  state.counters["typical"] = median(settledRatio);
  state.counters["first_worst"] = *std::max_element(firstRatio.begin(), firstRatio.end());
  state.counters["first_typical"] = median(firstRatio);
  state.counters["slower"] =
      static_cast<double>(std::count_if(settledRatio.begin(), settledRatio.end(), [](double r) { return r > 1.05; }));
  state.counters["cost_calls"] = median(cost);
  state.counters["first_call"] = median(firstCall);
  std::string label = std::to_string(threads) + " threads;";
  for (size_t b : builds) label += " " + std::string(ic::dotPaths()[b].name) + " " + std::to_string(1e3 * single[b]) + " ms";
  state.SetLabel(label);
}
BENCHMARK(BM_Int8ConvChoice)
    ->Args({64, 64, 128, 0})
    ->Args({64, 64, 128, 1})
    ->Args({32, 64, 256, 0})
    ->Args({32, 64, 256, 1})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// C input and M output channels, W columns; random quantised values and weights.
// Each way of the 16-bit build to one output row of a 3 x 3 convolution, its output
// written: the direct nine-tap sums; the four-column form (an input row's
// transform, as each image row is transformed once, and the row from its component
// sums); and the two-row form's pair (two input rows' transforms, the transform
// across four rows and both rows), per row. One thread: timed by its processor time.
void BM_Int8RowSums(benchmark::State& state) {
  namespace ic = zo::int8conv;
  const int C = static_cast<int>(state.range(0)), M = static_cast<int>(state.range(1));
  const int W = static_cast<int>(state.range(2));
  const ic::DotPath& wide = ic::dotPaths()[0];
  const int T = ic::kWideLayout.tileChannels;
  const int groups = C / 2, mTiles = (M + T - 1) / T, overrun = wide.overrun(), J = (W + 3) / 4;
  std::mt19937 rng(5);
  const auto fill = [&](auto& v, int lo, int span) {
    for (auto& e : v) e = static_cast<std::remove_reference_t<decltype(e)>>(lo + static_cast<int>(rng() % span));
  };
  std::vector<int32_t> correction(static_cast<size_t>(M), 1000);
  std::vector<float> scale(static_cast<size_t>(M), 1e-4f), bias(static_cast<size_t>(M), 0.1f), y(2 * M * W);
  const ic::RowOutput out[2] = {{correction.data(), scale.data(), bias.data(), M, y.data(), static_cast<size_t>(W), false},
                                {correction.data(), scale.data(), bias.data(), M, y.data() + M * W,
                                 static_cast<size_t>(W), false}};
  // Direct form: three image rows of W + 2 padded columns per channel pair, nine taps.
  const size_t run = static_cast<size_t>(W + 2 + overrun) * 2, rowElements = groups * run;
  std::vector<uint16_t> rows(3 * rowElements);
  fill(rows, 0, 256);
  std::vector<int16_t> directWeights(static_cast<size_t>(mTiles) * 9 * groups * T * 2);
  fill(directWeights, -128, 256);
  std::vector<const void*> taps;
  std::vector<int32_t> ids;
  for (int t = 0; t < 9; ++t) {
    taps.push_back(rows.data() + (t / 3) * rowElements + (t % 3) * 2);
    ids.push_back(t);
  }
  // Four-column form: rows quantised over 4 (J + 1) columns, and four rows of
  // components ([component][group][transform]).
  std::vector<uint16_t> quantised(static_cast<size_t>(4) * (J + 1) * 2 * groups);
  fill(quantised, 0, 256);
  const size_t componentRun = static_cast<size_t>(J + overrun) * 2, componentStride = groups * componentRun;
  const size_t componentRow = ic::kWinogradParts * componentStride;
  std::vector<int16_t> components(4 * componentRow, 0), across(4 * componentRow, 0);
  const auto transform = [&](int r) {
    for (int g = 0; g < groups; ++g)
      ic::winogradInput(quantised.data() + static_cast<size_t>(g) * 4 * (J + 1) * 2, J,
                        components.data() + r * componentRow + g * componentRun, componentStride);
  };
  for (int r = 0; r < 4; ++r) transform(r);
  std::vector<int16_t> fourWeights(static_cast<size_t>(mTiles) * 24 * groups * T * 2);
  fill(fourWeights, -3072, 6145);
  const void* rowTaps[4];
  const int32_t rowIds[4] = {0, 1, 2, 3};
  for (int r = 0; r < 4; ++r) rowTaps[r] = components.data() + r * componentRow;
  const ic::WinogradRows four = {rowTaps, rowIds, 3, componentStride, componentRun, groups, 3, fourWeights.data(),
                                 18, mTiles, J, W};
  const void* pairTaps[4];
  for (int j = 0; j < 4; ++j) pairTaps[j] = across.data() + j * componentRow;
  const ic::WinogradRows pair = {pairTaps, rowIds, 4, componentStride, componentRun, groups, 4, fourWeights.data(),
                                 24, mTiles, J, W};
  const auto directRow = [&] {
    wide.rowSums(taps.data(), ids.data(), 9, run, groups, directWeights.data(), 9, mTiles, W, nullptr, 0, out);
    benchmark::DoNotOptimize(y.data());
  };
  const auto fourColumnRow = [&] {
    transform(0);
    wide.winogradRows(four, 1, out);
    benchmark::DoNotOptimize(y.data());
  };
  const auto pairOfRows = [&] {
    transform(0);
    transform(1);
    const int16_t* inputRows[4] = {components.data(), components.data() + componentRow,
                                   components.data() + 2 * componentRow, components.data() + 3 * componentRow};
    ic::winogradRowInput(inputRows, componentRow, across.data());
    wide.winogradRows(pair, 2, out);
    benchmark::DoNotOptimize(y.data());
  };
  const RowClock clock(1);
  const int directs = clock.callsPerSpan(directRow), fours = clock.callsPerSpan(fourColumnRow),
            pairs = clock.callsPerSpan(pairOfRows);
  double tDirect = 0, tFour = 0, tPair = 0;
  for (auto _ : state) {
    tDirect += clock.each(directRow, directs);
    const double t = clock.each(fourColumnRow, fours);
    tFour += t;
    tPair += clock.each(pairOfRows, pairs) / 2;
    state.SetIterationTime(t);
  }
  state.counters["x_direct"] = tFour / tDirect;
  state.counters["x_direct_pair"] = tPair / tDirect;
  state.counters["four_us"] = 1e6 * tFour / static_cast<double>(state.iterations());
  state.counters["pair_us"] = 1e6 * tPair / static_cast<double>(state.iterations());
  state.counters["direct_us"] = 1e6 * tDirect / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Int8RowSums)->Args({64, 64, 128})->Args({32, 64, 256})->Unit(benchmark::kMicrosecond)->UseManualTime();

// The row sums of one output row of a 3 x 3 convolution on each dot-product build the
// processor runs (args: C, M, W, the build's index in dotPaths()), in the direct
// form the operator gives them: row_us beside BM_Int8RowSums's four_us, and beside
// the build's ours_ms in BM_Int8ConvVNNI (H rows of row sums; the rest is
// quantisation, layout, border and output). One thread: timed by its processor time.
void BM_Int8DotRowSums(benchmark::State& state) {
  namespace ic = zo::int8conv;
  const int C = static_cast<int>(state.range(0)), M = static_cast<int>(state.range(1));
  const int W = static_cast<int>(state.range(2));
  const ic::DotPath& path = ic::dotPaths()[static_cast<size_t>(state.range(3))];
  const ic::Layout& L = path.layout;
  const int groups = (C + L.group - 1) / L.group, mTiles = (M + L.tileChannels - 1) / L.tileChannels;
  std::mt19937 rng(5);
  // Three image rows of W + 2 padded columns per channel group, nine taps.
  const size_t run = static_cast<size_t>(W + 2 + path.overrun()) * L.group, rowElements = groups * run;
  std::vector<uint8_t> rows(3 * rowElements * L.elementBytes), weights(static_cast<size_t>(mTiles) * 9 * groups *
                                                                         L.tileChannels * L.group * L.elementBytes);
  for (auto& v : rows) v = static_cast<uint8_t>(rng());
  for (auto& v : weights) v = static_cast<uint8_t>(rng());
  std::vector<const void*> taps;
  std::vector<int32_t> ids;
  for (int t = 0; t < 9; ++t) {
    taps.push_back(rows.data() + ((t / 3) * rowElements + (t % 3) * L.group) * L.elementBytes);
    ids.push_back(t);
  }
  std::vector<int32_t> acc(static_cast<size_t>(mTiles) * L.tileChannels * W);
  const auto row = [&] {
    path.rowSums(taps.data(), ids.data(), 9, run, groups, weights.data(), 9, mTiles, W, acc.data(),
                 static_cast<size_t>(W), nullptr);
    benchmark::DoNotOptimize(acc.data());
  };
  const RowClock clock(1);
  const int calls = clock.callsPerSpan(row);
  double t = 0;
  for (auto _ : state) {
    const double each = clock.each(row, calls);
    t += each;
    state.SetIterationTime(each);
  }
  state.SetLabel(path.name);
  state.counters["row_us"] = 1e6 * t / static_cast<double>(state.iterations());
}
// Registered per build the processor runs: none where it runs no dot-product build.
const bool kDotRowSumsRegistered = [] {
  const auto& paths = zo::int8conv::dotPaths();
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{64, 64, 128}, std::vector<int64_t>{32, 64, 256}})
    for (size_t i = 1; i < paths.size(); ++i)
      if (paths[i].supported())
        benchmark::RegisterBenchmark("BM_Int8DotRowSums", BM_Int8DotRowSums)
            ->Args({shape[0], shape[1], shape[2], static_cast<int64_t>(i)})
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
