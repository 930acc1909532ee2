// Graph queries over model bytes, the graph re-emitter, and the guards that keep
// the rewrites away from bytes they must not touch.
#include "graph/gs_wire.h"

#include "graph/zo_rewrite_nodes.h"

namespace zo {

namespace {

// ONNX field numbers used here.
constexpr uint32_t kModelGraph = 7;
// A number has meaning only inside the message its prefix names, so the same one recurs: 11 is an
// input in a graph, an attribute default in a function and a list of subgraphs in an attribute.
constexpr uint32_t kModelFunction = 25;
constexpr uint32_t kFunctionNode = 7;
constexpr uint32_t kFunctionAttributeProto = 11;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kGraphValueInfo = 13;
constexpr uint32_t kGraphSparseInitializer = 15;
constexpr uint32_t kNodeInput = 1;
constexpr uint32_t kNodeOutput = 2;
constexpr uint32_t kNodeOpType = 4;
constexpr uint32_t kNodeAttribute = 5;
constexpr uint32_t kAttrTensor = 5;
constexpr uint32_t kAttrGraph = 6;
constexpr uint32_t kAttrTensors = 10;
constexpr uint32_t kAttrGraphs = 11;
constexpr uint32_t kAttrSparseTensor = 22;
constexpr uint32_t kAttrSparseTensors = 23;
constexpr uint32_t kSparseValues = 1;
constexpr uint32_t kSparseIndices = 2;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kTensorExternalData = 13;
constexpr uint32_t kTensorDataLocation = 14;
// This one is a value of the data_location enum, not a field number.
constexpr uint32_t kDataLocationExternal = 1;
constexpr uint32_t kValueInfoName = 1;

// Deeper nesting than this is not a model anyone wrote; refusing it also bounds
// the recursion on crafted bytes.
constexpr int kMaxNesting = 64;

// Either sign is enough: an external_data entry counts even where data_location is absent or says
// otherwise, and a later data_location cannot undo an earlier external one. The scan stops at the
// first hit.
bool tensorIsExternal(GsSlice tensor) {
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    if (f.is(kTensorExternalData, kWireBytes)) return true;
    if (f.is(kTensorDataLocation, kWireVarint) && f.varint == kDataLocationExternal) return true;
  }
  return false;
}

// Values and indices are each a complete tensor message, so either one alone can point outside the
// model.
bool sparseIsExternal(GsSlice sparse) {
  GsReader r(sparse);
  GsField f;
  while (r.next(f)) {
    if ((f.is(kSparseValues, kWireBytes) || f.is(kSparseIndices, kWireBytes)) &&
        tensorIsExternal(f.payload()))
      return true;
  }
  return false;
}

// The worse of two findings: too deep to look through outranks external data.
GsTensorRefs worse(GsTensorRefs a, GsTensorRefs b) { return a > b ? a : b; }

// Declared ahead because the two walks call each other: a graph's nodes hold attributes, and an
// attribute can hold graphs.
GsTensorRefs graphRefs(GsSlice graph, int depth);

// Goes by the fields present and ignores the attribute's declared type, so a tensor stored under a
// mismatched type is still found. The depth grows only on entering a subgraph; tensors sit at the
// level of the node that owns them.
GsTensorRefs attributeRefs(GsSlice attribute, int depth) {
  GsTensorRefs found = GsTensorRefs::none;
  GsReader r(attribute);
  GsField f;
  // Only tooDeep ends the walk early, since nothing outranks it. After an external finding the
  // walk goes on, because a later subgraph may still turn out too deep.
  while (r.next(f) && found != GsTensorRefs::tooDeep) {
    if (f.wire != kWireBytes) continue;
    if ((f.field == kAttrTensor || f.field == kAttrTensors) && tensorIsExternal(f.payload()))
      found = worse(found, GsTensorRefs::external);
    else if ((f.field == kAttrSparseTensor || f.field == kAttrSparseTensors) && sparseIsExternal(f.payload()))
      found = worse(found, GsTensorRefs::external);
    else if (f.field == kAttrGraph || f.field == kAttrGraphs)
      found = worse(found, graphRefs(f.payload(), depth + 1));
  }
  return found;
}

// The outermost graph is depth 0, so depth 64 is still searched and depth 65 returns tooDeep
// without reading a byte of that graph.
GsTensorRefs graphRefs(GsSlice graph, int depth) {
  if (depth > kMaxNesting) return GsTensorRefs::tooDeep;
  GsTensorRefs found = GsTensorRefs::none;
  GsReader r(graph);
  GsField f;
  while (r.next(f) && found != GsTensorRefs::tooDeep) {
    if (f.wire != kWireBytes) continue;
    if (f.field == kGraphInitializer && tensorIsExternal(f.payload())) {
      found = worse(found, GsTensorRefs::external);
    } else if (f.field == kGraphSparseInitializer && sparseIsExternal(f.payload())) {
      found = worse(found, GsTensorRefs::external);
    } else if (f.field == kGraphNode) {
      // Nodes hold tensors only through their attributes, so the other node fields are skipped.
      // The depth is passed unchanged because attributeRefs adds the level itself.
      GsReader nr(f.payload());
      GsField nf;
      while (nr.next(nf) && found != GsTensorRefs::tooDeep) {
        if (nf.is(kNodeAttribute, kWireBytes)) found = worse(found, attributeRefs(nf.payload(), depth));
      }
    }
  }
  return found;
}

// A null list drops nothing, and nodes past the end of a short list are kept, so the flags need
// not cover the whole graph.
bool dropsNode(const GsGraphEdit& e, size_t index) {
  return e.drop && index < e.drop->size() && (*e.drop)[index] != 0;
}

// The two flags combine: onlySourceInput alone keeps just the source, dropSourceInput alone
// removes just the source, and both together remove every input.
bool dropsInput(const GsGraphEdit& e, GsSlice input) {
  const bool isSource = gsFirstStr(input, kValueInfoName) == kHoistSource;
  if (e.onlySourceInput) return !isSource || e.dropSourceInput;
  return e.dropSourceInput && isSource;
}

// Kept fields are copied byte for byte in their old order, including ones this code does not know.
// The added declaration goes last, which is valid because protocol buffers let elements of a
// repeated field appear anywhere in the message.
void rebuildGraph(GsSlice graph, const GsGraphEdit& e, std::vector<uint8_t>& out) {
  GsReader r(graph);
  GsField f;
  size_t nodeIndex = 0;
  while (r.next(f)) {
    bool keep = true;
    if (f.wire == kWireBytes) {
      switch (f.field) {
        case kGraphNode:
          // The index advances for dropped and kept nodes alike, so it stays the node's position
          // in the original graph, the same numbering gsReadGraph produces.
          keep = !dropsNode(e, nodeIndex++);
          break;
        case kGraphInput:
          keep = !dropsInput(e, f.payload());
          break;
        case kGraphOutput:
          keep = !e.dropOutputs;
          break;
        case kGraphValueInfo:
          // An old value_info under the added name goes, so that the tensor is not described twice
          // with possibly different shapes.
          keep = !(e.addName && gsFirstStr(f.payload(), kValueInfoName) == *e.addName);
          break;
        default:
          break;
      }
    }
    if (keep) gsPutRaw(out, f.whole());
  }
  // With a name but addField 0, the edit only removes the matching value_info entries and declares
  // nothing new.
  if (e.addName && e.addField != 0)
    gsPutTensorValueInfo(out, e.addField, *e.addName, e.addDims, static_cast<size_t>(e.addRank));
}

}  // namespace

