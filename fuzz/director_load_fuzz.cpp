// Model bytes from anywhere through the director's check for external data, its
// load-time rewrites in their order, each on what the one before left, then the
// source-cone split of the result: only the wire texts and the renderer's two canvas refusals may be thrown,
// bytes no rewrite changed stay exactly as they were, and a changed graph reads back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "fuzz/model_reads_back.h"
#include "graph/gs_wire.h"
#include "mouth/zo_lip_contour.h"
#include "render/zo_director_rewrites.h"
#include "zo/zo_rewrites.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

const char kLipTemplate[] =
    "{\"format\": \"lip-template-v1\", \"edge\": \"outward\", \"canvas\": 32, \"feather_px\": 2, "
    "\"u_canon\": [[-1, 0], [0, -1], [1, 0], [0, 1]]}";

bool expected(const char* what) {
  for (const char* text : {"onnx: bad varint", "onnx: truncated", "onnx: bad wire type"}) {
    if (std::strcmp(what, text) == 0) return true;
  }
  return std::strncmp(what, "Renderer: the director's compose canvas is ", 43) == 0 ||
         std::strncmp(what, "Renderer: the compose v2 graph's lip_delivery canvas is ", 56) == 0;
}

}  // namespace

// Heap bound: the harness's copy and the rewrite's working copy, the source-cone
// prep and per-frame graphs (each at most the model again) and the tensor
// references; the fixed part covers the lip contour and the names.
constexpr size_t kPerByte = 16, kFixed = 1 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("director load", size, kPerByte, kFixed);
  static const zo::tessera::LipContour lip = zo::tessera::LipContour::fromTemplateJson(kLipTemplate, 32);
  const Bytes model(data, data + size);
  const bool reads = modelReadsBack(model);
  try {
    // Every tensor of every graph and function is looked at, at a bounded depth.
    (void)zo::gsModelTensorRefs(zo::gsSliceOf(model));
  } catch (const std::runtime_error& e) {
    if (!expected(e.what())) __builtin_trap();
  } catch (...) {
    __builtin_trap();
  }
  zo::DirectorRewriteInput in;
  in.shownKey = "fuzz";
  in.memberName = "model_fuzz.onnx";
  in.lipTemplate = kLipTemplate;
  in.lip = &lip;
  in.crop = 32;
  Bytes work = model;
  zo::DirectorRewrites done;
  try {
    done = zo::rewriteDirector(work, in);
  } catch (const std::runtime_error& e) {
    if (!expected(e.what())) __builtin_trap();
    return 0;
  } catch (...) {
    __builtin_trap();
  }
  if (!done.changedGraph() && work != model) __builtin_trap();
  if (done.changedGraph() && reads && !modelReadsBack(work)) __builtin_trap();
  try {
    std::string boundary, reason;
    Bytes prep, perFrame;
    const int64_t dims[4] = {1, 6, 32, 32};
    if (zo::findSourceConeBoundary(work, boundary) == 1 && zo::buildSourceConePrep(work, boundary, prep, reason) == 1 &&
        zo::buildSourceConePerFrame(work, boundary, dims, 4, perFrame, reason) == 1 && reads &&
        (!modelReadsBack(prep) || !modelReadsBack(perFrame)))
      __builtin_trap();
  } catch (const std::runtime_error& e) {
    if (!expected(e.what())) __builtin_trap();
  }
  return 0;
}
