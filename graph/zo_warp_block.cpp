// The warp block of the director: the source cone, one grid sampler on its tip, the
// Slices of the sampled planes and the fixed recombination
//   out = (a*b)*Dxxyy + ((P - a*Dxx) - b*Dyy)
// become one WarpDirector node reading "P_rgb" and the grid.
//
// The match is bounded to that recombination: only the six Mul/Sub/Add nodes of
// that form join the block, so arithmetic further downstream of the warped image
// (which also reads it through Mul and Add) never moves into the node.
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

struct Match {
  WarpBlock block;
  size_t sampler = kNone;
  std::vector<uint8_t> inBlock;  // per node
};

// The recombination, read off upward from its final Add.
class Recombination {
 public:
  Recombination(const std::vector<WdNode>& nodes, const std::unordered_map<std::string, size_t>& producer,
                const std::unordered_map<std::string, size_t>& sliceOf, const std::string& sampled)
      : nodes_(nodes), producer_(producer), sliceOf_(sliceOf), sampled_(sampled) {}

  // On success `members` holds the six recombination nodes, the Add last.
  bool matchAdd(size_t add, std::vector<size_t>& members) {
    const WdNode& n = nodes_[add];
    if (n.op != "Add" || n.ins.size() != 2) return false;
    for (int order = 0; order < 2; ++order) {
      members.clear();
      slices_.clear();
      factors_.clear();
      const std::string& u = n.ins[order];
      const std::string& v = n.ins[1 - order];
      size_t m3, s2, s1, m2, m1;
      if (!scaledSlice(u, m3) || !binary(v, "Sub", s2)) continue;
      const WdNode& sub2 = nodes_[s2];
      if (!binary(sub2.ins[0], "Sub", s1) || !scaledSlice(sub2.ins[1], m2)) continue;
      const WdNode& sub1 = nodes_[s1];
      if (!isSlice(sub1.ins[0]) || !scaledSlice(sub1.ins[1], m1)) continue;
      if (slices_.size() != 4) continue;  // the four planes come from four Slices
      members = {m1, s1, m2, s2, m3, add};
      if (factorFromInside(members)) continue;
      return true;
    }
    return false;
  }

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
  bool isSlice(const std::string& name) {
    auto s = sliceOf_.find(name);
    if (s == sliceOf_.end()) return false;
    slices_.insert(s->second);
    return true;
  }
  // A factor from outside the block: not the sampled image, nor one of its Slices.
  bool outsideFactor(const std::string& name) const {
    return !name.empty() && name != sampled_ && !sliceOf_.count(name);
  }
  // Mul(factor, slice) with the operands in either order.
  bool scaledSlice(const std::string& name, size_t& index) {
    if (!binary(name, "Mul", index)) return false;
    const WdNode& m = nodes_[index];
    for (int order = 0; order < 2; ++order) {
      if (outsideFactor(m.ins[1 - order]) && sliceOf_.count(m.ins[order])) {
        factors_.push_back(m.ins[1 - order]);
        return isSlice(m.ins[order]);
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
  std::unordered_set<size_t> slices_;
  std::vector<std::string> factors_;
};

std::vector<std::string> graphOutputs(GsSlice graph) {
  std::vector<std::string> outs;
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.is(kGraphOutput, kWireBytes)) outs.push_back(gsFirstStr(f.payload(), kValueInfoName));
  return outs;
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
  Recombination recombination(nodes, producer, sliceOf, sampled);
  std::vector<size_t> members, found;
  size_t matches = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (recombination.matchAdd(i, members)) {
      ++matches;
      found = members;
    }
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
  for (const auto& out : graphOutputs(graph))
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
  const std::vector<std::string> outputs = graphOutputs(graph);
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
