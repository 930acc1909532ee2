// Load-time rewrites of the director graph, on a model's bytes in memory. A rewrite
// never fails a load: it returns a count (or true), or 0 (false) with its reason
// where it gives one, and then the bytes stay exactly as they were. Malformed bytes
// throw the wire reader's "onnx: ..." errors (the compose-v2 splice alone turns
// them into a refusal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zo/zo_export.h"

namespace zo {

// --- grid sampling, student blend, head upsampling ---------------------------

// True when some node is com.zentrova::GridSampleFast.
ZO_API bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);
// Standard bilinear/border/align_corners=0 GridSample nodes become GridSampleFast;
// the domain is imported once. Returns the nodes rewritten. With ZO_GS_FAST off the
// domain is not registered, so nothing is rewritten and `reason` (when given) says so.
ZO_API size_t rewriteGridSampleToFast(std::vector<uint8_t>& model, std::string* reason = nullptr);
// The student's "/s2/blend" MatMul becomes a Gemm. Only where both operands are
// declared 2-D; a blend left alone for that gets its reason (when asked for).
ZO_API size_t normaliseStudentBlend(std::vector<uint8_t>& model, std::string* reason = nullptr);
// The head's cubic x2 Resize becomes Pad(edge) + depthwise 5x5 Conv + DepthToSpace.
// A model the rewrite may not touch (see gsRewritable) gets its reason when asked for.
ZO_API size_t rewriteHeadCubicResize(std::vector<uint8_t>& model, std::string* reason = nullptr);

// --- source cone and warp block -----------------------------------------------

struct ZO_API WarpBlock {
  std::string boundary;  // output of the cone's Concat, the sampler's input 0
  std::string grid;      // the sampler's input 1
  std::string exit;      // the one value the recombination leaves through
  uint64_t count = 0;    // the sampler, its Slices and the recombination
};

// Concat nodes reading "P_rgb": 1 names the boundary; any other count leaves it empty.
ZO_API size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary);
// The cone alone: "P_rgb" in, the boundary out. 1, or 0 and a reason.
ZO_API size_t buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary,
                                  std::vector<uint8_t>& out, std::string& err);
// The graph without the cone, taking the boundary as an input of the given dims.
ZO_API size_t buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary,
                                      const int64_t* dims, size_t rank, std::vector<uint8_t>& out,
                                      std::string& err);
ZO_API size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& err);
// The cone, the sampler and its recombination become one WarpDirector node. Returns
// the nodes removed, or 0 with a reason and the model untouched.
ZO_API size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& err);

// --- lip contour and compose v2 ---------------------------------------------------

// Binds Min(alpha, lip_delivery) into the compose. Reports the canvas S and batch B
// of the added [B, 1, S, S] input; either pointer may be null.
ZO_API bool rewriteBindLipContour(std::vector<uint8_t>& model, std::string& reason, int* canvas, int* batch);
// Splices a compose-v2 structure built for exactly these member bytes. An empty
// digest skips the check that uses it.
ZO_API bool spliceComposeV2(std::vector<uint8_t>& member, const std::vector<uint8_t>& structure,
                            std::string& reason, const std::string& sourceSha256, int* canvas, int* batch,
                            const std::string& structureSha256);

}  // namespace zo
