// Binds the bundle's lip contour into the director's compose: the compose alpha a
// of Add(Mul(Sub(1, a), Clip(..)), Mul(a, x)) becomes Min(a, lip_delivery), read
// from a new [B, 1, S, S] graph input. The bound graph is checked before it is
// handed back; any doubt leaves the model as it was.
#include <unordered_map>

#include "graph/zo_rewrite_nodes.h"
#include "zo/zo_rewrites.hpp"

namespace zo {

using namespace onnxf;

namespace {

constexpr const char* kLipInputName = "lip_delivery";
constexpr const char* kLipMinName = "zizidav_lipdel_min";
constexpr const char* kLipShrunkName = "zizidav_lipdel_alpha";
constexpr size_t kNone = SIZE_MAX;
constexpr int kTailMoves = 4;
// Nodes above the tail whose inputs are still followed.
constexpr size_t kExpandedNodes = 63;

// The two nodes that read the compose alpha, as indices into LipGraph::nodes: sub is Sub(1, a) and
// otherMul is Mul(a, x). Both have to be rewired, or the two blend weights would no longer sum to
// one.
struct ComposeTail {
  size_t sub = kNone;
  size_t otherMul = kNone;
  std::string alpha;
};

// A parsed view of the graph for the matching. The initializer entries are slices of the model's
// bytes, not copies, so the model must stay unchanged while this object is in use.
class LipGraph {
 public:
  explicit LipGraph(GsSlice graph) {
    std::unordered_set<std::string> initializerNames;
    gsReadGraph(graph, nodes, initializerNames, inputs);
    GsReader r(graph);
    GsField f;
    while (r.next(f)) {
      if (f.is(kGraphInitializer, kWireBytes)) {
        initializers[gsFirstStr(f.payload(), kTensorName)] = f.payload();
      } else if (f.is(kGraphOutput, kWireBytes) && firstOutput.empty()) {
        firstOutput = gsFirstStr(f.payload(), kValueInfoName);
      }
    }
    producer = producersOf(nodes);
  }

  size_t producerOf(const std::string& name) const {
    auto p = producer.find(name);
    return p == producer.end() ? kNone : p->second;
  }

  // Steps back from the first graph output over Identity and Cast nodes. For Add, Cast, Identity,
  // output it starts at the Identity and returns the Add after two moves. After kTailMoves moves
  // it returns whatever it has reached, which may be kNone.
  size_t tail() const {
    size_t n = producerOf(firstOutput);
    for (int moves = 0; n != kNone && moves < kTailMoves; ++moves) {
      if (nodes[n].op != "Identity" && nodes[n].op != "Cast") return n;
      if (nodes[n].ins.empty()) return kNone;
      n = producerOf(nodes[n].ins[0]);
    }
    return n;
  }

  // Collects Add nodes upstream of the tail by depth-first search, in the order they are met. The
  // stack pops the last input pushed, so a node's later inputs are explored first.
  std::vector<size_t> addCandidates(size_t tail) const {
    std::vector<size_t> adds;
    std::vector<uint8_t> visited(nodes.size(), 0);
    std::vector<size_t> stack;
    if (tail != kNone) stack.push_back(tail);
    size_t count = 0;
    while (!stack.empty()) {
      const size_t n = stack.back();
      stack.pop_back();
      if (n == kNone || visited[n]) continue;
      visited[n] = 1;
      ++count;
      if (nodes[n].op == "Add") adds.push_back(n);
      // Past this limit a node is still checked for Add but pushes nothing, so the stack drains
      // and a big graph costs a bounded search.
      if (count <= kExpandedNodes)
        for (const auto& in : nodes[n].ins) stack.push_back(producerOf(in));
    }
    return adds;
  }

  bool isOne(const std::string& name) const {
    std::vector<float> values;
    auto init = initializers.find(name);
    if (init != initializers.end()) return hcTensorFloats(init->second, values) && values.size() == 1 && values[0] == 1.0f;
    const size_t p = producerOf(name);
    if (p == kNone || nodes[p].op != "Constant") return false;
    const GsSlice value = hcConstValue(hcPayload(nodes[p].raw));
    return !value.absent() && hcTensorFloats(value, values) && values.size() == 1 && values[0] == 1.0f;
  }

