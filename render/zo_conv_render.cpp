// Engine::render: phase A per item, the basis product over column chunks, and the
// full-resolution stage per item, each stage a dispatch on the engine's pool that
// starts when the previous one has finished. Every task writes only its item's
// slots, its own chunks or its worker's record, so no result depends on which
// worker runs which task.
#include <algorithm>
#include <stdexcept>

#include "render/zo_conv_engine.h"
#include "render/zo_conv_images.h"
#include "zo/zo_simd.hpp"

namespace zo::conv {

namespace {

constexpr int kBasisTasks = 48;
constexpr int kChunksPerTask = kBasisChunks / kBasisTasks;  // 256 chunks, 4096 columns
constexpr int kItemGroup = 4;                               // the basis product's items per pass

}  // namespace

void Engine::stagePhaseA(const uint16_t* const* pooled64, const float* kpSource, const float* kpDriving, int n) {
  pool->dispatch(n, [&](int item, int worker) {
    Scratch& s = scratch[static_cast<size_t>(worker)];
    s.ensureSized();
    const size_t at = static_cast<size_t>(item) * kKpFloats;
    phaseA(s, pooled64[item], kpSource + at, kpDriving + at, item);
  });
}

void Engine::stageBasis(int n) {
  const int nPad = (n + kItemGroup - 1) / kItemGroup * kItemGroup;
  const size_t used = static_cast<size_t>(n) * kBasisRows;
  zo::simd::f32ToF16(basisWeights.data(), basisWeightsHalf.data(), used);
  std::fill(basisWeightsHalf.begin() + static_cast<ptrdiff_t>(used),
            basisWeightsHalf.begin() + static_cast<ptrdiff_t>(nPad) * kBasisRows, half{0});
  pool->dispatch(kBasisTasks, [&](int task, int) {
    const int c0 = task * kChunksPerTask;
    basisGemm(c0, std::min(c0 + kChunksPerTask, kBasisChunks), nPad);
  });
}

void Engine::stageFullResolution(const uint16_t* const* P, int n, float* out) {
  pool->dispatch(n, [&](int item, int worker) {
    Scratch& s = scratch[static_cast<size_t>(worker)];
    s.ensureSized();
    fullResolution(s, P[item], out + static_cast<size_t>(item) * kCropFloats, item);
  });
}

void Engine::render(const uint16_t* const* pooled64, const uint16_t* const* P, const float* kpSource,
                    const float* kpDriving, int n, float* out) {
  const OneRenderAtATime::Hold call(renderCalls);
  if (n < 1 || n > batch_) throw std::runtime_error("zo_conv: bad n");
  stagePhaseA(pooled64, kpSource, kpDriving, n);
  stageBasis(n);
  stageFullResolution(P, n, out);
}

}  // namespace zo::conv
