// The load-time rewrites on a 100 MB director model, each against one memcpy of the
// model's bytes timed in the same iteration (counter x_memcpy = rewrite / memcpy;
// one thread, timed by its processor time), and the head's cubic x2 Resize against
// its Pad + depthwise Conv + DepthToSpace replacement in onnxruntime on four threads
// (counter x_resize = replacement / Resize; the wall clock), the reason for that
// rewrite. The models are written with the library's own wire writers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "bench/bench_timing.h"
#include "graph/gs_wire.h"
#include "graph/zo_rewrite_nodes.h"
#include "zo/zo_graph.hpp"
#include "zo/zo_rewrites.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Wire field numbers follow ONNX's AttributeProto: 1 is the name, 4 the string value, 20 the type,
// where 3 means STRING. The finished attribute is appended to `attrs` already framed as a
// NodeProto field 5, so several calls on one buffer build up a node's attribute list. The caller
// has to clear the buffer before starting the next node.
void attrS(Bytes& attrs, const std::string& name, const std::string& value) {
  Bytes a;
  zo::gsPutString(a, 1, name);
  zo::gsPutString(a, 4, value);
  zo::gsPutVarintField(a, 20, 3);
  zo::gsPutBytes(attrs, 5, a.data(), a.size());
}

// The node name is "/" plus the output name, so distinct outputs give distinct node names.
void node(Bytes& g, const std::string& op, const std::vector<std::string>& ins, const std::string& out,
          const Bytes& attrs = {}) {
  zo::hcNode(g, op, ins, out, "/" + out, attrs);
}

// Data type 1 is FLOAT. The product of `dims` has to equal v.size(), since the byte count is taken
// from the vector alone.
void floats(Bytes& g, const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& v) {
  zo::hcInit(g, name, 1, dims, v.data(), v.size() * sizeof(float));
}

// Data type 7 is INT64; the tensor is one-dimensional with its length taken from `v`.
void ints(Bytes& g, const std::string& name, const std::vector<int64_t>& v) {
  zo::hcInit(g, name, 7, {static_cast<int64_t>(v.size())}, v.data(), v.size() * sizeof(int64_t));
}

// Frames a graph as a ModelProto: field 7 is the graph, 8 an operator set import, 14 a metadata
// entry with key and value. Operator set 17 matters to the graphs here: GridSample exists from 16
// on, and its mode is still spelled "bilinear", which version 20 renamed.
Bytes wrap(const Bytes& graph, const std::vector<std::pair<std::string, std::string>>& meta = {}) {
  Bytes m;
  zo::gsPutVarintField(m, 1, 8);  // ir_version
  zo::gsPutBytes(m, 7, graph.data(), graph.size());
  Bytes op;
  zo::gsPutString(op, 1, "");
  zo::gsPutVarintField(op, 2, 17);
  zo::gsPutBytes(m, 8, op.data(), op.size());
  for (const auto& [k, v] : meta) {
    Bytes e;
    zo::gsPutString(e, 1, k);
    zo::gsPutString(e, 2, v);
    zo::gsPutBytes(m, 14, e.data(), e.size());
  }
  return m;
}