  // Add and Mul commute, so both Mul positions and both operand orders are tried. Sub does not, so
  // the one must be its first input. tail is written on a match and left alone otherwise.
  bool matchCompose(size_t add, ComposeTail& tail) const {
    const GsNodeInfo& a = nodes[add];
    if (a.ins.size() != 2) return false;
    const size_t mul[2] = {producerOf(a.ins[0]), producerOf(a.ins[1])};
    for (size_t m : mul)
      if (m == kNone || nodes[m].op != "Mul") return false;
    for (int which = 0; which < 2; ++which) {
      const GsNodeInfo& mn = nodes[mul[which]];
      if (mn.ins.size() != 2) continue;
      const size_t p[2] = {producerOf(mn.ins[0]), producerOf(mn.ins[1])};
      for (int order = 0; order < 2; ++order) {
        const size_t s = p[order], o = p[1 - order];
        if (s == kNone || nodes[s].op != "Sub" || nodes[s].ins.size() != 2) continue;
        if (!isOne(nodes[s].ins[0])) continue;
        if (o == kNone || nodes[o].op != "Clip") continue;
        const std::string& alpha = nodes[s].ins[1];
        const size_t other = mul[1 - which];
        // For a two-input Mul the count tells the cases apart: Mul(a, x) gives 1 and passes, while
        // Mul(x, y) gives 2 and Mul(a, a) gives 0, and both are refused.
        size_t differing = 0;
        for (const auto& in : nodes[other].ins) differing += in != alpha;
        if (differing != 1) continue;
        tail = ComposeTail{s, other, alpha};
        return true;
      }
    }
    return false;
  }

  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inputs;
  std::unordered_map<std::string, GsSlice> initializers;
  std::unordered_map<std::string, size_t> producer;
  std::string firstOutput;
};

// Reads S from the alpha producer's initializer inputs whose last two dims are equal, the last
// such input winning: [1, 1, 512, 512] gives 512. Failing that it takes the last dim of the rank-4
// input kHoistSource, and returns 0 when that gives nothing either.
int64_t canvasOf(const LipGraph& g, size_t alphaProducer, GsSlice graph) {
  int64_t s = 0;
  std::vector<int64_t> dims;
  for (const auto& in : g.nodes[alphaProducer].ins) {
    auto t = g.initializers.find(in);
    if (t == g.initializers.end()) continue;
    hcTensorDims(t->second, dims);
    if (dims.size() >= 2 && dims[dims.size() - 1] == dims[dims.size() - 2]) s = dims.back();
  }
  if (s >= 1) return s;
  int64_t first, last;
  size_t rank;
  ldInputDims(graph, kHoistSource, &first, &last, &rank);
  return rank == 4 && last >= 1 ? last : 0;
}

// Takes the first of these inputs whose leading dimension is positive. A result of 0 does not stop
// the bind: the caller passes it on as the new input's first dimension and reports it through
// batch.
int64_t batchOf(GsSlice graph) {
  for (const char* name : {"pooled64", "kp_driving"}) {
    int64_t first, last;
    size_t rank;
    ldInputDims(graph, name, &first, &last, &rank);
    if (rank != 0 && first > 0) return first;
  }
  return 0;
}

void reemitRewired(GsSlice node, const std::string& alpha, std::vector<uint8_t>& out) {
  std::vector<uint8_t> n;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.is(kNodeInput, kWireBytes) && gsView(f.payload()) == alpha) gsPutString(n, kNodeInput, kLipShrunkName);
    else gsPutRaw(n, f.whole());
  }
  gsPutBytes(out, kGraphNode, n.data(), n.size());
}

