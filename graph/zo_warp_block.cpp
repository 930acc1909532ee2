// The warp block of the director: the source cone, one grid sampler on its tip, the
// Slices of the sampled planes and the fixed recombination
//   out = (a*b)*Dxxyy + ((P - a*Dxx) - b*Dyy)
// become one WarpDirector node reading "P_rgb" and the grid.
//
// The match is bounded to that recombination: only the six Mul/Sub/Add nodes of
// that form join the block, so arithmetic further downstream of the warped image
// (which also reads it through Mul and Add) never moves into the node. Each Slice
// must take the channels of the plane its place in the formula reads, and the
// Dxxyy term's factor must be the product of the other two, or the node would
// compute another image than the graph.
#include <algorithm>
#include <unordered_map>

#include "graph/zo_rewrite_nodes.h"
#include "graph/zo_source_cone.h"
#include "zo/zo_rewrites.hpp"

namespace zo {

using namespace onnxf;

namespace {

struct WdNode {
  GsSlice payload;
  GsSlice raw;
  std::string op;
  std::vector<std::string> ins;
  std::vector<std::string> outs;
};

void wdReadNodes(GsSlice graph, std::vector<WdNode>& nodes) {
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kGraphNode, kWireBytes)) continue;
    WdNode n;
    n.payload = f.payload();
    n.raw = f.whole();
    n.op = gsFirstStr(n.payload, kNodeOpType);
    gsAllStr(n.payload, kNodeInput, n.ins);
    gsAllStr(n.payload, kNodeOutput, n.outs);
    nodes.push_back(std::move(n));
  }
}

constexpr size_t kNone = SIZE_MAX;

// The planes of the sampler's output in the cone's Concat order, 3 channels each:
// P [0, 3), Dxx [3, 6), Dyy [6, 9), Dxxyy [9, 12).
enum Plane : int { kP, kDxx, kDyy, kDxxyy, kNoPlane };
constexpr const char* kPlaneNames[] = {"P", "Dxx", "Dyy", "Dxxyy"};
constexpr int64_t kPlaneChannels = 3;
constexpr int64_t kChannelAxis = 1, kChannelAxisFromEnd = -3;  // of the 4-D sampled image

std::string channelsOf(int plane) {
  return "channels [" + std::to_string(plane * kPlaneChannels) + ", " + std::to_string((plane + 1) * kPlaneChannels) +
         ")";
}

// Which plane a Slice of the sampled image takes, read off its constant starts,
// ends, axes and steps; kNoPlane for anything else (a bound fed at run time, another
// axis, a step other than 1, a range that is not one plane).
class PlaneOfSlice {
 public:
  PlaneOfSlice(const HcConstTable& consts, const std::unordered_set<std::string>& graphInputs)
      : consts_(consts), graphInputs_(graphInputs) {}

  int operator()(const WdNode& slice) const {
    const auto& in = slice.ins;
    if (in.size() < 4 || in.size() > 5) return kNoPlane;
    int64_t start, end, axis, step = 1;
    if (!single(in[1], start) || !single(in[2], end) || !single(in[3], axis)) return kNoPlane;
    if (in.size() == 5 && !in[4].empty() && !single(in[4], step)) return kNoPlane;
    if ((axis != kChannelAxis && axis != kChannelAxisFromEnd) || step != 1) return kNoPlane;
    for (int p = kP; p <= kDxxyy; ++p)
      if (start == p * kPlaneChannels && end == (p + 1) * kPlaneChannels) return p;
    return kNoPlane;
  }

 private:
  // One constant integer that no graph input can override.
  bool single(const std::string& name, int64_t& value) const {
    auto t = consts_.find(name);
    if (t == consts_.end() || graphInputs_.count(name)) return false;
    std::vector<int64_t> values;
    if (!hcTensorInts(t->second, values) || values.size() != 1) return false;
    value = values[0];
    return true;
  }
  const HcConstTable& consts_;
  const std::unordered_set<std::string>& graphInputs_;
};

struct Match {
  WarpBlock block;
  size_t sampler = kNone;
  std::vector<uint8_t> inBlock;  // per node
};

// The recombination, read off upward from its final Add.
class Recombination {
 public:
  Recombination(const std::vector<WdNode>& nodes, const std::unordered_map<std::string, size_t>& producer,
                const std::unordered_map<std::string, size_t>& sliceOf, const std::string& sampled,
                const PlaneOfSlice& planeOf)
      : nodes_(nodes), producer_(producer), sliceOf_(sliceOf), sampled_(sampled), planeOf_(planeOf) {}

