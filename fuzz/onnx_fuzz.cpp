// Model bytes from anywhere: every wire reader and the re-emitter must either
// succeed or throw one of the three wire texts, and never read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "graph/gs_wire.h"
#include "zo/zo_graph.hpp"

namespace {

bool isWireText(const char* what) {
  return std::strcmp(what, "onnx: bad varint") == 0 || std::strcmp(what, "onnx: truncated") == 0 ||
         std::strcmp(what, "onnx: bad wire type") == 0;
}

void exercise(const std::vector<uint8_t>& model) {
  const zo::GsSlice graph = zo::gsGraphOf(model);
  std::vector<zo::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  zo::gsReadGraph(graph, nodes, inits, inputs);
  std::vector<uint8_t> drop(nodes.size());
  for (size_t i = 0; i < drop.size(); i += 2) drop[i] = 1;
  const std::string name = nodes.empty() || nodes[0].outs.empty() ? "boundary" : nodes[0].outs[0];
  const int64_t dims[4] = {1, -1, 0, 7};
  zo::GsGraphEdit edit;
  edit.drop = &drop;
  edit.onlySourceInput = model.size() % 2 == 0;
  edit.dropSourceInput = model.size() % 3 == 0;
  edit.dropOutputs = true;
  edit.addName = &name;
  edit.addDims = dims;
  edit.addRank = 4;
  edit.addField = 11;
  std::vector<uint8_t> out;
  zo::gsRebuild(model, edit, out);
  // What was rebuilt must read back.
  std::vector<zo::GsNodeInfo> again;
  inits.clear();
  inputs.clear();
  zo::gsReadGraph(zo::gsGraphOf(out), again, inits, inputs);
  if (again.size() > nodes.size()) __builtin_trap();
  std::string reason;
  zo::gsRewritable(model, reason);
}

}  // namespace

// Heap bound: the harness's copy, the node list (names copied once), the rebuilt
// model (at most the model and the added input) and its reading again.
constexpr size_t kPerByte = 16, kFixed = 1 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("model wire reader", size, kPerByte, kFixed);
  const std::vector<uint8_t> model(data, data + size);
  try {
    exercise(model);
  } catch (const std::runtime_error& e) {
    if (!isWireText(e.what())) __builtin_trap();
  }
  if (zo::sha256Hex(data, size).size() != 64) __builtin_trap();
  return 0;
}
