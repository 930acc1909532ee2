// Engine::render: the render loop over the three stages.
#include <stdexcept>

#include "render/zo_conv_engine.h"

namespace zo::conv {

void Engine::render(const uint16_t* const* pooled64, const uint16_t* const* P, const float* kpSource,
                    const float* kpDriving, int n, float* out) {
  (void)pooled64;
  (void)P;
  (void)kpSource;
  (void)kpDriving;
  (void)out;
  if (n < 1 || n > batch_) throw std::runtime_error("zo_conv: bad n");
  // Phase A, the stage-2 driver and the full-resolution stage are not built yet.
  throw std::runtime_error("zo_conv: the native render loop is not built yet");
}

}  // namespace zo::conv
