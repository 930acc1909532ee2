// The walk shared by the rewrites that re-emit single nodes in place.
#include "graph/zo_rewrite_nodes.h"

namespace zo {

using namespace onnxf;

size_t countQualifyingNodes(GsSlice model, NodeRewrite& rewrite) {
  size_t count = 0;
  GsReader r(model);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kModelGraph, kWireBytes)) continue;
    rewrite.enterGraph(f.payload());
    GsReader gr(f.payload());
    GsField gf;
    while (gr.next(gf)) count += gf.is(kGraphNode, kWireBytes) && rewrite.qualifies(gf.payload());
  }
  return count;
}

void emitNodeRewrite(const std::vector<uint8_t>& model, NodeRewrite& rewrite, const char* importDomain,
                     std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(model.size() + 256);
  std::vector<uint8_t> graph, node;
  GsReader r(gsSliceOf(model));
  GsField f;
  while (r.next(f)) {
    if (!f.is(kModelGraph, kWireBytes)) {
      gsPutRaw(out, f.whole());
      continue;
    }
    rewrite.enterGraph(f.payload());
    graph.clear();
    graph.reserve(f.len + 256);
    GsReader gr(f.payload());
    GsField gf;
    while (gr.next(gf)) {
      if (gf.is(kGraphNode, kWireBytes) && rewrite.qualifies(gf.payload())) {
        node.clear();
        rewrite.reemit(gf.payload(), node);
        gsPutBytes(graph, kGraphNode, node.data(), node.size());
      } else {
        gsPutRaw(graph, gf.whole());
      }
    }
    gsPutBytes(out, kModelGraph, graph.data(), graph.size());
  }
  if (importDomain && !modelImportsDomain(gsSliceOf(model), importDomain)) putOpsetImport(out, importDomain);
}

void copyNodeFieldsExcept(GsSlice node, std::initializer_list<uint32_t> drop, std::vector<uint8_t>& out) {
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    bool keep = true;
    for (uint32_t d : drop) keep = keep && f.field != d;
    if (keep) gsPutRaw(out, f.whole());
  }
}

}  // namespace zo
