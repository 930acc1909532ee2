// Splices a lip template's compose-v2 structure into the director: the structure's
// model, with each MemberNode placeholder replaced by the member node it names and
// the member initializers the result reads pulled in. Both digests are checked
// before anything is touched, and the result checks itself before it replaces the
// member's bytes.
#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>

#include "graph/zo_rewrite_nodes.h"
#include "zo/zo_graph.hpp"
#include "zo/zo_rewrites.hpp"

namespace zo {

using namespace onnxf;

namespace {

// A node counts as a placeholder only when both this op type and the domain below match, so a node
// sharing just one of them is copied through unchanged.
constexpr const char* kCv2MemberOp = "MemberNode";
constexpr const char* kCv2MemberDomain = "ai.zentrova.compose_v2";
constexpr const char* kCv2MetaSource = "compose_v2.source_sha256";
constexpr size_t kShownMissing = 3;

// Shortens a digest for messages. The binding is text read from the structure and may have any
// length; substr from 0 copes with fewer than 12 characters, even none.
std::string cut12(const std::string& digest) { return quoted(digest.substr(0, 12)); }

}  // namespace

// One decoded graph node. `raw` refers to the encoded bytes in the buffer it was read from, while
// the names are copies. `k` means something only when `hasK` is set.
struct Cv2Node {
  GsSlice raw;
  bool isMember = false;
  bool hasK = false;
  int64_t k = -1;
  std::vector<std::string> ins;
  std::vector<std::string> outs;
};

// Reads a node in one pass over its fields, in whatever order they come. splice uses it twice: to
// find the placeholders in the structure, then to prove that none remain in the result.
Cv2Node cv2ReadNode(const GsField& node) {
  Cv2Node n;
  n.raw = node.whole();
  std::string_view op, domain;
  GsReader r(node.payload());
  GsField f;
  while (r.next(f)) {
    if (f.is(kNodeInput, kWireBytes)) n.ins.emplace_back(gsView(f.payload()));
    else if (f.is(kNodeOutput, kWireBytes)) n.outs.emplace_back(gsView(f.payload()));
    else if (f.is(kNodeOpType, kWireBytes)) op = gsView(f.payload());
    else if (f.is(kNodeDomain, kWireBytes)) domain = gsView(f.payload());
    else if (f.is(kNodeAttribute, kWireBytes)) {
      // An attribute's name may follow its value on the wire, so both are collected before the
      // name is tested.
      std::string_view name;
      bool hasInt = false;
      uint64_t value = 0;
      GsReader ar(f.payload());
      GsField af;
      while (ar.next(af)) {
        if (af.is(kAttrName, kWireBytes)) name = gsView(af.payload());
        else if (af.is(kAttrI, kWireVarint)) {
          hasInt = true;
          value = af.varint;
        }
      }
      // A `k` without an explicit integer field leaves `hasK` false, so even index 0 has to be
      // written out to be accepted.
      if (name == "k" && hasInt) {
        n.hasK = true;
        // A negative index arrives as a large unsigned varint; the cast makes it negative again
        // and the range check in splice rejects it.
        n.k = static_cast<int64_t>(value);
      }
    }
  }
  n.isMember = op == kCv2MemberOp && domain == kCv2MemberDomain;
  return n;
}

namespace {

struct MemberInit {
  std::string name;
  GsSlice raw;
};

// Working state of one splice. The slices refer to the member and structure buffers, so neither
// may change until the result has been built.
struct Splice {
  std::vector<GsNodeInfo> memberNodes;
  std::vector<MemberInit> memberInits;
  std::vector<GsSlice> newNodes;
  std::unordered_set<std::string> read, produced, structureInits, structureInputs;
};

bool refuse(std::string& reason, std::string text) {
  reason = std::move(text);
  return false;
}

// Lists the member's nodes in file order, because a placeholder's `k` is a position in that list.
// Initializers are kept whole, with their names, so they can be copied without re-encoding.
void readMember(GsSlice graph, Splice& s) {
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.is(kGraphNode, kWireBytes)) {
      GsNodeInfo n;
      n.raw = f.whole();
      gsAllStr(f.payload(), kNodeInput, n.ins);
      gsAllStr(f.payload(), kNodeOutput, n.outs);
      s.memberNodes.push_back(std::move(n));
    } else if (f.is(kGraphInitializer, kWireBytes)) {
      s.memberInits.push_back(MemberInit{gsFirstStr(f.payload(), kTensorName), f.whole()});
    }
  }
}

