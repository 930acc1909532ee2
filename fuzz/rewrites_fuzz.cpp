// Model bytes from anywhere through every load-time rewrite: each either leaves
// the bytes exactly as they were, or writes a model that reads back; malformed
// bytes give one of the three wire texts, and the compose-v2 splice never throws.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "fuzz/model_reads_back.h"
#include "zo/zo_rewrites.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

bool isWireText(const char* what) {
  return std::strcmp(what, "onnx: bad varint") == 0 || std::strcmp(what, "onnx: truncated") == 0 ||
         std::strcmp(what, "onnx: bad wire type") == 0;
}

// True when the guard every rewrite asks first lets the model through.
bool rewritable(const Bytes& model) {
  try {
    std::string reason;
    return zo::gsRewritable(model, reason);
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Runs one rewrite on a copy. A refusal or a wire error leaves the copy untouched;
// a rewrite of a graph that reads back gives a graph that reads back (fields a
// rewrite does not look into are copied, malformed or not); nothing the guard
// refuses (repeated graphs, external data, deep nesting) is ever rewritten.
template <class Rewrite>
void check(const Bytes& model, bool modelReads, bool guardPasses, Rewrite rewrite) {
  Bytes work = model;
  bool changed = false;
  try {
    changed = rewrite(work);
  } catch (const std::runtime_error& e) {
    if (!isWireText(e.what())) __builtin_trap();
  }
  if (!changed && work != model) __builtin_trap();
  if (changed && !guardPasses) __builtin_trap();
  if (changed && modelReads && !modelReadsBack(work)) __builtin_trap();
}

}  // namespace

// Heap bound: each rewrite works on a copy of the model and writes at most the
// model again, with names copied once; the harness keeps the original.
constexpr size_t kPerByte = 16, kFixed = 1 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("load-time rewrites", size, kPerByte, kFixed);
  const Bytes model(data, data + size);
  std::string text;
  const bool reads = modelReadsBack(model);
  const bool guard = rewritable(model);
  check(model, reads, guard, [](Bytes& m) { return zo::rewriteGridSampleToFast(m) != 0; });
  check(model, reads, guard, [](Bytes& m) { return zo::normaliseStudentBlend(m) != 0; });
  check(model, reads, guard, [](Bytes& m) { return zo::rewriteHeadCubicResize(m) != 0; });
  check(model, reads, guard, [&](Bytes& m) { return zo::rewriteWarpBlockToCustomOp(m, text) != 0; });
  check(model, reads, guard, [&](Bytes& m) { return zo::rewriteBindLipContour(m, text, nullptr, nullptr); });
  check(model, reads, guard, [&](Bytes& m) {
    std::string boundary;
    Bytes out;
    const int64_t dims[4] = {1, 12, 8, 8};
    if (zo::findSourceConeBoundary(m, boundary) == 1 && zo::buildSourceConePrep(m, boundary, out, text) == 1 &&
        zo::buildSourceConePerFrame(m, boundary, dims, 4, out, text) == 1 && !modelReadsBack(out))
      __builtin_trap();
    return false;
  });
  // The input as the structure, spliced into itself: the splice turns every wire
  // error into a refusal and must not throw.
  Bytes member = model;
  int canvas = 1, batch = 1;
  try {
    const bool spliced = zo::spliceComposeV2(member, model, text, "", &canvas, &batch, "");
    if (!spliced && (member != model || canvas || batch)) __builtin_trap();
    if (spliced && !guard) __builtin_trap();
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
