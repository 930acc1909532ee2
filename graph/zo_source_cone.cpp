// The split of the director into the per-source-frame preparation graph (the cone)
// and the per-frame graph that takes the cone's boundary as an input.
#include "graph/zo_source_cone.h"

#include <unordered_map>

#include "graph/zo_rewrite_nodes.h"
#include "zo/zo_rewrites.hpp"

namespace zo {

// Walks backward from the boundary over producers to mark the cone, then scans the unmarked nodes
// to prove that the boundary is the one cone value they read. On failure `cone` may be partly
// marked and must not be used.
int gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::unordered_set<std::string>& initializers,
                 const std::unordered_set<std::string>& inputs, const std::string& boundary,
                 std::vector<uint8_t>& cone, std::string& err) {
  const auto producer = producersOf(nodes);
  cone.assign(nodes.size(), 0);

  std::vector<std::string> stack{boundary};
  std::unordered_set<std::string> seen;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    // An empty name is an omitted optional input. `seen` keeps a value read by several nodes from
    // being walked twice.
    if (name.empty() || name == kHoistSource || initializers.count(name) || !seen.insert(name).second) continue;
    auto p = producer.find(name);
    if (p == producer.end()) {
      err = inputs.count(name) ? "cone reads graph input '" + quoted(name) + "'"
                               : "cone leaf '" + quoted(name) + "' has no producer";
      return 0;
    }
    const GsNodeInfo& n = nodes[p->second];
    // Left unmarked, so a constant may feed both sides without counting as an escape;
    // buildSourceConePrep picks these nodes up by their op instead.
    if (n.op == "Constant") continue;
    cone[p->second] = 1;
    for (const auto& in : n.ins) stack.push_back(in);
  }

  std::unordered_set<std::string> coneValues;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (cone[i])
      for (const auto& out : nodes[i].outs) coneValues.insert(out);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (cone[i]) continue;
    for (const auto& in : nodes[i].ins) {
      if (in == kHoistSource) {
        err = "P_rgb is also read outside the cone by " + quoted(nodes[i].op);
        return 0;
      }
      // The one permitted crossing. If the cone is P_rgb -> Sub -> a -> Concat -> tip with
      // boundary tip, an outside node may read tip, but one reading a is refused.
      if (in == boundary) continue;
      if (coneValues.count(in)) {
        err = "cone value '" + quoted(in) + "' escapes to " + quoted(nodes[i].op);
        return 0;
      }
    }
  }
  return 1;
}

// Returns how many Concat nodes read P_rgb directly and sets `boundary` only when that is exactly
// one. With two the result is 2 and the name stays empty, so callers must test for 1, not for
// nonzero.
size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary) {
  boundary.clear();
  const GsSlice graph = gsGraphOf(model);
  if (graph.absent()) return 0;
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initializers, inputs;
  gsReadGraph(graph, nodes, initializers, inputs);
  size_t count = 0;
  std::string found;
  for (const auto& n : nodes) {
    if (n.op != "Concat" || n.outs.empty() || n.outs[0].empty()) continue;
    for (const auto& in : n.ins) {
      if (in == kHoistSource) {
        ++count;
        found = n.outs[0];
        // Counts nodes, not reads: a Concat listing P_rgb twice still counts once.
        break;
      }
    }
  }
  if (count == 1) boundary = found;
  return count;
}

namespace {

// cone[i] describes nodes[i], so the node order must not change after readCone.
struct ConeGraph {
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initializers, inputs;
  std::vector<uint8_t> cone;
};

// Both builders go through this check, so they cut the same model at the same place.
bool readCone(const std::vector<uint8_t>& model, const std::string& boundary, ConeGraph& g, std::string& err) {
  if (!gsRewritable(model, err)) return false;
  const GsSlice graph = gsGraphOf(model);
  gsReadGraph(graph, g.nodes, g.initializers, g.inputs);
  if (!g.inputs.count(kHoistSource)) {
    err = "no P_rgb input";
    return false;
  }
  return gsSourceCone(g.nodes, g.initializers, g.inputs, boundary, g.cone, err) == 1;
}

}  // namespace

size_t buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary,
                           std::vector<uint8_t>& out, std::string& err) {
  err.clear();
  ConeGraph g;
  if (!readCone(model, boundary, g, err)) return 0;
  std::vector<uint8_t> drop(g.nodes.size(), 1);
  size_t kept = 0;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    // Every Constant is kept, even one that only the per-frame side reads, since the cone mask
    // does not tell them apart.
    if (g.cone[i] || g.nodes[i].op == "Constant") {
      drop[i] = 0;
      ++kept;
    }
  }
  // Reached when the walk marked nothing, as for a boundary that is itself an initializer, and the
  // graph has no Constant either.
  if (kept == 0) {
    err = "empty cone";
    return 0;
  }
  // The edit holds pointers to `drop` and `boundary`, so both must outlive gsRebuild.
  GsGraphEdit edit;
  edit.drop = &drop;
  edit.onlySourceInput = true;
  edit.dropOutputs = true;
  edit.addName = &boundary;
  edit.addDims = nullptr;
  edit.addRank = 4;
  edit.addField = onnxf::kGraphOutput;
  // Built apart and swapped in last, so `out` is untouched on failure and may be the same vector
  // as `model`.
  std::vector<uint8_t> built;
  gsRebuild(model, edit, built);
  out.swap(built);
  return 1;
}

size_t buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary,
                               const int64_t* dims, size_t rank, std::vector<uint8_t>& out,
                               std::string& err) {
  err.clear();
  ConeGraph g;
  if (!readCone(model, boundary, g, err)) return 0;
  GsGraphEdit edit;
  // The cone mask serves directly as the drop list, and Constants stay because gsSourceCone never
  // marks them.
  edit.drop = &g.cone;
  // The input can go because gsSourceCone has refused any graph where a node outside the cone
  // reads P_rgb; the boundary takes its place as an input.
  edit.dropSourceInput = true;
  edit.addName = &boundary;
  edit.addDims = dims;
  edit.addRank = rank;
  edit.addField = onnxf::kGraphInput;
  std::vector<uint8_t> built;
  gsRebuild(model, edit, built);
  out.swap(built);
  return 1;
}

}  // namespace zo