bool splice(std::vector<uint8_t>& member, const std::vector<uint8_t>& structure, std::string& reason,
            const std::string& sourceSha256, int* canvas, int* batch, const std::string& structureSha256) {
  // An empty expected digest skips this check.
  if (!structureSha256.empty()) {
    const std::string h = sha256Hex(structure.data(), structure.size());
    if (h != structureSha256)
      return refuse(reason, "compose v2 structure bytes hash to " + cut12(h) + ", not the " + cut12(structureSha256) +
                                " the template names — refusing a structure whose own bytes moved");
  }
  // The result carries the structure's tensors and the member's initializers: none
  // may point at external data, and a member with repeated graph fields is no one graph.
  std::string why;
  // A member without a graph passes here and is refused further down with its own message.
  if (!gsGraphOf(member).absent() && !gsRewritable(member, why))
    return refuse(reason, "compose v2 splice: the member is refused: " + why);
  if (!gsGraphGuard(gsGraphOf(structure), why)) return refuse(reason, "compose v2 splice: the structure is refused: " + why);
  size_t graphs = 0;
  GsSlice structureGraph;
  std::string binding;
  bool hasBinding = false;
  {
    GsReader r(gsSliceOf(structure));
    GsField f;
    while (r.next(f)) {
      if (f.is(kModelGraph, kWireBytes)) {
        // Counted rather than stopped at the first, since a later graph field would replace
        // `structureGraph` unnoticed.
        ++graphs;
        structureGraph = f.payload();
      } else if (f.is(kModelMetadata, kWireBytes)) {
        std::string key, value;
        GsReader er(f.payload());
        GsField ef;
        while (er.next(ef)) {
          if (ef.is(1, kWireBytes)) key.assign(gsView(ef.payload()));
          else if (ef.is(2, kWireBytes)) value.assign(gsView(ef.payload()));
        }
        if (key == kCv2MetaSource) {
          binding = value;
          hasBinding = true;
        }
      }
    }
  }
  if (graphs != 1)
    return refuse(reason, "compose v2 splice: the structure carries " + std::to_string(graphs) +
                              " graph fields (one expected)");
  if (!hasBinding)
    return refuse(reason, std::string("compose v2 splice: the structure names no source member (") + kCv2MetaSource + ")");
  // An empty `sourceSha256` skips this comparison only; the binding is still compared with the
  // member's real hash below.
  if (!sourceSha256.empty() && sourceSha256 != binding)
    return refuse(reason, "compose v2 splice: the template says the structure is for member " + cut12(sourceSha256) +
                              " and the structure itself says " + cut12(binding) +
                              " — refusing a structure whose two bindings disagree");
  // The hash covers the whole member file, so a change outside its graph also makes the structure
  // stale.
  const std::string m = sha256Hex(member.data(), member.size());
  if (binding != m)
    return refuse(reason, "compose v2 structure was built for member " + cut12(binding) + ", not " + cut12(m) +
                              " — refusing to splice a stale structure");
  const GsSlice memberGraph = gsGraphOf(member);
  if (memberGraph.absent()) return refuse(reason, "compose v2 splice: the member carries no graph");

  Splice s;
  readMember(memberGraph, s);
  // A structure graph that is present but empty still has a non-null base.
  static const uint8_t kEmpty = 0;
  const uint8_t* base = structureGraph.data ? structureGraph.data : &kEmpty;
  uint64_t initEnd = 0, firstLate = 0;
  bool hasInit = false, hasLate = false;
  size_t structureNodes = 0;
  {
    GsReader r(structureGraph);
    GsField f;
    while (r.next(f)) {
      // ONNX numbers a graph's initializer field 5, so the first field above that marks where
      // initializers belong if the structure has none of its own.
      if (f.field > 5 && !hasLate) {
        hasLate = true;
        firstLate = static_cast<uint64_t>(f.raw - base);
      }
      if (f.is(kGraphNode, kWireBytes)) {
        ++structureNodes;
        const Cv2Node n = cv2ReadNode(f);
        const std::vector<std::string>* ins = &n.ins;
        const std::vector<std::string>* outs = &n.outs;
        if (!n.isMember) {
          // Each structure node adds exactly one entry to `newNodes`, in order; the writing pass
          // relies on that pairing.
          s.newNodes.push_back(n.raw);
        } else {
          if (!n.hasK) return refuse(reason, "compose v2 splice: a MemberNode placeholder carries no `k`");
          // With three member nodes, `k` may be 0 to 2. The sign is tested before the unsigned
          // cast. The output names must also match in number and order, which catches an index
          // that is in range but points at the wrong node.
          const bool inRange = n.k >= 0 && static_cast<uint64_t>(n.k) < s.memberNodes.size();
          if (!inRange || s.memberNodes[static_cast<size_t>(n.k)].outs != n.outs)
            return refuse(reason, "compose v2 splice: placeholder " + std::to_string(n.k) +
                                      " does not name member node " + std::to_string(n.k));
          const GsNodeInfo& mn = s.memberNodes[static_cast<size_t>(n.k)];
          s.newNodes.push_back(mn.raw);
          // The member node's own inputs count as read, not those listed on the placeholder,
          // because its bytes are what the result will hold.
          ins = &mn.ins;
          outs = &mn.outs;
        }
        s.read.insert(ins->begin(), ins->end());
        s.produced.insert(outs->begin(), outs->end());
      } else if (f.is(kGraphInitializer, kWireBytes)) {
        s.structureInits.insert(gsFirstStr(f.payload(), kTensorName));
        hasInit = true;
        // Overwritten by each initializer, so it ends up just past the last one.
        initEnd = static_cast<uint64_t>(f.raw + f.rawLen - base);
      } else if (f.is(kGraphInput, kWireBytes)) {
        s.structureInputs.insert(gsFirstStr(f.payload(), kValueInfoName));
      }
    }
  }

  std::vector<GsSlice> needed;
  std::unordered_set<std::string> available = s.structureInits;
  for (const auto& init : s.memberInits) {
    // Only initializers that the result reads are pulled in. When both sides carry a name, the
    // structure's tensor wins and the member's is left out, which avoids a duplicate.
    if (s.read.count(init.name) && !s.structureInits.count(init.name)) {
      needed.push_back(init.raw);
      available.insert(init.name);
    }
  }
  // An ordered set keeps the names in the message in a stable order.
  std::set<std::string> missing;
  for (const auto& name : s.read) {
    // An empty input name is how ONNX marks an omitted optional input, so it is not missing.
    if (!name.empty() && !available.count(name) && !s.structureInputs.count(name) && !s.produced.count(name))
      missing.insert(name);
  }
  if (!missing.empty()) {
    std::string list;
    size_t shown = 0;
    for (const auto& name : missing) {
      // With five missing names, only the first three in sorted order are listed.
      if (shown++ == kShownMissing) break;
      list += (list.empty() ? "'" : ", '") + quoted(name) + "'";
    }
    return refuse(reason, "compose v2 splice: " + list + " are read but neither member nor structure carries them");
  }

  // An offset into the structure's graph payload. If its last initializer ends at byte 100, the
  // member's go in at 100; with no initializers they go before the first later field, or at the
  // end if there is none.
  const uint64_t insertAt = hasInit ? initEnd : hasLate ? firstLate : structureGraph.len;
  GraphPieces graph;
  bool written = false;
  // Runs at most once, although the loop below calls it for every field at or past the insertion
  // point.
  auto writeNeeded = [&] {
    if (written) return;
    for (const GsSlice& raw : needed) graph.raw(raw);
    written = true;
  };
  {
    GsReader r(structureGraph);
    GsField f;
    size_t next = 0;
    while (r.next(f)) {
      if (static_cast<uint64_t>(f.raw - base) >= insertAt) writeNeeded();
      // Replaces the nth node field with the nth entry of `newNodes`; other fields keep their
      // bytes and order.
      if (f.is(kGraphNode, kWireBytes)) graph.raw(s.newNodes[next++]);
      else graph.raw(f.whole());
    }
    // Covers an insertion point at the end of the graph, which no field in the loop reaches.
    writeNeeded();
  }
  std::vector<uint8_t> out;
  out.reserve(structure.size() + graph.size() + 16);
  {
    GsReader r(gsSliceOf(structure));
    GsField f;
    while (r.next(f)) {
      // The graph is written as a new field because its length may have changed; the other model
      // fields are copied as they stand.
      if (f.is(kModelGraph, kWireBytes)) graph.writeField(out, kModelGraph);
      else gsPutRaw(out, f.whole());
    }
  }

  // Counts from the finished bytes rather than from the state above, so a mistake in writing shows
  // up here.
  size_t nodes = 0, left = 0;
  {
    GsReader r(gsGraphOf(out));
    GsField f;
    while (r.next(f)) {
      if (!f.is(kGraphNode, kWireBytes)) continue;
      ++nodes;
      left += cv2ReadNode(f).isMember;
    }
  }
  if (nodes != structureNodes || left != 0)
    return refuse(reason, "compose v2 splice self-check: " + std::to_string(nodes) + " nodes (" +
                              std::to_string(structureNodes) + " expected), " + std::to_string(left) +
                              " placeholder(s) left");
  int64_t first = 0, last = 0;
  size_t rank = 0;
  ldInputDims(gsGraphOf(out), "lip_delivery", &first, &last, &rank);
  if (!s.structureInputs.count("lip_delivery") || rank != 4)
    return refuse(reason, std::string("compose v2 splice self-check: the spliced graph declares no rank-4 ") +
                              "lip_delivery" + " input — not a compose v2 graph");
  if (canvas) *canvas = static_cast<int>(last);
  if (batch) *batch = static_cast<int>(first);
  // Comes after the last check that can refuse, so a refused splice leaves the member's bytes as
  // they were.
  member.swap(out);
  return true;
}

}  // namespace

// Entry point. On false, `reason` says why, the member is unchanged and both sizes are 0. `canvas`
// and `batch` may be null; on success they receive the last and first dimension of the
// `lip_delivery` input.
bool spliceComposeV2(std::vector<uint8_t>& member, const std::vector<uint8_t>& structure, std::string& reason,
                     const std::string& sourceSha256, int* canvas, int* batch, const std::string& structureSha256) {
  reason.clear();
  if (canvas) *canvas = 0;
  if (batch) *batch = 0;
  // Turns exceptions thrown while parsing or building into an ordinary refusal, so callers handle
  // one kind of failure.
  try {
    return splice(member, structure, reason, sourceSha256, canvas, batch, structureSha256);
  } catch (const std::exception& e) {
    reason = std::string("compose v2 splice: unreadable protobuf (") + e.what() + ")";
    if (canvas) *canvas = 0;
    if (batch) *batch = 0;
    return false;
  }
}

}  // namespace zo
