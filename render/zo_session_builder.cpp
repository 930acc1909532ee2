// The director's inference session: options and provider, the custom operators,
// the model member read once, the rewrites, the source-cone split and the session.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "graph/gs_wire.h"
#include "graph/zo_rewrite_nodes.h"
#include "render/zo_director_ep.h"
#include "render/zo_director_rewrites.h"
#include "render/zo_model_member.h"
#include "render/zo_renderer_impl.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_rewrites.hpp"

namespace zo {
namespace {

// Compares the first character alone: for c of '1', both "1" and "10" answer true, while an unset
// or empty variable answers false.
bool envFirstIs(const char* name, char c) {
  const char* v = std::getenv(name);
  return v && v[0] == c;
}

// A director runs from its member's bytes alone: tensor data kept in other files
// would be opened by the runtime under a name the model chose, against the host's
// working directory, past every check made here.
void refuseExternalData(const std::vector<uint8_t>& bytes, const std::string& path) {
  // Only the answer none returns normally. tooDeep leaves the switch and reaches the second throw,
  // so a graph that could not be searched to the bottom is refused like one with external data.
  switch (gsModelTensorRefs(gsSliceOf(bytes))) {
    case GsTensorRefs::none:
      return;
    case GsTensorRefs::external:
      throw std::runtime_error("Renderer: " + text::escapeControl(path) +
                               " keeps tensor data in files of its own (external data); a director is loaded from "
                               "its member's bytes alone, so it is refused");
    case GsTensorRefs::tooDeep:
      break;
  }
  throw std::runtime_error("Renderer: " + text::escapeControl(path) +
                           " nests subgraphs too deep to check its tensors for external data, so it is refused");
}

// Writes into d.options, so it must run after those are assigned and before a session is created
// from them. An unset or empty ZO_ORT_PROFILE leaves profiling off, and a runtime_error from the
// stage is logged while the build goes on unprofiled.
void startProfiling(Renderer::Impl& d) {
  d.profiling = false;
  d.profileStage.reset();
  const char* prefix = std::getenv("ZO_ORT_PROFILE");
  if (!prefix || !*prefix) return;
  try {
    d.profileStage = std::make_unique<ProfileStage>(prefix);
  } catch (const std::runtime_error& e) {
    log::line(std::string("[zo_ort_profile] FAILED: ") + e.what());
    return;
  }
  d.options.EnableProfiling(d.profileStage->sessionPrefix().c_str());
  d.profiling = true;
}

// Registers the custom-operator domains; returns whether the grid-sampling rewrite
// is on for this attempt.
bool registerCustomOps(Renderer::Impl& d, const std::vector<uint8_t>& bytes, const std::string& path, bool isCpu) {
  // Stays false while the custom domain is disabled, so the caller does not ask the rewrite for
  // nodes that would have no kernel.
  bool gridSampleRewrite = false;
  if (!customDomainEnabled()) {
    bool baked = false;
    if (!bytes.empty()) {
      try {
        baked = graphHasBakedGridSampleFast(bytes);
      } catch (const std::exception&) {
        baked = true;  // bytes we cannot read may carry it as well
      }
    }
    if (baked) {
      throw std::runtime_error(
          "Renderer: ZO_GS_FAST=0 (or ZENTROVA_LUMENTA2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " +
          text::escapeControl(path) +
          " has com.zentrova::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact itself is non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.");
    }
  } else {
    // A value starting with '0' turns the rewrite off; an unset variable leaves it on. The
    // operator is registered below either way, because a graph may already carry the node.
    gridSampleRewrite = !envFirstIs("ZO_GS_REWRITE", '0');
    if (!gridSampleRewrite && isCpu) {
      log::line(text::format("[zo] ZO_GS_REWRITE=0: load-time std GridSample -> com.zentrova::GridSampleFast rewrite DISABLED (%s); the custom op is still registered, so a baked bundle loads and runs its baked kernel. A standard bundle now runs ORT's own GridSample.",
                             text::escapeControl(d.modelKey).c_str()));
    }
    registerGridSampleFast(d.options);
  }
  registerInt8ConvVNNI(d.options);
  return gridSampleRewrite;
}

}  // namespace

Ort::SessionOptions rendererSessionOptions(int intraOpThreads, bool spin) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(intraOpThreads);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  // The runtime spins by default, so only switching it off needs an entry.
  if (!spin) o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  o.AddConfigEntry("mlas.disable_kleidiai", "1");
  return o;
}

// Options, provider and custom operators come first because a session takes them at its creation.
// The member's bytes are then checked, rewritten, offered to the cone split and loaded. A throw
// part way leaves d partly filled, so each call starts by resetting the cone fields and the
// options.
void buildSession(Renderer::Impl& d, const Manifest& man, const std::string& epText) {
  const DirectorEp ep = parseDirectorEp(epText);
  // bindInputs tests prepSession to decide whether a cone was split off, so one left by an earlier
  // attempt would start a prefetch ring for the wrong graph.
  d.prepSession = Ort::Session{nullptr};
  d.boundaryName.clear();
  d.boundaryDims = {};
  d.boundaryFloats = 0;
  d.options = rendererSessionOptions(d.threads, envFirstIs("ZO_ORT_SPIN", '1'));
  startProfiling(d);
  appendDirectorEp(d.options, ep, man.dir);

  // From the directory the identity was mapped from, opened once.
  ModelMember model = readModelMember(*bundleRootOf(d.identity->manifest()), d.modelKey);
  const std::string path = model.path;
  d.modelPath = path;
  std::vector<uint8_t> bytes = std::move(model.bytes);
  DirectorRewriteInput in;
  in.gridSampleRewrite = registerCustomOps(d, bytes, path, ep.isCpu);
  refuseExternalData(bytes, path);
  d.lipBound = false;
  in.shownKey = text::escapeControl(d.modelKey);
  in.memberName = "model_" + d.modelKey + ".onnx";
  in.lipTemplate = man.lipTemplate;
  in.lip = d.lip.get();
  in.crop = d.crop;
  in.isCpu = ep.isCpu;

  // Edits the bytes in place: the split and the session below both work from the rewritten graph.
  const DirectorRewrites done = rewriteDirector(bytes, in);
  const bool hoisted = hoistSourceCone(d, bytes, ep, done.warp);
  printRewriteNotes(done, in);
  // Taken from what the rewrite did, not from whether d.lip is set: bindInputs binds
  // "lip_delivery" on this flag, and the graph must have that input.
  d.lipBound = done.lipBound();
  // A successful split has already created d.session; loading the whole bytes here would replace
  // it with a director that still contains the cone.
  if (!hoisted) d.session = Ort::Session(d.env, bytes.data(), bytes.size(), d.options);

  d.ep = epText.empty() ? "cpu" : epText;
  log::line(text::format("[zo] director ep=%s (%s)", text::escapeControl(d.ep).c_str(),
                         ep.isCpu ? "ORT CPU EP"
                                  : "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph"));
}

}  // namespace zo