// Returns the first graph field as a view into the model's bytes, which must outlive it. Callers
// that need it to be the only graph check gsCountGraphs first, as gsRewritable does.
GsSlice gsGraphOf(GsSlice model) {
  GsReader r(model);
  GsField f;
  while (r.next(f)) {
    if (f.is(kModelGraph, kWireBytes)) {
      // A present but empty graph must not read as absent.
      static const uint8_t kEmpty = 0;
      // The substitute byte is static so the pointer stays valid after the return; with length 0
      // it is never read.
      return GsSlice{f.len ? f.data : &kEmpty, f.len};
    }
  }
  return GsSlice{};
}

// A missing field and an empty one both give an empty string, so callers cannot tell them apart
// here.
std::string gsFirstStr(GsSlice message, uint32_t field) {
  GsReader r(message);
  GsField f;
  while (r.next(f)) {
    if (f.is(field, kWireBytes)) return std::string(gsView(f.payload()));
  }
  return std::string();
}

// Appends without clearing, and keeps empty strings: a node's inputs are known by position, and
// skipping an absent optional one would shift those after it.
void gsAllStr(GsSlice message, uint32_t field, std::vector<std::string>& out) {
  GsReader r(message);
  GsField f;
  while (r.next(f)) {
    if (f.is(field, kWireBytes)) out.emplace_back(gsView(f.payload()));
  }
}