  // On success `members` holds the six recombination nodes, the Add last.
  bool matchAdd(size_t add, std::vector<size_t>& members) {
    const WdNode& n = nodes_[add];
    if (n.op != "Add" || n.ins.size() != 2) return false;
    for (int order = 0; order < 2; ++order) {
      members.clear();
      slices_.clear();
      roles_.clear();
      factors_.clear();
      const std::string& u = n.ins[order];
      const std::string& v = n.ins[1 - order];
      size_t m3, s2, s1, m2, m1;
      if (!scaledSlice(u, kDxxyy, m3) || !binary(v, "Sub", s2)) continue;
      const WdNode& sub2 = nodes_[s2];
      if (!binary(sub2.ins[0], "Sub", s1) || !scaledSlice(sub2.ins[1], kDyy, m2)) continue;
      const WdNode& sub1 = nodes_[s1];
      if (!isSlice(sub1.ins[0], kP) || !scaledSlice(sub1.ins[1], kDxx, m1)) continue;
      if (slices_.size() != 4) continue;  // the four planes come from four Slices
      members = {m1, s1, m2, s2, m3, add};
      if (factorFromInside(members)) continue;
      if (!planesInPlace() || !productFactor()) continue;
      return true;
    }
    return false;
  }

  // Why the last recombination of the right form computes another image; empty
  // when none was met.
  const std::string& misfit() const { return misfit_; }

 private:
  size_t producerOp(const std::string& name, const char* op) const {
    auto p = producer_.find(name);
    if (p == producer_.end() || nodes_[p->second].op != op) return kNone;
    return p->second;
  }
  bool binary(const std::string& name, const char* op, size_t& index) const {
    index = producerOp(name, op);
    return index != kNone && nodes_[index].ins.size() == 2;
  }
  bool isSlice(const std::string& name, Plane role) {
    auto s = sliceOf_.find(name);
    if (s == sliceOf_.end()) return false;
    slices_.insert(s->second);
    roles_.emplace_back(role, s->second);
    return true;
  }
  // Every Slice takes the plane its place in the formula reads.
  bool planesInPlace() {
    for (const auto& [role, slice] : roles_) {
      const int got = planeOf_(nodes_[slice]);
      if (got == role) continue;
      const std::string& out = nodes_[slice].outs.empty() ? std::string() : nodes_[slice].outs[0];
      misfit_ = "the Slice writing '" + quoted(out) + "' takes " +
                (got == kNoPlane ? std::string("no one plane of the GridSample's output")
                                 : channelsOf(got) + " (" + kPlaneNames[got] + ")") +
                " where the formula reads " + kPlaneNames[role] + " from " + channelsOf(role);
      return false;
    }
    return true;
  }
  // The Dxxyy term's factor is Mul(a, b) of the Dxx and Dyy terms' factors.
  bool productFactor() {
    const std::string &ab = factors_[0], &b = factors_[1], &a = factors_[2];
    const size_t p = producerOp(ab, "Mul");
    if (p != kNone && nodes_[p].ins.size() == 2) {
      const auto& in = nodes_[p].ins;
      if ((in[0] == a && in[1] == b) || (in[0] == b && in[1] == a)) return true;
    }
    misfit_ = "the Dxxyy term's factor '" + quoted(ab) + "' is not the product of the Dxx and Dyy terms' factors '" +
              quoted(a) + "' and '" + quoted(b) + "'";
    return false;
  }
  // A factor from outside the block: not the sampled image, nor one of its Slices.
  bool outsideFactor(const std::string& name) const {
    return !name.empty() && name != sampled_ && !sliceOf_.count(name);
  }
  // Mul(factor, slice) with the operands in either order.
  bool scaledSlice(const std::string& name, Plane role, size_t& index) {
    if (!binary(name, "Mul", index)) return false;
    const WdNode& m = nodes_[index];
    for (int order = 0; order < 2; ++order) {
      if (outsideFactor(m.ins[1 - order]) && sliceOf_.count(m.ins[order])) {
        factors_.push_back(m.ins[1 - order]);
        return isSlice(m.ins[order], role);
      }
    }
    return false;
  }
  // A factor computed by the recombination itself is not the fixed form.
  bool factorFromInside(const std::vector<size_t>& members) const {
    for (const auto& f : factors_) {
      auto p = producer_.find(f);
      if (p != producer_.end() && std::find(members.begin(), members.end(), p->second) != members.end()) return true;
    }
    return false;
  }