// A director with every structure the rewrites look for (source cone, warp block,
// compose tail, head Resize, student blend) and 100 MB of weights.
Bytes director(size_t weightBytes) {
  // S is the image side and C the feature channels. `feat` enters at S / 2 = 32, so the x2 Resize
  // brings it to the 64 of the image. The benchmarks here rewrite this graph's bytes and do not
  // run it in a session.
  constexpr int64_t S = 64, C = 8;
  Bytes g;
  Bytes a;
  attrS(a, "mode", "edge");
  node(g, "Pad", {"P_rgb", "pad1"}, "padded", a);
  for (const char* k : {"dxx", "dyy", "dxxyy"}) node(g, "Conv", {"padded", std::string("k_") + k}, k);
  node(g, "Concat", {"P_rgb", "dxx", "dyy", "dxxyy"}, "planes");
  node(g, "Mul", {"kp", "one"}, "grid");
  a.clear();
  attrS(a, "mode", "bilinear");
  attrS(a, "padding_mode", "border");
  node(g, "GridSample", {"planes", "grid"}, "sampled", a);
  const char* planes[4] = {"sP", "sXX", "sYY", "sXY"};
  // Undoes the Concat above, in the same order: `planes` holds 4 x 3 = 12 channels, and the slices
  // give P, dxx, dyy and dxxyy after sampling. Changing the order of either list would mix up the
  // terms of the sum below.
  for (int i = 0; i < 4; ++i)
    node(g, "Slice", {"sampled", "st" + std::to_string(i), "en" + std::to_string(i), "ax1"}, planes[i]);
  // From here to `warped` the nodes compute sP - fa * sXX - fb * sYY + fa * fb * sXY, with fb =
  // -fa.
  node(g, "ReduceMean", {"grid"}, "fa");
  node(g, "Neg", {"fa"}, "fb");
  node(g, "Mul", {"fa", "sXX"}, "m1");
  node(g, "Sub", {"sP", "m1"}, "s1");
  node(g, "Mul", {"fb", "sYY"}, "m2");
  node(g, "Sub", {"s1", "m2"}, "s2");
  node(g, "Mul", {"fa", "fb"}, "ab");
  node(g, "Mul", {"ab", "sXY"}, "m3");
  node(g, "Add", {"s2", "m3"}, "warped");
  // Head: per-channel scale, cubic x2, Conv.
  node(g, "Mul", {"feat", "chan"}, "feat_s");
  a.clear();
  attrS(a, "mode", "cubic");
  attrS(a, "coordinate_transformation_mode", "half_pixel");
  node(g, "Resize", {"feat_s", "", "scales"}, "up", a);
  node(g, "Conv", {"up", "w_head"}, "head");
  // Calls hcNode directly because the node name "/s2/blend" differs from the "/blend" that node()
  // would derive from the output.
  zo::hcNode(g, "MatMul", {"blend_a", "blend_b"}, "blend", "/s2/blend", {});
  // Compose: Add(Mul(Sub(1, alpha), Clip(head)), Mul(alpha, warped)).
  node(g, "ReduceMean", {"feat"}, "r");
  node(g, "Sigmoid", {"r"}, "alpha");
  node(g, "Sub", {"one", "alpha"}, "inv");
  node(g, "Clip", {"head", "lo", "hi"}, "clipped");
  node(g, "Mul", {"inv", "clipped"}, "c0");
  node(g, "Mul", {"alpha", "warped"}, "c1");
  node(g, "Add", {"c0", "c1"}, "composed");

  // ONNX lists the begin pads of all axes, then the end pads: one pixel on both sides of height
  // and width. A 3x3 convolution without padding then returns the input size, 64 + 2 - 2 = 64, so
  // its result can be concatenated with P_rgb.
  ints(g, "pad1", {0, 0, 1, 1, 0, 0, 1, 1});
  for (const char* k : {"k_dxx", "k_dyy", "k_dxxyy"}) floats(g, k, {3, 1, 3, 3}, std::vector<float>(27, 0.5f));
  floats(g, "one", {1}, {1.0f});
  floats(g, "lo", {1}, {0.0f});
  floats(g, "hi", {1}, {1.0f});
  for (int i = 0; i < 4; ++i) {
    // Start and end channels of slice i: for i = 2 they are 6 and 9, which selects channels 6 to
    // 8, the dyy planes.
    ints(g, "st" + std::to_string(i), {3 * i});
    ints(g, "en" + std::to_string(i), {3 * i + 3});
  }
  ints(g, "ax1", {1});
  floats(g, "chan", {C, 1, 1}, std::vector<float>(C, 1.0f));
  floats(g, "scales", {4}, {1, 1, 2, 2});
  floats(g, "w_head", {3, C, 3, 3}, std::vector<float>(3 * C * 9, 0.1f));
  // The weights that make the model 100 MB, in 1 MB tensors as a real model holds them.
  const size_t perTensor = size_t{1} << 20;
  // One tensor is 1048576 / 4 = 262144 floats. The count rounds up, so 100 << 20 bytes give
  // exactly 100 tensors, w0 to w99. No node reads them; they add bytes to the model without
  // changing its structure.
  std::vector<float> block(perTensor / sizeof(float), 0.25f);
  for (size_t i = 0; i * perTensor < weightBytes; ++i)
    floats(g, "w" + std::to_string(i), {static_cast<int64_t>(block.size())}, block);

  const int64_t image[4] = {1, 3, S, S}, grid[4] = {1, S, S, 2}, feat[4] = {1, C, S / 2, S / 2};
  const int64_t ba[2] = {16, 32}, bb[2] = {32, 8}, out[4] = {1, 3, S, S};
  zo::gsPutTensorValueInfo(g, 11, "P_rgb", image, 4);
  zo::gsPutTensorValueInfo(g, 11, "kp", grid, 4);
  zo::gsPutTensorValueInfo(g, 11, "feat", feat, 4);
  zo::gsPutTensorValueInfo(g, 11, "blend_a", ba, 2);
  zo::gsPutTensorValueInfo(g, 11, "blend_b", bb, 2);
  zo::gsPutTensorValueInfo(g, 12, "composed", out, 4);
  zo::gsPutTensorValueInfo(g, 12, "blend", nullptr, 2);
  return wrap(g);
}

