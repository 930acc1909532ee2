// The ONNX model as raw protocol-buffers bytes: a field reader that copies nothing,
// the writers every rewrite emits with, the graph queries they share, and the
// re-emitter of an edited graph. No protobuf library and no generated schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace zo {

// Name of the director's warp-prior input.
inline constexpr const char* kHoistSource = "P_rgb";

// A borrowed view into the caller's bytes. Null pointer with length 0: absent.
struct GsSlice {
  const uint8_t* data = nullptr;
  uint64_t len = 0;

  bool absent() const { return data == nullptr; }
};

inline GsSlice gsSliceOf(const std::vector<uint8_t>& bytes) {
  // A vector's data() may be null when empty; an empty model still is "present"
  // only in the sense of having zero bytes to walk, so null is fine here.
  return GsSlice{bytes.data(), bytes.size()};
}

// One decoded field. Only the members of its own wire type are filled by a read.
struct GsField {
  uint32_t field = 0;             // tag >> 3, modulo 2^32
  uint32_t wire = 0;              // tag & 7
  uint64_t varint = 0;            // wire type 0
  const uint8_t* data = nullptr;  // wire type 2 payload
  uint64_t len = 0;
  const uint8_t* raw = nullptr;   // the whole field, tag included, every wire type
  uint64_t rawLen = 0;

  GsSlice payload() const { return GsSlice{data, len}; }
  GsSlice whole() const { return GsSlice{raw, rawLen}; }
  bool is(uint32_t number, uint32_t wireType) const { return field == number && wire == wireType; }
};

inline constexpr uint32_t kWireVarint = 0;
inline constexpr uint32_t kWireFixed64 = 1;
inline constexpr uint32_t kWireBytes = 2;
inline constexpr uint32_t kWireFixed32 = 5;

// Cursor over one message's bytes. next() throws std::runtime_error with exactly
// "onnx: bad varint", "onnx: truncated" or "onnx: bad wire type" on malformed bytes.
class GsReader {
 public:
  explicit GsReader(GsSlice message)
      : cur_(message.data), end_(message.data ? message.data + message.len : nullptr) {}
  bool next(GsField& f);

 private:
  uint64_t readVarint();
  const uint8_t* cur_;
  const uint8_t* end_;
};

// Writers: each appends to `out`.
void gsPutVarint(std::vector<uint8_t>& out, uint64_t value);
void gsPutBytes(std::vector<uint8_t>& out, uint32_t field, const void* data, size_t len);
void gsPutRaw(std::vector<uint8_t>& out, GsSlice slice);
// Tag (field x 8 + wire type 0) and the value; negative int64 go as 64-bit two's complement.
void gsPutVarintField(std::vector<uint8_t>& out, uint32_t field, uint64_t value);
inline void gsPutString(std::vector<uint8_t>& out, uint32_t field, const std::string& s) {
  gsPutBytes(out, field, s.data(), s.size());
}
// One float tensor ValueInfoProto as a length-delimited field `field`. A null
// `dims` or a dimension of 0 or less becomes the symbolic "zo_hoist_d<i>".
void gsPutTensorValueInfo(std::vector<uint8_t>& out, uint32_t field, const std::string& name,
                          const int64_t* dims, size_t rank);

// Queries.
GsSlice gsGraphOf(GsSlice model);
inline GsSlice gsGraphOf(const std::vector<uint8_t>& model) { return gsGraphOf(gsSliceOf(model)); }
std::string gsFirstStr(GsSlice message, uint32_t field);
void gsAllStr(GsSlice message, uint32_t field, std::vector<std::string>& out);

struct GsNodeInfo {
  GsSlice raw;                    // the node's whole field in the GraphProto
  std::string op;                 // op_type
  std::vector<std::string> ins;   // every input, "" for absent optional ones
  std::vector<std::string> outs;  // every output
};

void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes,
                 std::unordered_set<std::string>& initializers,
                 std::unordered_set<std::string>& inputs);

// The edit gsRebuild applies to a model's graph.
struct GsGraphEdit {
  const std::vector<uint8_t>* drop = nullptr;  // by node position; non-zero removes
  bool dropSourceInput = false;                // remove the "P_rgb" input
  bool onlySourceInput = false;                // remove every input but "P_rgb"
  bool dropOutputs = false;                    // remove every graph output
  const std::string* addName = nullptr;        // float tensor ValueInfo to add
  const int64_t* addDims = nullptr;
  uint64_t addRank = 0;
  uint32_t addField = 0;                       // 11 input, 12 output, 0 nothing
};

// Writes the model with its graph(s) edited into `out` (cleared first).
void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit,
               std::vector<uint8_t>& out);

// Guards for the bytes the library rewrites or splices.
// Number of graph fields (7, length-delimited) of the ModelProto.
size_t gsCountGraphs(GsSlice model);
// What the tensors of a graph (initializers, node attribute tensors, and those of
// subgraph attributes) refer to: external data would make the runtime open a file
// path that the model's text chose; nesting deeper than the guard looks is tooDeep.
enum class GsTensorRefs { none, external, tooDeep };
GsTensorRefs gsTensorRefs(GsSlice graph);
// The same over a whole model: every graph field and the nodes of every function.
GsTensorRefs gsModelTensorRefs(GsSlice model);
// True when the graph's tensors are all its own; else false with a reason.
bool gsGraphGuard(GsSlice graph, std::string& reason);
// True when the model has exactly one graph and it passes gsGraphGuard; else false
// with a reason. Every rewrite asks this first.
bool gsRewritable(const std::vector<uint8_t>& model, std::string& reason);

}  // namespace zo
