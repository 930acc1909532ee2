/*
 * Edits a director's model bytes in place and records which edits took effect. The lip contour can
 * enter the graph in two ways: a compose splice tried first, and a simpler bind tried last and
 * only when the splice did not happen. The warp and grid-sampling edits are limited to the CPU
 * provider, while the blend and head edits run for any provider. An edit that fails normally
 * leaves the session loadable and logs its reason; only a canvas of the wrong side throws.
 */
#include "render/zo_director_rewrites.h"

#include <cstdlib>
#include <stdexcept>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "mouth/zo_compose_v2.h"
#include "mouth/zo_lip_contour.h"
#include "zo/zo_rewrites.hpp"

namespace zo {
namespace {

const char* kLipTemplateMember = "lip_template.v1.json";

// For a non-empty reason the pointer leads into the caller's string, so it must be used while that
// string lives unchanged.
const char* orNoReason(const std::string& reason) { return reason.empty() ? "no reason given" : reason.c_str(); }

// A contour rasterised on the crop must meet a graph canvas of the same side.
void checkCanvas(int canvas, int crop, const char* head, const char* tail) {
  // Called once a rewrite has reported success. A mismatch throws instead of returning false,
  // because false would let the caller carry on with a graph whose canvas cannot take the contour.
  if (canvas == crop) return;
  throw std::runtime_error(head + std::to_string(canvas) + " and this bundle's manifest declares crop " +
                           std::to_string(crop) + tail);
}

// Only the first character counts: unset, empty, "0" and "0x1" mean off, while "1" and "on" mean
// on.
bool warpNodeRequested() {
  const char* v = std::getenv("ZO_WARP_NODE");
  return v && v[0] != '\0' && v[0] != '0';
}

// Returns true only when the structure was found, the splice succeeded and the canvas matched.
// Without a contour or without bytes it leaves quietly, and bindLipContour later reports a missing
// contour.
bool spliceFromTemplate(std::vector<uint8_t>& bytes, const DirectorRewriteInput& in) {
  if (!in.lip || bytes.empty()) return false;
  std::vector<uint8_t> structure;
  std::string sourceSha, reason, structureSha;
  const int found =
      tessera::composeV2StructureFromTemplate(in.lipTemplate, in.memberName, structure, sourceSha, reason, &structureSha);
  // Zero ends here without a note. A negative result skips the splice, and a failed splice falls
  // out of the block below; both reach the note with whatever reason was filled in.
  if (found == 0) return false;
  if (found > 0) {
    int canvas = 0;
    if (spliceComposeV2(bytes, structure, reason, sourceSha, &canvas, nullptr, structureSha)) {
      checkCanvas(canvas, in.crop, "Renderer: the compose v2 graph's lip_delivery canvas is ",
                  " — refusing to feed a lip contour rasterised on the wrong canvas");
      return true;
    }
  }
  log::line(text::format("[zo] !!! compose v2 NOT spliced (%s): %s — this session falls back to the load-time lip-contour bind (staged rollout)",
                         in.shownKey.c_str(), orNoReason(reason)));
  return false;
}

bool moveWarpBlock(std::vector<uint8_t>& bytes, const DirectorRewriteInput& in) {
  // Either condition missing is a normal setup and not a failed rewrite, so nothing is logged.
  if (!warpNodeRequested() || !in.isCpu) return false;
  std::string reason;
  // The count of removed nodes doubles as the success flag: zero means the block stayed as it was,
  // and the reason goes into the note.
  const size_t removed = rewriteWarpBlockToCustomOp(bytes, reason);
  if (removed > 0) {
    log::line(text::format("[zo] director warp -> com.zentrova::WarpDirector (%zu nodes removed, the source cone with them)",
                           removed));
    return true;
  }
  log::line(text::format("[zo] director warp NOT moved to one node (%s) — the graph loads exactly as it did before",
                         orNoReason(reason)));
  return false;
}

// Both false results still let the session load; the graph then keeps its own ellipse for the
// compose alpha.
bool bindLipContour(std::vector<uint8_t>& bytes, const DirectorRewriteInput& in) {
  if (!in.lip) {
    log::line(text::format("[zo] !!! compose alpha: ELLIPSE (%s) — this bundle carries no %s, so the director generates the over-covering elliptical region the contour replaces. BACKFILL IT: models/lumenta-2/tools/carry_lip_template_fleet",
                           in.shownKey.c_str(), kLipTemplateMember));
    return false;
  }
  std::string reason;
  int canvas = 0;
  if (rewriteBindLipContour(bytes, reason, &canvas, nullptr)) {
    checkCanvas(canvas, in.crop, "Renderer: the director's compose canvas is ",
                " — refusing to bind a lip contour rasterised on the wrong canvas");
    return true;
  }
  log::line(text::format("[zo] !!! lip contour NOT bound to the compose alpha (%s): %s — this session serves the graph's own ELLIPSE",
                         in.shownKey.c_str(), orNoReason(reason)));
  return false;
}

}  // namespace

// The splice goes first, while no other rewrite here has touched the bytes, because its structure
// is bound by sha to this member. Its result also decides whether the bind at the end runs.
DirectorRewrites rewriteDirector(std::vector<uint8_t>& bytes, const DirectorRewriteInput& in) {
  DirectorRewrites done;
  done.spliced = spliceFromTemplate(bytes, in);
  done.warp = moveWarpBlock(bytes, in);
  // When skipped, the count stays 0, which changedGraph and the notes read as not applied.
  if (in.gridSampleRewrite && in.isCpu) done.gsCount = rewriteGridSampleToFast(bytes);
  done.blendCount = normaliseStudentBlend(bytes);
  done.headCount = rewriteHeadCubicResize(bytes);
  // A spliced graph already takes the contour through lip_delivery, so binding it again is left
  // out. At most one of the two flags is therefore true, and lipBound covers both.
  if (!done.spliced) done.lipContourBound = bindLipContour(bytes, in);
  return done;
}

// Needs the same input that rewriteDirector was given: in.lip is dereferenced without a check
// below, which holds because spliced and lipContourBound are set only when it is not null. The
// warp has no note here, since moveWarpBlock logs its own success.
void printRewriteNotes(const DirectorRewrites& done, const DirectorRewriteInput& in) {
  const char* key = in.shownKey.c_str();
  if (done.gsCount > 0) {
    log::line(text::format("[zo] std GridSample -> com.zentrova::GridSampleFast load-time rewrite: %zu node(s) (%s)",
                           done.gsCount, key));
  }
  if (done.blendCount > 0) {
    log::line(text::format("[zo] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) — a pre-2026-09-11 student; as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes the GPU",
                           done.blendCount, key));
  }
  if (done.headCount > 0) {
    log::line(text::format("[zo] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu node(s) (%s) — the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP and no CoreML/NNAPI EP can claim it",
                           done.headCount, key));
  }
  if (done.spliced) {
    log::line(text::format("[zo] compose: COMPOSE V2 (%s) — lip contour + mouth-window compose + seam match, spliced at load from the structure %s carries (sha-bound to this member); lip_delivery fed from the %s contour, %d verts, feather %.1f px",
                           key, kLipTemplateMember, in.lip->hasMap() ? "lip-map-v1" : "plate-template-v1",
                           in.lip->nv(), static_cast<double>(in.lip->featherPx())));
  }
  if (done.lipContourBound) {
    log::line(text::format("[zo] compose alpha: LIP CONTOUR (%s) — Min(a, lip_delivery) bound at load, %d verts, feather %.1f px; the graph's ellipse is not reachable in this session",
                           key, in.lip->nv(), static_cast<double>(in.lip->featherPx())));
  }
}

}  // namespace zo
