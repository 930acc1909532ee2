// Standard bilinear/border GridSample nodes become the library's GridSampleFast,
// and the check for graphs that carry GridSampleFast already.
#include "graph/zo_rewrite_nodes.h"
#include "zo/zo_rewrites.hpp"

namespace zo {

using namespace onnxf;

namespace {

// Why a qualifying GridSample must stay, judged by the shapes the graph declares;
// empty when nothing declared stands against the rewrite. GridSampleFast samples a
// 4-D input by an [N, H, W, 2] grid and keeps the input's spatial size, while
// GridSample takes the grid's.
std::string shapeObjection(const std::string& x, const std::vector<int64_t>* xDims, const std::string& grid,
                           const std::vector<int64_t>* gridDims) {
  const std::string sampler = "the GridSample of '" + quoted(x) + "' by '" + quoted(grid) + "' stays: ";
  if (xDims && xDims->size() != 4)
    return sampler + "its input is declared with rank " + std::to_string(xDims->size()) +
           ", and GridSampleFast samples 4-D inputs only";
  if (gridDims && gridDims->size() != 4)
    return sampler + "its grid is declared with rank " + std::to_string(gridDims->size()) +
           ", and GridSampleFast samples by [N, H, W, 2] grids only";
  if (!xDims || !gridDims) return {};
  for (int i = 0; i < 2; ++i) {
    const int64_t xs = (*xDims)[2 + i], gs = (*gridDims)[1 + i];
    if (xs > 0 && gs > 0 && xs != gs)
      return sampler + "the grid's spatial size differs from the input's, which GridSampleFast keeps";
  }
  return {};
}

// The node's fields without op_type, attributes and domain, then the new op in the
// library's domain; inputs, outputs and name stay.
void gsRewriteNode(GsSlice node, std::vector<uint8_t>& out) {
  copyNodeFieldsExcept(node, {kNodeOpType, kNodeAttribute, kNodeDomain}, out);
  gsPutString(out, kNodeOpType, "GridSampleFast");
  gsPutString(out, kNodeDomain, kZentrovaDomain);
}

class GridSampleToFast : public NodeRewrite {
 public:
  void enterGraph(GsSlice graph) override { shapes_ = declaredShapes(graph); }

  bool qualifies(GsSlice node) const override {
    if (!gsIsRewritableGridSample(node)) return false;
    std::vector<std::string> ins;
    gsAllStr(node, kNodeInput, ins);
    if (ins.size() < 2) return true;
    const std::string objection = shapeObjection(ins[0], find(ins[0]), ins[1], find(ins[1]));
    if (objection.empty()) return true;
    if (firstObjection_.empty()) firstObjection_ = objection;
    return false;
  }

  // Why the first sampler left for its shapes stays; empty when none was.
  const std::string& firstObjection() const { return firstObjection_; }

  void reemit(GsSlice node, std::vector<uint8_t>& out) const override { gsRewriteNode(node, out); }

 private:
  const std::vector<int64_t>* find(const std::string& name) const {
    auto it = shapes_.find(name);
    return it == shapes_.end() ? nullptr : &it->second;
  }
  std::unordered_map<std::string, std::vector<int64_t>> shapes_;
  mutable std::string firstObjection_;
};

}  // namespace

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model, std::string* reason) {
  if (reason) reason->clear();
  if (!rewritableOrSay(model, reason)) return 0;
  GridSampleToFast rewrite;
  const size_t count = countQualifyingNodes(gsSliceOf(model), rewrite);
  if (count == 0) {
    if (reason) *reason = rewrite.firstObjection();
    return 0;
  }
  if (!customDomainEnabled()) {
    if (reason) *reason = customDomainOffReason("GridSampleFast");
    return 0;
  }
  std::vector<uint8_t> out;
  emitNodeRewrite(model, rewrite, kZentrovaDomain, out);
  model.swap(out);
  return count;
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  GsReader r(gsSliceOf(model));
  GsField f;
  while (r.next(f)) {
    if (!f.is(kModelGraph, kWireBytes)) continue;
    GsReader gr(f.payload());
    GsField gf;
    while (gr.next(gf)) {
      if (!gf.is(kGraphNode, kWireBytes)) continue;
      std::string_view op, domain;
      GsReader nr(gf.payload());
      GsField nf;
      while (nr.next(nf)) {
        if (nf.is(kNodeOpType, kWireBytes)) op = gsView(nf.payload());
        else if (nf.is(kNodeDomain, kWireBytes)) domain = gsView(nf.payload());
      }
      if (op == "GridSampleFast" && domain == kZentrovaDomain) return true;
    }
  }
  return false;
}

}  // namespace zo
