// The graph pieces and model walk every rewrite emits with, and the walk shared by
// the rewrites that re-emit single nodes in place.
#include "graph/zo_rewrite_nodes.h"

namespace zo {

using namespace onnxf;

// Records a pointer to the input's bytes instead of copying them, so the input must stay alive and
// unchanged until writeField has run.
void GraphPieces::raw(GsSlice s) {
  if (s.len == 0) return;
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    if (last.owned == kBorrowed && last.data + last.len == s.data) {
      last.len += s.len;  // adjacent in the input: one run
      return;
    }
  }
  pieces_.push_back(Piece{s.data, s.len, kBorrowed});
}

std::vector<uint8_t>& GraphPieces::owned() {
  // Stores the index the new buffer is about to get, so this line must run before emplace_back.
  // The length stays 0 because the caller fills the buffer later, and size() and writeField() read
  // it then.
  pieces_.push_back(Piece{nullptr, 0, owned_.size()});
  return owned_.emplace_back();
}

uint64_t GraphPieces::size() const {
  uint64_t n = 0;
  for (const Piece& p : pieces_) n += p.owned == kBorrowed ? p.len : owned_[p.owned].size();
  return n;
}

void GraphPieces::writeField(std::vector<uint8_t>& out, uint32_t field) const {
  gsPutVarint(out, static_cast<uint64_t>(field) << 3 | kWireBytes);
  // The length precedes the payload in the protobuf encoding, so the whole graph has to be
  // gathered as pieces before its first byte can be written.
  gsPutVarint(out, size());
  for (const Piece& p : pieces_) {
    if (p.owned == kBorrowed) out.insert(out.end(), p.data, p.data + p.len);
    else out.insert(out.end(), owned_[p.owned].begin(), owned_[p.owned].end());
  }
}

// Appends to out without clearing it. out must not be the buffer behind model, as growing it could
// move bytes still being read.
void rewriteGraphFields(GsSlice model, GraphFields which,
                        const std::function<void(GsSlice graph, GraphPieces& pieces)>& rewriteGraph,
                        std::vector<uint8_t>& out) {
  bool rewritten = false;
  GsReader r(model);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kModelGraph, kWireBytes) || (rewritten && which == GraphFields::first)) {
      gsPutRaw(out, f.whole());
      continue;
    }
    rewritten = true;
    GraphPieces graph;
    rewriteGraph(f.payload(), graph);
    graph.writeField(out, kModelGraph);
  }
}

size_t countQualifyingNodes(GsSlice model, NodeRewrite& rewrite) {
  size_t count = 0;
  GsReader r(model);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kModelGraph, kWireBytes)) continue;
    // Must run before qualifies, which may judge nodes by names and shapes gathered from this
    // graph.
    rewrite.enterGraph(f.payload());
    GsReader gr(f.payload());
    GsField gf;
    while (gr.next(gf)) count += gf.is(kGraphNode, kWireBytes) && rewrite.qualifies(gf.payload());
  }
  return count;
}

// Asks qualifies again, so rewrite must answer as it did in countQualifyingNodes for the caller's
// count to hold.
void emitNodeRewrite(const std::vector<uint8_t>& model, NodeRewrite& rewrite, const char* importDomain,
                     std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(model.size() + 256);
  std::vector<uint8_t> node;
  rewriteGraphFields(gsSliceOf(model), GraphFields::every, [&](GsSlice graph, GraphPieces& pieces) {
    rewrite.enterGraph(graph);
    GsReader gr(graph);
    GsField gf;
    while (gr.next(gf)) {
      if (gf.is(kGraphNode, kWireBytes) && rewrite.qualifies(gf.payload())) {
        node.clear();
        rewrite.reemit(gf.payload(), node);
        gsPutBytes(pieces.owned(), kGraphNode, node.data(), node.size());
      } else {
        pieces.raw(gf.whole());
      }
    }
  }, out);
  if (importDomain && !modelImportsDomain(gsSliceOf(model), importDomain)) putOpsetImport(out, importDomain);
}

// Matches by field number alone, so each occurrence of a repeated field goes; callers append the
// replacements afterwards.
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
