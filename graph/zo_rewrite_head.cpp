// The director head's cubic x2 Resize becomes an edge Pad, a depthwise 5x5
// convolution whose weights carry the cubic filter, and a DepthToSpace: the same
// upsampling to float round-off, on operators every provider runs fast.
#include <cstring>
#include <unordered_map>

#include "graph/zo_rewrite_nodes.h"
#include "zo/zo_rewrites.hpp"

namespace zo {

using namespace onnxf;

namespace {

// A crafted group could otherwise ask for C x 100 weights of any size.
constexpr int64_t kMaxChannels = 1048576;
// The added depthwise weights: 4C x 1 x 5 x 5 float32, 400 bytes per channel.
constexpr uint64_t kAddedBytesPerChannel = 4 * 25 * sizeof(float);
// A genuine head's float weight [M, C/group, k, k] (M >= group) carries at least 4
// bytes per channel, so the added weights are at most 100 times what it holds.
constexpr uint64_t kMaxGrowth = kAddedBytesPerChannel / sizeof(float);
// And never more than 64 MiB (C <= 167772), far above any director head, whose
// channels number in the hundreds.
constexpr uint64_t kMaxAddedBytes = uint64_t{64} << 20;
constexpr int kUpstreamProducers = 4;
// 2 pixels before and after on both spatial axes (N, C, H, W begins, then ends).
constexpr int64_t kPads[8] = {0, 0, 2, 2, 0, 0, 2, 2};
constexpr int64_t kOne[2] = {1, 1};
constexpr int64_t kK[2] = {5, 5};
constexpr int64_t kZero[4] = {0, 0, 0, 0};

bool isResizeCandidate(const GsNodeInfo& n, const HcConstTable& consts) {
  if (n.op != "Resize") return false;
  const GsSlice node = hcPayload(n.raw);
  std::string domain = gsFirstStr(node, kNodeDomain);
  // gsFirstStr gives "" both for an absent and an empty domain; any text excludes.
  if (!domain.empty()) return false;
  const HcAttrs a = hcReadAttrs(node);
  if (a.mode != "cubic" || a.coordMode != "half_pixel" || a.excludeOutside || a.antialias || a.hasAxes)
    return false;
  if (!a.keepAspect.empty() && a.keepAspect != "stretch") return false;
  if (n.ins.size() != 3 || n.outs.size() != 1 || !n.ins[1].empty()) return false;
  auto it = consts.find(n.ins[2]);
  if (it == consts.end()) return false;
  std::vector<float> scales;
  if (!hcTensorFloats(it->second, scales)) return false;
  return scales.size() == 4 && scales[0] == 1.0f && scales[1] == 1.0f && scales[2] == 2.0f && scales[3] == 2.0f;
}

// Product of the dims, or -1 when one is negative or the product overflows.
int64_t dimsProduct(const std::vector<int64_t>& dims) {
  int64_t p = 1;
  for (int64_t d : dims) {
    if (d < 0 || (d && p > INT64_MAX / d)) return -1;
    p *= d;
  }
  return p;
}

// C from the Conv that reads the Resize's output, or 0 when the head does not qualify.
int64_t headChannels(const GsNodeInfo& conv, const HcConstTable& consts) {
  if (conv.op != "Conv" || conv.ins.size() < 2) return 0;
  auto w = consts.find(conv.ins[1]);
  if (w == consts.end()) return 0;
  std::vector<int64_t> dims;
  hcTensorDims(w->second, dims);
  if (dims.size() != 4) return 0;
  const int64_t group = hcAttrInt(hcPayload(conv.raw), "group", 1);
  if (group < 1 || dims[1] < 1 || group > kMaxChannels / dims[1]) return 0;
  const int64_t c = group * dims[1];
  if (c > kMaxChannels) return 0;
  // The Conv's weight holds M x C/group x k x k values with M >= group, so a true
  // head never has more channels than its weight has elements; a crafted group is
  // bounded by the bytes the weight actually carries, not by what its dims declare.
  const int64_t declared = dimsProduct(dims);
  if (declared < c || static_cast<uint64_t>(declared) != hcTensorElements(w->second)) return 0;
  const uint64_t added = static_cast<uint64_t>(c) * kAddedBytesPerChannel;
  if (added > kMaxAddedBytes || added > kMaxGrowth * hcTensorBytes(w->second)) return 0;
  return c;
}

bool upstreamAgrees(const std::string& x, int64_t c, const std::vector<GsNodeInfo>& nodes,
                    const std::unordered_map<std::string, size_t>& producer, const HcConstTable& consts) {
  std::string name = x;
  std::vector<int64_t> dims;
  for (int step = 0; step < kUpstreamProducers; ++step) {
    auto p = producer.find(name);
    if (p == producer.end()) return true;
    const GsNodeInfo& n = nodes[p->second];
    if (n.ins.empty()) return true;
    for (const auto& in : n.ins) {
      auto t = consts.find(in);
      if (t == consts.end()) continue;
      hcTensorDims(t->second, dims);
      if (dims.size() == 3 && dims[1] == 1 && dims[2] == 1) return dims[0] == c;
    }
    name = n.ins[0];
  }
  return true;
}

std::vector<float> cubicWeights(int64_t c, double a) {
  // Phase 0 (even outputs) samples at t = 0.75 with taps at offsets 0..3; phase 1
  // (odd) at t = 0.25 with taps at offsets 1..4.
  double rows[2][5] = {};
  const double t[2] = {0.75, 0.25};
  for (int p = 0; p < 2; ++p) {
    double taps[4];
    hcTaps(t[p], a, taps);
    for (int k = 0; k < 4; ++k) rows[p][k + p] = taps[k];
  }
  std::vector<float> w(static_cast<size_t>(c) * 100);
  for (int64_t ch = 0; ch < c; ++ch)
    for (int py = 0; py < 2; ++py)
      for (int px = 0; px < 2; ++px)
        for (int ky = 0; ky < 5; ++ky)
          for (int kx = 0; kx < 5; ++kx)
            w[static_cast<size_t>(ch) * 100 + (py * 2 + px) * 25 + ky * 5 + kx] =
                static_cast<float>(rows[py][ky] * rows[px][kx]);
  return w;
}

void emitReplacement(std::vector<uint8_t>& graph, const std::string& base, const std::string& prefix,
                     const std::string& x, const std::string& y, int64_t c) {
  std::vector<uint8_t> attrs;
  hcAttrS(attrs, "edge");
  hcNode(graph, "Pad", {x, prefix + "_pads"}, prefix + "_padout", base + "/pad", attrs);
  attrs.clear();
  hcAttrIs(attrs, "dilations", kOne, 2);
  hcAttrI(attrs, "group", c);
  hcAttrIs(attrs, "kernel_shape", kK, 2);
  hcAttrIs(attrs, "pads", kZero, 4);
  hcAttrIs(attrs, "strides", kOne, 2);
  hcNode(graph, "Conv", {prefix + "_padout", prefix + "_dw_w"}, prefix + "_convout", base + "/dwconv", attrs);
  attrs.clear();
  hcAttrI(attrs, "blocksize", 2);
  hcAttrS(attrs, "CRD");
  hcNode(graph, "DepthToSpace", {prefix + "_convout"}, y, base + "/d2s", attrs);
}

}  // namespace

size_t rewriteHeadCubicResize(std::vector<uint8_t>& model, std::string* reason) {
  if (reason) reason->clear();
  if (!rewritableOrSay(model, reason)) return 0;
  const GsSlice graph = gsGraphOf(model);
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initializers, inputs;
  gsReadGraph(graph, nodes, initializers, inputs);
  const HcConstTable consts = hcConstTable(graph);

  size_t index = 0, candidates = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (isResizeCandidate(nodes[i], consts)) {
      index = i;
      ++candidates;
    }
  }
  if (candidates != 1) return 0;
  const GsNodeInfo& resize = nodes[index];
  const GsSlice resizeNode = hcPayload(resize.raw);
  const double a = hcReadAttrs(resizeNode).cubicA;
  const std::string& x = resize.ins[0];
  const std::string& y = resize.outs[0];

