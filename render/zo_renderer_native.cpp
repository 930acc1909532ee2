// The native half-precision engine as the renderer's director: chosen by the ep text
// or ZO_CONV_BACKEND, refused back to onnxruntime with a note when it cannot run
// here or the graph is not its topology. The engine reads the mapped priors in
// place; streamed prior frames are copied into a staging array of exactly n items.
#include "render/zo_renderer_native.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "render/zo_conv.h"
#include "render/zo_model_member.h"
#include "zo/zo_identity.hpp"

namespace zo {

namespace {

constexpr int kNativeCrop = 512;

class EngineDirector final : public NativeDirector {
 public:
  EngineDirector(std::unique_ptr<ConvBackend> conv, int crop)
      : conv_(std::move(conv)),
        batch_(conv_->batch()),
        pItem_(3 * static_cast<size_t>(crop) * static_cast<size_t>(crop)),
        rgb_(static_cast<size_t>(batch_) * pItem_),
        pooledPtrs_(static_cast<size_t>(batch_)),
        pPtrs_(static_cast<size_t>(batch_)) {}

  int batch() const override { return batch_; }

  const float* render(const Identity& identity, const int* srcIdx, const float* kpSource, const float* kpDriving,
                      int n) override {
    // Taken before the staging: a second caller, refused here, must not rewrite the
    // pointers and the staged prior frames the running call's engine reads.
    const OneRenderAtATime::Hold call(calls_);
    const bool streamed = !identity.hasPriorMap();
    if (streamed) pStaging_.resize(static_cast<size_t>(n) * pItem_);
    for (int i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>(i);
      pooledPtrs_[at] = identity.pooled64(srcIdx[i]);
      if (streamed) {
        // A streamed frame is the calling thread's copy until its next prior read.
        identity.copyP(srcIdx[i], pStaging_.data() + at * pItem_);
        pPtrs_[at] = pStaging_.data() + at * pItem_;
      } else {
        pPtrs_[at] = identity.P(srcIdx[i]);
      }
    }
    conv_->render(pooledPtrs_.data(), pPtrs_.data(), kpSource, kpDriving, n, rgb_.data());
    return rgb_.data();
  }

 private:
  std::unique_ptr<ConvBackend> conv_;
  int batch_;
  size_t pItem_;
  std::vector<float> rgb_;
  std::vector<const uint16_t*> pooledPtrs_, pPtrs_;
  std::vector<uint16_t> pStaging_;
  OneRenderAtATime calls_;
};

}  // namespace

bool nativeRequested(const std::string& ep) {
  if (ep == "neon") return true;
  if (!ep.empty()) return false;
  const char* v = std::getenv("ZO_CONV_BACKEND");
  return v && std::string(v) == "neon";
}

std::unique_ptr<NativeDirector> takeNativeDirector(const Manifest& manifest, const Identity& identity,
                                                   const std::string& modelKey, int threads) {
  if (!ConvBackend::available()) {
    log::line("[zo] fp16 NEON backend requested but unavailable on this build/CPU; using ORT");
    return nullptr;
  }
  // Read once, confined to the bundle: the graph judged is the graph the engine runs.
  // From the directory the identity was mapped from, opened once.
  const std::vector<uint8_t> model = readModelMember(*bundleRootOf(identity.manifest()), modelKey).bytes;
  if (!ConvBackend::graphSupported(model.data(), model.size())) {
    log::line(
        text::format("[zo] NEON backend refused: %s is not the fused m4b graph (golden/unified director?); "
                     "using ORT",
                     text::escapeControl(modelKey).c_str()));
    return nullptr;
  }
  if (manifest.crop != kNativeCrop) throw std::runtime_error("zo_conv: only crop=512 m4b bundles");
  requireWarpPrior(identity);
  return std::make_unique<EngineDirector>(ConvBackend::create(model, threads), manifest.crop);
}

}  // namespace zo