// A compose-v2 structure for `member`: every member node by placeholder, plus a
// lip_delivery input read by one new node.
Bytes structureFor(const Bytes& member) {
  std::vector<zo::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  zo::gsReadGraph(zo::gsGraphOf(member), nodes, inits, inputs);
  Bytes g;
  // A placeholder carries the member node's outputs and its index k in the order gsReadGraph
  // returned, but no inputs and not the original operator.
  for (size_t k = 0; k < nodes.size(); ++k) {
    Bytes n;
    for (const auto& o : nodes[k].outs) zo::gsPutString(n, 2, o);
    zo::gsPutString(n, 4, "MemberNode");
    Bytes attr;
    zo::hcAttrI(attr, "k", static_cast<int64_t>(k));
    n.insert(n.end(), attr.begin(), attr.end());
    zo::gsPutString(n, 7, "ai.zentrova.compose_v2");
    zo::gsPutBytes(g, 1, n.data(), n.size());
  }
  // Reads the member's output `composed`, which becomes an inner value here; `final` is the graph
  // output instead.
  zo::hcNode(g, "Mul", {"composed", "lip_delivery"}, "final", "/final", {});
  // These shapes repeat the ones in director(), where S = 64 and C = 8, and have to be edited
  // together with them.
  const int64_t image[4] = {1, 3, 64, 64}, grid[4] = {1, 64, 64, 2}, feat[4] = {1, 8, 32, 32}, lip[4] = {1, 1, 64, 64};
  const int64_t ba[2] = {16, 32}, bb[2] = {32, 8};
  zo::gsPutTensorValueInfo(g, 11, "P_rgb", image, 4);
  zo::gsPutTensorValueInfo(g, 11, "kp", grid, 4);
  zo::gsPutTensorValueInfo(g, 11, "feat", feat, 4);
  zo::gsPutTensorValueInfo(g, 11, "blend_a", ba, 2);
  zo::gsPutTensorValueInfo(g, 11, "blend_b", bb, 2);
  zo::gsPutTensorValueInfo(g, 11, "lip_delivery", lip, 4);
  zo::gsPutTensorValueInfo(g, 12, "final", image, 4);
  // The digest ties the structure to the exact bytes of `member`, so a structure has to be rebuilt
  // whenever the model's bytes change.
  return wrap(g, {{"compose_v2.source_sha256", zo::sha256Hex(member.data(), member.size())}});
}

// Built on the first call and then shared by the benchmarks, which is why it is handed out const
// and measure() works on copies.
const Bytes& bigModel() {
  static const Bytes model = director(size_t{100} << 20);
  return model;
}

