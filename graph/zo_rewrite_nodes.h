// Node and tensor helpers the load-time rewrites share: reading a node's attributes,
// a tensor's dims and floats, a graph input's declared shape, and writing the few
// standard nodes, initializers and attributes a rewrite inserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/gs_wire.h"

namespace zo {

// Field numbers of the ONNX messages the rewrites read and write.
namespace onnxf {
inline constexpr uint32_t kModelGraph = 7, kModelOpset = 8, kModelMetadata = 14;
inline constexpr uint32_t kOpsetDomain = 1, kOpsetVersion = 2;
inline constexpr uint32_t kGraphNode = 1, kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12,
                          kGraphValueInfo = 13;
inline constexpr uint32_t kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4, kNodeAttribute = 5,
                          kNodeDomain = 7;
inline constexpr uint32_t kAttrName = 1, kAttrF = 2, kAttrI = 3, kAttrS = 4, kAttrT = 5, kAttrInts = 8,
                          kAttrType = 20;
inline constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorInt32Data = 5,
                          kTensorInt64Data = 7, kTensorName = 8, kTensorRawData = 9, kTensorDoubleData = 10;
inline constexpr uint32_t kValueInfoName = 1, kValueInfoType = 2;
}  // namespace onnxf

// The library's custom-operator domain.
inline constexpr const char* kZentrovaDomain = "com.zentrova";

// False when ZO_GS_FAST switches the com.zentrova domain off (first character '0'):
// then no rewrite may insert a node of that domain.
bool customDomainEnabled();
// The reason a rewrite gives when it skips a node of the domain for that.
std::string customDomainOffReason(const char* op);

inline std::string_view gsView(GsSlice s) {
  return s.len ? std::string_view(reinterpret_cast<const char*>(s.data), s.len) : std::string_view();
}
// A graph-supplied name, safe to quote in a reason.
std::string quoted(std::string_view name);

// True when an opset_import of the model names `domain`.
bool modelImportsDomain(GsSlice model, std::string_view domain);
// Appends an opset_import field: domain `domain`, version 1.
void putOpsetImport(std::vector<uint8_t>& out, std::string_view domain);

struct HcAttrs {
  std::string mode;
  std::string coordMode;
  std::string keepAspect;
  bool hasCubicA = false;
  bool hasAxes = false;
  bool excludeOutside = false;
  bool antialias = false;
  float cubicA = -0.75f;
};

GsSlice hcPayload(GsSlice field);
GsSlice hcConstValue(GsSlice node);
bool hcTensorFloats(GsSlice tensor, std::vector<float>& out);
void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out);
// Clears `out`; true when the TensorProto is INT64 or INT32 and carries at least one
// value (raw_data, which wins, or the int64_data / int32_data fields, packed or not).
bool hcTensorInts(GsSlice tensor, std::vector<int64_t>& out);
// Elements the TensorProto actually carries (raw_data by element size, or the typed
// data fields); 0 when it carries none or the element type is unknown.
uint64_t hcTensorElements(GsSlice tensor);
// Bytes of element data the TensorProto actually carries (elements times the element
// size); 0 when it carries none or the element type is unknown.
uint64_t hcTensorBytes(GsSlice tensor);
HcAttrs hcReadAttrs(GsSlice node);
void hcTaps(double t, double a, double out[4]);

// The first attribute named `name` that carries an integer; `fallback` without one.
int64_t hcAttrInt(GsSlice node, std::string_view name, int64_t fallback);

void hcNode(std::vector<uint8_t>& graph, const std::string& op, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes);
void hcInit(std::vector<uint8_t>& graph, const std::string& name, int32_t dataType,
            const std::vector<int64_t>& dims, const void* data, size_t size);
void hcAttrI(std::vector<uint8_t>& buffer, const std::string& name, int64_t value);
void hcAttrIs(std::vector<uint8_t>& buffer, const std::string& name, const int64_t* values, size_t n);
void hcAttrS(std::vector<uint8_t>& buffer, const std::string& value);

