// zo::Renderer: the order of construction, rendering a batch, and destruction.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "render/zo_renderer_impl.h"
#include "zo/zo_identity.hpp"
#include "zo/zo_pool.hpp"

namespace zo {
namespace {

constexpr size_t kKpFloats = 3 * kHostKpRows;

// onnxruntime's failures keep their text but reach callers as the runtime errors
// every other refusal of the renderer is.
template <class F>
auto ortFailuresAsRuntimeErrors(F&& fn) {
  // Only onnxruntime's own exception type is converted; others pass through unchanged. The return
  // type is deduced, so a lambda with several returns needs the same type in each, hence the casts
  // to const float* in render.
  try {
    return fn();
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

// A host-given key names one member file, never a path out of the bundle.
void checkModelKey(const std::string& modelKey) {
  if (!isPlainMemberName("model_" + modelKey + ".onnx")) {
    throw std::runtime_error("Renderer: model key '" + text::escapeControl(modelKey) +
                             "' does not name a member of the bundle: \"model_\" + key + \".onnx\" must be a plain "
                             "file name");
  }
}

// The binding belongs to a session, so it is released before the sessions are. Assigning an empty
// wrapper frees the object held until then.
void dropSessions(Renderer::Impl& d) {
  d.binding = Ort::IoBinding{nullptr};
  d.session = Ort::Session{nullptr};
  d.prepSession = Ort::Session{nullptr};
}

// The native director is tried first when the text asks for it. If one is made, the function
// returns before any contour, session or input binding exists, so render must hand over to it
// before touching those.
void construct(Renderer::Impl& d, const Manifest& man, const std::string& ep) {
  std::string epText = ep;
  if (nativeRequested(ep)) {
    d.native = takeNativeDirector(man, *d.identity, d.modelKey, d.threads);
    if (d.native) {
      d.ep = "neon";
      d.batch = d.native->batch();
      return;
    }
    // No native director could be made, so the empty text sends the build to the CPU provider.
    epText.clear();
  }
  // Asks onnxruntime to give unused CPU arena memory back at the end of each run that uses these
  // options.
  d.runOptions.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
  // Made before the session because the graph rewrites need the contour; an empty template leaves
  // d.lip null.
  if (!man.lipTemplate.empty()) {
    d.lip = std::make_unique<tessera::LipContour>(tessera::LipContour::fromTemplateJson(man.lipTemplate, d.crop));
  }
  try {
    buildSession(d, man, epText);
  } catch (const std::exception& e) {
    // Only a CoreML text gets a second attempt. A refused text or a failed CPU build goes to the
    // caller, since there is no other provider to fall back to.
    if (epText.rfind("coreml", 0) != 0) throw;
    log::line(text::format("[zo] CoreML EP session refused: %s — falling back to the ORT CPU EP", e.what()));
    // The failed attempt may have left some sessions behind, so they are released before the CPU
    // build fills the same members.
    dropSessions(d);
    buildSession(d, man, "");
  }
  bindInputs(d);
}

// Item `item` of the per-source buffers from source frame si: the pooled features,
// and the feature-synth block or (unless the cone prepares it) the warp prior.
void fillSource(Renderer::Impl& d, int item, int si) {
  const Identity& id = *d.identity;
  const size_t i = static_cast<size_t>(item);
  halfToFloat(id.pooled64(si), d.pooledBuf.data() + i * d.pooledItem, d.pooledItem);
  // With a ring and no feature synth neither buffer is written here: Impl::prepare converts the
  // prior itself, for the frame being prepared.
  if (d.featSynth) halfToFloat(id.fsRed(si), d.fsRedBuf.data() + i * d.fsItem, d.fsItem);
  else if (!d.ring) halfToFloat(id.P(si), d.pRgbBuf.data() + i * d.pItem, d.pItem);
}

// Item `item` of the keypoint buffers, and its lip contour from the driven keypoints.
void fillKeypoints(Renderer::Impl& d, int item, const float* kpSource, const float* kpDriving) {
  const size_t i = static_cast<size_t>(item);
  std::memcpy(d.kpSourceBuf.data() + i * kKpFloats, kpSource, kKpFloats * sizeof(float));
  std::memcpy(d.kpDrivingBuf.data() + i * kKpFloats, kpDriving, kKpFloats * sizeof(float));
  // Each item owns crop x crop floats: with crop 512, item 2 starts at 2 x 512 x 512 = 524288. The
  // cast on the first factor makes the whole product size_t.
  if (d.lipBound) d.lip->contourF32Canvas(kpDriving, d.lipBuf.data() + i * static_cast<size_t>(d.crop) * d.crop);
}

// A fill item of a partial batch repeats item `from` in every buffer it is fed from.
void repeatItem(Renderer::Impl& d, int item, int from) {
  auto copy = [&](std::vector<float>& buf, size_t perItem) {
    // An empty buffer is an input this session does not use, so there is nothing to repeat.
    if (buf.empty()) return;
    std::memcpy(buf.data() + static_cast<size_t>(item) * perItem, buf.data() + static_cast<size_t>(from) * perItem,
                perItem * sizeof(float));
  };
  copy(d.pooledBuf, d.pooledItem);
  copy(d.pRgbBuf, d.pItem);
  copy(d.fsRedBuf, d.fsItem);
  copy(d.kpSourceBuf, kKpFloats);
  copy(d.kpDrivingBuf, kKpFloats);
  copy(d.lipBuf, static_cast<size_t>(d.crop) * d.crop);
}

// If Run throws, neither the time nor the count is added, so the average printed at destruction
// covers completed runs only.
void runTimed(Renderer::Impl& d) {
  const auto before = std::chrono::steady_clock::now();
  d.session.Run(d.runOptions, d.binding);
  const auto after = std::chrono::steady_clock::now();
  d.runMs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count()) / 1e6;
  ++d.runs;
}

}  // namespace

// Keeps a pointer to the identity, not a copy, so the identity must outlive the renderer. No
// session is opened yet; construct does that.
Renderer::Impl::Impl(const Identity& id, const std::string& key, int threadCount, int cropSide)
    : env(ORT_LOGGING_LEVEL_WARNING, "zo"), identity(&id), modelKey(key), threads(threadCount), crop(cropSide) {}

Renderer::Impl::~Impl() {
  ring.reset();  // a preparation in progress finishes first
  if (!profiling) return;
  if (runs > 0) {
    log::line(text::format("[zo_ort_profile] %ld frames: %.2f ms/frame in Session::Run", static_cast<long>(runs),
                           runMs / static_cast<double>(runs)));
  }
  // The session is empty when the native director renders or when construction failed, and then
  // there is no profile to end.
  if (!session) return;
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    // Ending the profiling completes the file and gives its path, so publish can move it only
    // after this. It must also happen before profileStage is destroyed, which removes the private
    // directory. Errors are caught because an exception leaving a destructor ends the process.
    const Ort::AllocatedStringPtr written = session.EndProfilingAllocated(allocator);
    const std::string path = profileStage ? profileStage->publish(written.get()) : std::string(written.get());
    log::line("[zo_ort_profile] " + path);
  } catch (const std::exception& e) {
    log::line(std::string("[zo_ort_profile] FAILED: ") + e.what());
  }
}

Renderer::Renderer(const Manifest& manifest, const Identity& identity, const std::string& modelKey, int threads,
                   const std::string& ep) {
  checkModelKey(modelKey);
  ortFailuresAsRuntimeErrors([&] {
    // Comes before Impl, whose constructor already creates an onnxruntime environment.
    ort::api();
    // A thread count below 1 means the pool's own count.
    impl_ = std::make_unique<Impl>(identity, modelKey, threads < 1 ? pool::threads() : threads, manifest.crop);
    construct(*impl_, manifest, ep);
  });
}

// Defined here, where Impl is a complete type, as destroying it requires.
Renderer::~Renderer() = default;

// Expects n source indices and n blocks of kKpFloats in each keypoint array. On the onnxruntime
// paths the result points into the renderer's own buffer, which the next call overwrites.
const float* Renderer::render(const int* srcIdx, const float* kpSource, const float* kpDriving, int n) {
  Impl& d = *impl_;
  if (n < 1 || n > d.batch) throw std::runtime_error("render: bad n");
  const int frames = d.identity->nt;
  for (int i = 0; i < n; ++i) {
    // Every index is checked before any buffer is filled, because the fill steps use it to address
    // the identity's data unchecked.
    if (srcIdx[i] < 0 || srcIdx[i] >= frames) {
      throw std::runtime_error(text::format("render: source frame %d of item %d is outside the identity's %d frames",
                                            srcIdx[i], i, frames));
    }
  }
  if (d.native) return d.native->render(*d.identity, srcIdx, kpSource, kpDriving, n);
  return ortFailuresAsRuntimeErrors([&] {
    if (d.ring) {
      const int si = srcIdx[0];
      // The slot is known only inside the first callback, so the boundary input is bound there, to
      // the tensor that prepare uses as its output. This path reads item 0 alone.
      d.ring->render(si, frames, d.predictor, [&](int slot) {
        d.binding.BindInput(d.boundaryName.c_str(), d.slots[static_cast<size_t>(slot)].tensor);
        fillSource(d, 0, si);
        fillKeypoints(d, 0, kpSource, kpDriving);
      }, [&] { runTimed(d); });
      return static_cast<const float*>(d.rgbBuf.data());
    }
    for (int i = 0; i < d.batch; ++i) {
      // The graph runs on its full batch, so unused places repeat the last real item: with batch 4
      // and n 2, items 2 and 3 copy item 1. Going upwards ensures that item is already filled.
      if (i >= n) {
        repeatItem(d, i, n - 1);
        continue;
      }
      fillSource(d, i, srcIdx[i]);
      fillKeypoints(d, i, kpSource + static_cast<size_t>(i) * kKpFloats,
                    kpDriving + static_cast<size_t>(i) * kKpFloats);
    }
    runTimed(d);
    return static_cast<const float*>(d.rgbBuf.data());
  });
}

int Renderer::batch() const { return impl_->batch; }
// The text belongs to impl_, so the pointer is valid only while the renderer lives.
const char* Renderer::ep() const { return impl_->ep.c_str(); }
const char* Renderer::backend() const { return impl_->native ? "neon" : "ort"; }
const char* Renderer::directorNote() const { return impl_->note.c_str(); }

// Runs the first part of the graph for source frame si and leaves its result in the slot's tensor.
// It has its own session, binding and run options, apart from those runTimed uses. With a ring,
// fillSource does not write pRgbBuf, so the frame converted here is not overwritten from there.
void Renderer::Impl::prepare(int si, int slot) {
  halfToFloat(identity->P(si), pRgbBuf.data(), pItem);
  prepBinding.BindOutput(boundaryName.c_str(), slots[static_cast<size_t>(slot)].tensor);
  prepSession.Run(prepRunOptions, prepBinding);
}

}  // namespace zo