// Parses the rebuilt bytes afresh instead of relying on the indices used to build them, so it
// judges what would be handed back.
bool selfCheck(const std::vector<uint8_t>& model, const std::string& alpha, std::string& reason) {
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initializers, inputs;
  gsReadGraph(gsGraphOf(model), nodes, initializers, inputs);
  if (!inputs.count(kLipInputName)) {
    reason = "self-check: the input did not survive the rebuild";
    return false;
  }
  size_t consumers = 0;
  bool stillAlpha = false;
  size_t mins = 0;
  bool minOk = false;
  for (const auto& n : nodes) {
    bool reads = false, readsAlpha = false;
    for (const auto& in : n.ins) {
      reads = reads || in == kLipShrunkName;
      readsAlpha = readsAlpha || in == alpha;
    }
    // Counts nodes, not inputs, and has to reach 2, the Sub and the Mul. The Min carries this name
    // as its output, so it does not count.
    consumers += reads;
    stillAlpha = stillAlpha || (reads && readsAlpha);
    if (gsFirstStr(hcPayload(n.raw), kNodeName) == kLipMinName) {
      ++mins;
      minOk = n.ins.size() == 2 && n.ins[0] == alpha && n.ins[1] == kLipInputName;
    }
  }
  if (consumers != 2 || stillAlpha) {
    reason = "self-check: rewire did not take: " + std::to_string(consumers) + " consumers of " + kLipShrunkName +
             (stillAlpha ? ", one still reads the alpha" : "") +
             " — refusing a graph that would serve the ellipse with the input attached and ignored";
    return false;
  }
  if (mins != 1 || !minOk) {
    reason = "self-check: the Min node did not survive the rebuild";
    return false;
  }
  const auto producer = producersOf(nodes);
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& in : nodes[i].ins) {
      auto p = producer.find(in);
      if (p != producer.end() && p->second > i) {
        reason = "self-check: node " + std::to_string(i) + " reads '" + quoted(in) + "' produced at " +
                 std::to_string(p->second) + " — the rewritten graph is not topologically ordered";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// On false, model is unchanged, because the swap comes after the last check, and canvas and batch
// are 0. On true they hold S and B. Either pointer may be null.
bool rewriteBindLipContour(std::vector<uint8_t>& model, std::string& reason, int* canvas, int* batch) {
  reason.clear();
  if (canvas) *canvas = 0;
  if (batch) *batch = 0;
  if (!gsRewritable(model, reason)) return false;
  const GsSlice graph = gsGraphOf(model);
  const LipGraph g(graph);
  if (g.inputs.count(kLipInputName)) {
    reason = std::string("the graph already carries an input named ") + kLipInputName;
    return false;
  }
  ComposeTail tail;
  bool found = false;
  for (size_t add : g.addCandidates(g.tail())) {
    if (g.matchCompose(add, tail)) {
      found = true;
      break;
    }
  }
  if (!found) {
    reason = "the graph does not carry the unified compose tail";
    return false;
  }
  const size_t alphaProducer = g.producerOf(tail.alpha);
  if (alphaProducer == kNone) {
    reason = "the compose alpha '" + quoted(tail.alpha) + "' has no producer node";
    return false;
  }
  const int64_t s = canvasOf(g, alphaProducer, graph);
  if (s < 1) {
    reason = "cannot read the compose canvas off the graph";
    return false;
  }
  const int64_t b = batchOf(graph);

  std::vector<uint8_t> out;
  out.reserve(model.size() + 256);
  rewriteGraphFields(gsSliceOf(model), GraphFields::first, [&](GsSlice payload, GraphPieces& ng) {
    GsReader gr(payload);
    GsField gf;
    size_t index = 0;
    while (gr.next(gf)) {
      if (!gf.is(kGraphNode, kWireBytes)) {
        ng.raw(gf.whole());
        continue;
      }
      // Counts node fields alone, in file order, so that i matches the LipGraph::nodes indices
      // held in tail and alphaProducer.
      const size_t i = index++;
      if (i == tail.sub || i == tail.otherMul) reemitRewired(gf.payload(), tail.alpha, ng.owned());
      else ng.raw(gf.whole());
      // Readers of the alpha come after its producer in an ordered graph, so placing the Min here
      // puts it before both rewired nodes: with the producer at 10 and the Sub at 11, the Min
      // becomes 11 and the Sub 12.
      if (i == alphaProducer)
        hcNode(ng.owned(), "Min", {tail.alpha, kLipInputName}, kLipShrunkName, kLipMinName, {});
    }
    // Appended after the copied fields, so existing inputs keep their positions.
    const int64_t dims[4] = {b, 1, s, s};
    gsPutTensorValueInfo(ng.owned(), kGraphInput, kLipInputName, dims, 4);
  }, out);
  if (!selfCheck(out, tail.alpha, reason)) return false;
  model.swap(out);
  if (canvas) *canvas = static_cast<int>(s);
  if (batch) *batch = static_cast<int>(b);
  return true;
}

}  // namespace zo