  const std::vector<WdNode>& nodes_;
  const std::unordered_map<std::string, size_t>& producer_;
  const std::unordered_map<std::string, size_t>& sliceOf_;
  const std::string& sampled_;
  const PlaneOfSlice& planeOf_;
  std::unordered_set<size_t> slices_;
  std::vector<std::pair<Plane, size_t>> roles_;  // each Slice and the plane its place reads
  std::vector<std::string> factors_;             // of the Dxxyy, Dyy and Dxx terms, in that order
  std::string misfit_;
};

// Names of the graph's inputs (kGraphInput) or outputs (kGraphOutput).
std::vector<std::string> graphValues(GsSlice graph, uint32_t field) {
  std::vector<std::string> names;
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.is(field, kWireBytes)) names.push_back(gsFirstStr(f.payload(), kValueInfoName));
  return names;
}

size_t matchWarpBlock(const std::vector<uint8_t>& model, const std::vector<WdNode>& nodes, Match& m,
                      std::string& err) {
  const GsSlice graph = gsGraphOf(model);
  std::string boundary;
  if (findSourceConeBoundary(model, boundary) != 1 || boundary.empty()) {
    err = std::string("not one Concat consuming ") + kHoistSource;
    return 0;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const WdNode& n = nodes[i];
    if ((n.op != "GridSample" && n.op != "GridSampleFast") || n.ins.size() < 2 || n.ins[0] != boundary) continue;
    if (m.sampler != kNone) {
      err = "two GridSamples on the cone's tip";
      return 0;
    }
    m.sampler = i;
  }
  if (m.sampler == kNone) {
    err = "no GridSample consuming '" + quoted(boundary) + "'";
    return 0;
  }
  const WdNode& sampler = nodes[m.sampler];
  if (sampler.op == "GridSample" && !gsIsRewritableGridSample(sampler.payload)) {
    err = "the fused GridSample is not bilinear/border/align_corners=0";
    return 0;
  }
  if (sampler.outs.empty() || sampler.outs[0].empty()) {
    err = "the fused GridSample has no output";
    return 0;
  }
  const std::string& sampled = sampler.outs[0];
  // The rewrite removes the boundary's producer: a second reader would be left
  // reading a value nobody produces.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i == m.sampler) continue;
    for (const auto& in : nodes[i].ins) {
      if (in == boundary) {
        err = "the boundary '" + quoted(boundary) + "' is also read by " + quoted(nodes[i].op) +
              ", which would lose its input with the cone";
        return 0;
      }
    }
  }

  m.inBlock.assign(nodes.size(), 0);
  m.inBlock[m.sampler] = 1;
  std::unordered_map<std::string, size_t> sliceOf;  // Slice output -> node
  for (size_t i = 0; i < nodes.size(); ++i) {
    const WdNode& n = nodes[i];
    if (n.op != "Slice") continue;
    bool reads = false;
    for (const auto& in : n.ins) reads = reads || in == sampled;
    if (!reads) continue;
    m.inBlock[i] = 1;
    for (const auto& out : n.outs)
      if (!out.empty()) sliceOf[out] = i;
  }
  const auto producer = producersOf(nodes);
  const std::vector<std::string> inputList = graphValues(graph, kGraphInput);
  const std::unordered_set<std::string> graphInputs(inputList.begin(), inputList.end());
  const HcConstTable consts = hcConstTable(graph);
  const PlaneOfSlice planeOf(consts, graphInputs);
  Recombination recombination(nodes, producer, sliceOf, sampled, planeOf);
  std::vector<size_t> members, found;
  size_t matches = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (recombination.matchAdd(i, members)) {
      ++matches;
      found = members;
    }
  }
  if (matches == 0 && !recombination.misfit().empty()) {
    err = recombination.misfit();
    return 0;
  }
  if (matches != 1) {
    err = matches == 0 ? "the sampled planes are not recombined as (a*b)*Dxxyy + ((P - a*Dxx) - b*Dyy) "
                         "over four Slices of the GridSample"
                       : "the sampled planes are recombined " + std::to_string(matches) + " times, not once";
    return 0;
  }
  for (size_t i : found) m.inBlock[i] = 1;

  std::unordered_set<std::string> fan;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (m.inBlock[i])
      for (const auto& out : nodes[i].outs) fan.insert(out);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (m.inBlock[i]) continue;
    for (const auto& in : nodes[i].ins) {
      if (in == sampled) {
        err = "the GridSample's output '" + quoted(sampled) + "' is also read by " + quoted(nodes[i].op) +
              " outside the warp block";
        return 0;
      }
    }
  }
  std::unordered_set<std::string> exits;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (m.inBlock[i]) continue;
    for (const auto& in : nodes[i].ins)
      if (in != sampled && fan.count(in)) exits.insert(in);
  }
  for (const auto& out : graphValues(graph, kGraphOutput))
    if (fan.count(out)) exits.insert(out);
  if (exits.size() != 1) {
    err = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return 0;
  }
  m.block.boundary = boundary;
  m.block.grid = sampler.ins[1];
  m.block.exit = *exits.begin();
  if (!producer.count(m.block.grid)) {
    err = "the grid has no producer";
    return 0;
  }
  size_t count = 0;
  for (uint8_t b : m.inBlock) count += b;
  m.block.count = count;
  return count;
}

}  // namespace