  std::unordered_map<std::string, std::vector<size_t>> readers;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& in : nodes[i].ins)
      if (!in.empty()) readers[in].push_back(i);
  const auto producer = producersOf(nodes);
  auto yr = readers.find(y);
  if (yr == readers.end() || yr->second.size() != 1) return 0;
  const int64_t c = headChannels(nodes[yr->second[0]], consts);
  if (c < 1) return 0;
  if (!upstreamAgrees(x, c, nodes, producer, consts)) return 0;

  std::string base = gsFirstStr(resizeNode, kNodeName);
  if (base.empty()) base = "/Resize";
  const std::string prefix = "rz" + std::to_string(index);
  const std::string added[4] = {prefix + "_pads", prefix + "_dw_w", prefix + "_padout", prefix + "_convout"};
  for (const auto& name : added) {
    if (initializers.count(name) || readers.count(name) || producer.count(name)) return 0;
  }
  // Names read or written as "" never collide with the prefix, so the two maps
  // above (which leave "" out) cover every input and output name.

  const std::vector<float> weights = cubicWeights(c, a);
  std::vector<uint8_t> out;
  out.reserve(model.size() + weights.size() * sizeof(float) + 1024);
  rewriteGraphFields(gsSliceOf(model), GraphFields::first, [&](GsSlice payload, GraphPieces& g) {
    GsReader gr(payload);
    GsField gf;
    size_t nodeIndex = 0;
    while (gr.next(gf)) {
      if (gf.is(kGraphNode, kWireBytes) && nodeIndex++ == index) {
        emitReplacement(g.owned(), base, prefix, x, y, c);
      } else {
        g.raw(gf.whole());
      }
    }
    std::vector<uint8_t>& tail = g.owned();
    uint8_t pads[sizeof kPads];
    for (size_t i = 0; i < 8; ++i)
      for (size_t b = 0; b < 8; ++b) pads[i * 8 + b] = static_cast<uint8_t>(static_cast<uint64_t>(kPads[i]) >> (8 * b));
    hcInit(tail, added[0], 7, {8}, pads, sizeof pads);
    std::vector<uint8_t> wbytes(weights.size() * sizeof(float));
    for (size_t i = 0; i < weights.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &weights[i], 4);
      for (int b = 0; b < 4; ++b) wbytes[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    hcInit(tail, added[1], 1, {4 * c, 1, 5, 5}, wbytes.data(), wbytes.size());
  }, out);
  model.swap(out);
  return 1;
}

}  // namespace zo