// gsRewritable for the rewrites whose reason is optional: false with the reason in
// *reason (when given) for a model no rewrite may touch.
bool rewritableOrSay(const std::vector<uint8_t>& model, std::string* reason);

bool gsIsRewritableGridSample(GsSlice node);
bool gsIsStudentBlendMatMul(GsSlice node);

// Graph initializers, then the value of every one-output Constant node, by name.
using HcConstTable = std::unordered_map<std::string, GsSlice>;
HcConstTable hcConstTable(GsSlice graph);

// Declared shape of the graph input `name`: rank, first and last dims (0 for a
// symbolic or missing extent). Undeclared: all 0.
void ldInputDims(GsSlice graph, const std::string& name, int64_t* first, int64_t* last, size_t* rank);

// Declared dims of every graph input, output and value_info entry that declares a
// shape (0 for a symbolic extent); the first such declaration of a name wins.
std::unordered_map<std::string, std::vector<int64_t>> declaredShapes(GsSlice graph);

// The position of the node writing each non-empty value name; of two writers of a
// name, the later one.
template <class Node>
std::unordered_map<std::string, size_t> producersOf(const std::vector<Node>& nodes) {
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& out : nodes[i].outs)
      if (!out.empty()) producer[out] = i;
  return producer;
}

}  // namespace zo

namespace zo {

// A graph under construction: borrowed runs of the input's bytes and small owned
// buffers, written into the model with one copy once its length is known (building
// it in a buffer of its own would copy every weight twice).
class GraphPieces {
 public:
  // Borrowed: the bytes must stay unchanged until writeField.
  void raw(GsSlice s);
  // A fresh buffer, written as the next piece.
  std::vector<uint8_t>& owned();
  uint64_t size() const;
  // Appends the pieces as one length-delimited field.
  void writeField(std::vector<uint8_t>& out, uint32_t field) const;

 private:
  static constexpr size_t kBorrowed = SIZE_MAX;
  struct Piece {
    const uint8_t* data;
    uint64_t len;
    size_t owned;  // index into owned_, or kBorrowed
  };
  std::vector<Piece> pieces_;
  std::deque<std::vector<uint8_t>> owned_;
};

// The graph fields a rewrite replaces: only the first (the graph gsGraphOf gives,
// which the rewrite matched against) or every one.
enum class GraphFields { first, every };

// Appends the model to `out`, each graph field that `which` picks replaced by the
// pieces `rewriteGraph` builds from its payload, every other field copied raw.
void rewriteGraphFields(GsSlice model, GraphFields which,
                        const std::function<void(GsSlice graph, GraphPieces& pieces)>& rewriteGraph,
                        std::vector<uint8_t>& out);

// A rewrite that re-emits some nodes of every graph and copies everything else raw.
class NodeRewrite {
 public:
  virtual ~NodeRewrite() = default;
  // Called before the nodes of each graph field are looked at.
  virtual void enterGraph(GsSlice graph) { (void)graph; }
  virtual bool qualifies(GsSlice node) const = 0;
  // Appends the node's new NodeProto bytes (without the field tag).
  virtual void reemit(GsSlice node, std::vector<uint8_t>& out) const = 0;
};

// Qualifying nodes over every graph field of the model.
size_t countQualifyingNodes(GsSlice model, NodeRewrite& rewrite);
// The model with every qualifying node re-emitted; an opset import of
// `importDomain` (when not null and not yet imported) goes last.
void emitNodeRewrite(const std::vector<uint8_t>& model, NodeRewrite& rewrite, const char* importDomain,
                     std::vector<uint8_t>& out);
// Copies the node's fields in order, leaving out those whose number is in `drop`.
void copyNodeFieldsExcept(GsSlice node, std::initializer_list<uint32_t> drop, std::vector<uint8_t>& out);

}  // namespace zo