size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& err) {
  err.clear();
  if (!block) {
    err = "no out param";
    return 0;
  }
  *block = WarpBlock{};
  const GsSlice graph = gsGraphOf(model);
  if (graph.absent()) {
    err = "no graph";
    return 0;
  }
  std::vector<WdNode> nodes;
  wdReadNodes(graph, nodes);
  Match m;
  const size_t count = matchWarpBlock(model, nodes, m, err);
  if (count) *block = m.block;
  return count;
}

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& err) {
  err.clear();
  if (!gsRewritable(model, err)) return 0;
  const GsSlice graph = gsGraphOf(model);
  std::vector<WdNode> wd;
  wdReadNodes(graph, wd);
  Match m;
  if (!matchWarpBlock(model, wd, m, err)) return 0;
  if (!customDomainEnabled()) {
    err = customDomainOffReason("WarpDirector");
    return 0;
  }

  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initializers, inputs;
  gsReadGraph(graph, nodes, initializers, inputs);
  std::vector<uint8_t> removed;
  if (!gsSourceCone(nodes, initializers, inputs, m.block.boundary, removed, err)) return 0;
  if (nodes.size() != wd.size() || nodes[m.sampler].raw.data != wd[m.sampler].raw.data ||
      nodes[m.sampler].ins.empty() || nodes[m.sampler].ins[0] != m.block.boundary) {
    err = "the GridSample moved between passes";
    return 0;
  }
  for (size_t i = 0; i < nodes.size(); ++i) removed[i] |= m.inBlock[i];

  // Sweep what only fed the removed nodes (and what was dead already).
  const std::vector<std::string> outputs = graphValues(graph, kGraphOutput);
  for (bool again = true; again;) {
    again = false;
    std::unordered_set<std::string> live(outputs.begin(), outputs.end());
    live.insert(m.block.grid);
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!removed[i])
        for (const auto& in : nodes[i].ins) live.insert(in);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (removed[i]) continue;
      bool used = false;
      for (const auto& out : nodes[i].outs) used = used || live.count(out);
      if (!used) {
        removed[i] = 1;
        again = true;
      }
    }
  }
  size_t count = 0;
  for (uint8_t r : removed) count += r;

  std::vector<uint8_t> node;
  gsPutString(node, kNodeInput, kHoistSource);
  gsPutString(node, kNodeInput, m.block.grid);
  gsPutString(node, kNodeOutput, m.block.exit);
  gsPutString(node, kNodeName, "zo_warp_director");
  gsPutString(node, kNodeOpType, "WarpDirector");
  gsPutString(node, kNodeDomain, kZentrovaDomain);

  std::vector<uint8_t> out;
  out.reserve(model.size() + 256);
  rewriteGraphFields(gsSliceOf(model), GraphFields::first, [&](GsSlice payload, GraphPieces& g) {
    GsReader gr(payload);
    GsField gf;
    size_t index = 0;
    while (gr.next(gf)) {
      if (gf.is(kGraphNode, kWireBytes)) {
        const size_t i = index++;
        if (i == m.sampler) gsPutBytes(g.owned(), kGraphNode, node.data(), node.size());
        if (!removed[i]) g.raw(gf.whole());
      } else if (gf.is(kGraphValueInfo, kWireBytes) &&
                 gsFirstStr(gf.payload(), kValueInfoName) == m.block.boundary) {
        continue;
      } else {
        g.raw(gf.whole());
      }
    }
  }, out);
  if (!modelImportsDomain(gsSliceOf(model), kZentrovaDomain)) putOpsetImport(out, kZentrovaDomain);
  model.swap(out);
  return count;
}

}  // namespace zo
