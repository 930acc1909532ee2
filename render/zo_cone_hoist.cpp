// The split of the per-source-frame part of a director (the source cone) into a
// one-thread preparation session whose result the prefetch ring carries.
#include <stdexcept>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "render/zo_director_ep.h"
#include "render/zo_renderer_impl.h"
#include "zo/zo_identity.hpp"
#include "zo/zo_rewrites.hpp"

namespace zo {
namespace {

// The director's boundary carries the prior and planes derived from it (12 at crop
// 512, 12.58 MB); the ring holds two of them, so more than 64 planes of the crop is
// refused rather than allocated.
constexpr uint64_t kMaxBoundaryPlanes = 64;

// A boundary too large to hold: a refusal of the director, not a reason to keep the
// cone in the graph (the whole graph would then make it on every run).
struct BoundaryTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void checkBoundarySize(const Renderer::Impl& d, const std::string& boundary, const std::vector<int64_t>& dims,
                       size_t floats) {
  const uint64_t plane = static_cast<uint64_t>(d.crop) * static_cast<uint64_t>(d.crop);
  if (floats <= kMaxBoundaryPlanes * plane) return;
  throw BoundaryTooLarge(text::format(
      "Renderer: the source cone of %s yields '%s' [%lld,%lld,%lld,%lld], %zu floats, more than the %llu planes of "
      "the %d x %d crop (%llu floats) a boundary may carry — refusing to hold it in the prefetch ring",
      text::escapeControl(d.modelPath).c_str(), text::escapeControl(boundary).c_str(),
      static_cast<long long>(dims[0]), static_cast<long long>(dims[1]), static_cast<long long>(dims[2]),
      static_cast<long long>(dims[3]), floats, static_cast<unsigned long long>(kMaxBoundaryPlanes), d.crop, d.crop,
      static_cast<unsigned long long>(kMaxBoundaryPlanes * plane)));
}

// The preparation and the per-frame sessions; a failure is the reason the hoist
// gives, so everything from the preparation's options on is caught by the caller.
void splitSessions(Renderer::Impl& d, const std::vector<uint8_t>& bytes, const std::string& boundary,
                   const std::vector<uint8_t>& prep) {
  Ort::Session prepSession(d.env, prep.data(), prep.size(), rendererSessionOptions(1, false));
  const std::vector<DeclaredValue> in = declaredInputs(prepSession);
  if (in.empty() || !in[0].tensor || in[0].dims.size() != 4 || in[0].dims[0] != 1) {
    const long long declared = !in.empty() && !in[0].dims.empty() ? static_cast<long long>(in[0].dims[0]) : 0;
    throw std::runtime_error(text::format("batch-1 lever; this graph declares batch %lld", declared));
  }
  const DeclaredValue out = declaredOutput(prepSession, 0);
  bool staticShape = out.tensor && out.dims.size() == 4;
  for (const int64_t dim : out.dims) staticShape = staticShape && dim > 0;
  if (!staticShape) throw std::runtime_error("boundary shape is not static");
  const size_t floats = tensorElements(out.dims.data(), 4);
  checkBoundarySize(d, boundary, out.dims, floats);
  std::vector<uint8_t> perFrame;
  std::string reason;
  if (!buildSourceConePerFrame(bytes, boundary, out.dims.data(), 4, perFrame, reason)) throw std::runtime_error(reason);
  Ort::Session session(d.env, perFrame.data(), perFrame.size(), d.options);
  d.session = std::move(session);
  d.prepSession = std::move(prepSession);
  d.boundaryName = boundary;
  for (size_t k = 0; k < 4; ++k) d.boundaryDims[k] = out.dims[k];
  d.boundaryFloats = floats;
}

}  // namespace

bool hoistSourceCone(Renderer::Impl& d, const std::vector<uint8_t>& bytes, const DirectorEp& ep, bool warpMoved) {
  const std::string key = text::escapeControl(d.modelKey);
  if (ep.isCpu && warpMoved) {
    log::line(text::format("[zo] source-cone hoist SKIPPED (%s): the warp node subsumes the cone — there is nothing left to hoist",
                           key.c_str()));
    return false;
  }
  if (!ep.isCpu && (ep.units == "all" || ep.units == "gpu")) {
    log::line(text::format("[zo] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU and the 12.58 MB boundary input would cross that partition every frame (measured 0.61x on an M4) — the cone stays in the graph",
                           key.c_str(), text::escapeControl(ep.units).c_str()));
    return false;
  }
  const bool hasPrior = d.identity->hasPriorMap() || !d.identity->priorPath().empty();
  if (!hasPrior || bytes.empty()) return false;

  std::string boundary, reason;
  std::vector<uint8_t> prep;
  const size_t concats = findSourceConeBoundary(bytes, boundary);
  if (concats != 1) {
    reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(concats);
  } else if (buildSourceConePrep(bytes, boundary, prep, reason)) {
    try {
      splitSessions(d, bytes, boundary, prep);
      const std::array<int64_t, 4>& dims = d.boundaryDims;
      log::line(text::format("[zo] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is prefetched per SOURCE FRAME on one spare core (%s)",
                             text::escapeControl(boundary).c_str(), static_cast<long long>(dims[0]),
                             static_cast<long long>(dims[1]), static_cast<long long>(dims[2]),
                             static_cast<long long>(dims[3]), key.c_str()));
      return true;
    } catch (const BoundaryTooLarge&) {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  d.prepSession = Ort::Session{nullptr};
  log::line(text::format("[zo] source-cone hoist NOT applied (%s): %s", key.c_str(), reason.c_str()));
  return false;
}

}  // namespace zo