// Adds to the three containers without clearing them. Starting from an empty vector, a node's
// index is the position GsGraphEdit::drop expects. The raw slices borrow the graph's bytes, while
// the names are copies.
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes,
                 std::unordered_set<std::string>& initializers,
                 std::unordered_set<std::string>& inputs) {
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireBytes) continue;
    if (f.field == kGraphNode) {
      GsNodeInfo node;
      node.raw = f.whole();
      node.op = gsFirstStr(f.payload(), kNodeOpType);
      gsAllStr(f.payload(), kNodeInput, node.ins);
      gsAllStr(f.payload(), kNodeOutput, node.outs);
      nodes.push_back(std::move(node));
    } else if (f.field == kGraphInitializer) {
      initializers.insert(gsFirstStr(f.payload(), kTensorName));
    } else if (f.field == kGraphInput) {
      inputs.insert(gsFirstStr(f.payload(), kValueInfoName));
    }
  }
}

// The output must be a different vector from the model, because it is cleared before the model is
// read.
void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit,
               std::vector<uint8_t>& out) {
  out.clear();
  // The extra 256 bytes leave room for an added declaration; a longer one merely costs a
  // reallocation.
  out.reserve(model.size() + 256);
  rewriteGraphFields(gsSliceOf(model), GraphFields::every, [&](GsSlice graph, GraphPieces& pieces) {
    std::vector<uint8_t>& rebuilt = pieces.owned();
    rebuilt.reserve(graph.len + 256);
    rebuildGraph(graph, edit, rebuilt);
  }, out);
}

// Field 7 with another wire type is not counted, and malformed bytes throw instead of giving a
// partial count.
size_t gsCountGraphs(GsSlice model) {
  size_t count = 0;
  GsReader r(model);
  GsField f;
  while (r.next(f)) count += f.is(kModelGraph, kWireBytes);
  return count;
}

GsTensorRefs gsTensorRefs(GsSlice graph) { return graphRefs(graph, 0); }

// Unlike gsGraphOf, this looks into repeated graph fields too. Each graph and each function
// attribute starts again at depth 0, as none is nested in another.
GsTensorRefs gsModelTensorRefs(GsSlice model) {
  GsTensorRefs found = GsTensorRefs::none;
  GsReader r(model);
  GsField f;
  while (r.next(f) && found != GsTensorRefs::tooDeep) {
    if (f.is(kModelGraph, kWireBytes)) {
      found = worse(found, graphRefs(f.payload(), 0));
    } else if (f.is(kModelFunction, kWireBytes)) {
      // A function's nodes carry attributes as a graph's do, and its attribute
      // defaults are tensors a node takes by ref_attr_name.
      GsReader fr(f.payload());
      GsField part;
      while (fr.next(part) && found != GsTensorRefs::tooDeep) {
        if (part.is(kFunctionAttributeProto, kWireBytes)) {
          found = worse(found, attributeRefs(part.payload(), 0));
          continue;
        }
        if (!part.is(kFunctionNode, kWireBytes)) continue;
        GsReader nr(part.payload());
        GsField nf;
        while (nr.next(nf) && found != GsTensorRefs::tooDeep) {
          if (nf.is(kNodeAttribute, kWireBytes)) found = worse(found, attributeRefs(nf.payload(), 0));
        }
      }
    }
  }
  return found;
}

// The reason is written only on refusal and is left as it was on success. Malformed bytes are not
// a refusal: the reader's exception passes through.
bool gsGraphGuard(GsSlice graph, std::string& reason) {
  switch (gsTensorRefs(graph)) {
    case GsTensorRefs::none:
      return true;
    case GsTensorRefs::external:
      // The runtime would open whatever path the tensor names when the session is made.
      reason = "a tensor of the graph points at external data, which a rewritten model may not carry";
      return false;
    case GsTensorRefs::tooDeep:
      reason = "the graph nests subgraphs more than " + std::to_string(kMaxNesting) +
               " levels deep, too deep to check its tensors";
      return false;
  }
  // Reached only by a value outside the enum, which is refused like the other failures.
  return false;
}

// The count comes first because gsGraphOf sees only the first graph; once it is known to be one,
// guarding that graph covers them all. An empty model counts zero and is refused as having no
// graph.
bool gsRewritable(const std::vector<uint8_t>& model, std::string& reason) {
  const size_t graphs = gsCountGraphs(gsSliceOf(model));
  if (graphs == 0) {
    reason = "no graph";
    return false;
  }
  if (graphs > 1) {
    // The runtime merges repeated graph fields; editing one would corrupt the merge.
    reason = "the model carries " + std::to_string(graphs) + " graph fields (one expected)";
    return false;
  }
  return gsGraphGuard(gsGraphOf(model), reason);
}

}  // namespace zo