// Times `rewrite` on a fresh copy of the model, and one memcpy of the model into
// fresh memory (as any rewrite must produce its bytes), in each iteration.
void measure(benchmark::State& state, const std::function<size_t(Bytes&)>& rewrite) {
  const Bytes& model = bigModel();
  const zo::bench::RowClock clock(1);
  double tRewrite = 0, tCopy = 0;
  size_t result = 0;
  for (auto _ : state) {
    // The rewrites take a mutable reference, so reusing `work` could hand an already rewritten
    // model to the next iteration.
    Bytes work = model;  // the input, untimed
    const double t = clock.time([&] { result = rewrite(work); });
    tCopy += clock.time([&] {
      // new uint8_t[n] leaves the memory uninitialised, where a vector would zero it first and add
      // a second pass of writes to the yardstick. Allocation and release are inside the timing.
      std::unique_ptr<uint8_t[]> copy(new uint8_t[model.size()]);
      std::memcpy(copy.get(), model.data(), model.size());
      benchmark::DoNotOptimize(copy.get());
    });
    tRewrite += t;
    state.SetIterationTime(t);
  }
  // `result` is what the last iteration returned; zero turns the row into an error, so the time of
  // a rewrite that found nothing is not reported as a result.
  if (result == 0) state.SkipWithError("the rewrite did not apply to the benchmark model");
  state.counters["x_memcpy"] = tRewrite / tCopy;
  // Decimal megabytes: the weights alone are 104857600 bytes, so this reads a little above 104.8.
  state.counters["MB"] = static_cast<double>(model.size()) / 1e6;
}

void BM_GridSampleToFast(benchmark::State& s) {
  measure(s, [](Bytes& m) { return zo::rewriteGridSampleToFast(m); });
}
void BM_StudentBlend(benchmark::State& s) {
  measure(s, [](Bytes& m) { return zo::normaliseStudentBlend(m); });
}
void BM_HeadCubicResize(benchmark::State& s) {
  measure(s, [](Bytes& m) { return zo::rewriteHeadCubicResize(m); });
}
void BM_SourceConePrep(benchmark::State& s) {
  // Search and build are timed together, since the builder needs the boundary name the search
  // finds. Anything but a result of 1 from the search counts as not applied.
  measure(s, [](Bytes& m) {
    std::string boundary, err;
    Bytes out;
    return zo::findSourceConeBoundary(m, boundary) == 1 ? zo::buildSourceConePrep(m, boundary, out, err) : 0;
  });
}
void BM_SourceConePerFrame(benchmark::State& s) {
  measure(s, [](Bytes& m) {
    std::string boundary, err;
    Bytes out;
    // The shape of the Concat output `planes` in director(): 4 x 3 = 12 channels at 64 x 64.
    const int64_t dims[4] = {1, 12, 64, 64};
    return zo::findSourceConeBoundary(m, boundary) == 1
               ? zo::buildSourceConePerFrame(m, boundary, dims, 4, out, err)
               : 0;
  });
}
void BM_WarpBlockToCustomOp(benchmark::State& s) {
  measure(s, [](Bytes& m) {
    std::string err;
    return zo::rewriteWarpBlockToCustomOp(m, err);
  });
}
void BM_BindLipContour(benchmark::State& s) {
  measure(s, [](Bytes& m) {
    std::string reason;
    return static_cast<size_t>(zo::rewriteBindLipContour(m, reason, nullptr, nullptr));
  });
}
void BM_SpliceComposeV2(benchmark::State& s) {
  // Built before measure() starts its clock, so reading the nodes and hashing the model stay out
  // of the timing. Being static, it is also kept when the benchmark library calls this function
  // again with another iteration count.
  static const Bytes structure = structureFor(bigModel());
  measure(s, [](Bytes& m) {
    std::string reason;
    return static_cast<size_t>(zo::spliceComposeV2(m, structure, reason, "", nullptr, nullptr, ""));
  });
}
// With manual time the library sees what measure() passes to SetIterationTime, the rewrite alone,
// and not the input copy or the memcpy.
BENCHMARK(BM_GridSampleToFast)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StudentBlend)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_HeadCubicResize)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SourceConePrep)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SourceConePerFrame)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WarpBlockToCustomOp)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BindLipContour)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SpliceComposeV2)->Unit(benchmark::kMillisecond)->UseManualTime();

// --- the head upsampling in onnxruntime --------------------------------------------

Bytes headModel(int64_t c, int64_t h, int64_t w) {
  // A graph that is really run: for c = 32 and h = w = 128, x is 1x32x128x128, `up` is
  // 1x32x256x256 and `out` is 1x3x256x256. The pads of 1 let the 3x3 convolution keep the size.
  Bytes g;
  Bytes a;
  attrS(a, "mode", "cubic");
  attrS(a, "coordinate_transformation_mode", "half_pixel");
  zo::hcNode(g, "Resize", {"x", "", "scales"}, "up", "/head/Resize", a);
  a.clear();
  const int64_t pads[4] = {1, 1, 1, 1};
  zo::hcAttrIs(a, "pads", pads, 4);
  zo::hcNode(g, "Conv", {"up", "w"}, "out", "/head/conv", a);
  floats(g, "scales", {4}, {1, 1, 2, 2});
  floats(g, "w", {3, c, 3, 3}, std::vector<float>(static_cast<size_t>(3 * c * 9), 0.01f));
  const int64_t xs[4] = {1, c, h, w};
  zo::gsPutTensorValueInfo(g, 11, "x", xs, 4);
  zo::gsPutTensorValueInfo(g, 12, "out", nullptr, 4);
  return wrap(g);
}

void BM_HeadResizeInOrt(benchmark::State& state) {
  const int64_t c = state.range(0), h = state.range(1), w = h;
  Bytes original = headModel(c, h, w), rewritten = original;
  // Exactly one rewrite has to apply; with none, both sessions would run the same graph and the
  // ratio would say nothing.
  if (zo::rewriteHeadCubicResize(rewritten) != 1) {
    state.SkipWithError("the head rewrite did not apply");
    return;
  }
  zo::ort::api();
  constexpr int kThreads = 4;
  Ort::SessionOptions o;
  // Both sessions share these options, so the graph is what differs between the two sides.
  o.SetIntraOpNumThreads(kThreads);
  o.SetInterOpNumThreads(1);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session resize(zo::ort::env(), original.data(), original.size(), o);
  Ort::Session replaced(zo::ort::env(), rewritten.data(), rewritten.size(), o);
  std::vector<float> x(static_cast<size_t>(c * h * w));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  for (float& v : x) v = d(rng);
  const int64_t shape[4] = {1, c, h, w};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor refers to the memory of `x` without copying it, so `x` has to outlive the runs and
  // must not be resized.
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape, 4);
  const char* inName = "x";
  const char* outName = "out";
  const zo::bench::RowClock clock(kThreads);
  auto once = [&](Ort::Session& s) {
    return clock.time([&] {
      auto out = s.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
      benchmark::DoNotOptimize(out[0].GetTensorData<float>());
    });
  };
  // One untimed run per session keeps first-run costs, such as growing the memory arena, out of
  // the sums.
  once(resize);
  once(replaced);
  double tResize = 0, tReplaced = 0;
  for (auto _ : state) {
    tResize += once(resize);
    tReplaced += once(replaced);
  }
  // Ratio of the summed times; below 1 the replacement is the faster side.
  state.counters["x_resize"] = tReplaced / tResize;
  state.counters["resize_ms"] = 1e3 * tResize / static_cast<double>(state.iterations());
  state.counters["replaced_ms"] = 1e3 * tReplaced / static_cast<double>(state.iterations());
}
// Args are the channels and the side of the square input. The time the library reports spans both
// sessions' runs, so the separate times are in resize_ms and replaced_ms.
BENCHMARK(BM_HeadResizeInOrt)->Args({3, 256})->Args({32, 128})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
