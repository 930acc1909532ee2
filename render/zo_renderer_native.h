// The renderer's branch to the native half-precision engine: whether the engine is
// asked for, whether it takes the director, and how a batch reaches it.
#pragma once

#include <memory>
#include <string>

namespace zo {

struct Manifest;
class Identity;

// A director served by the native engine instead of onnxruntime.
class NativeDirector {
 public:
  virtual ~NativeDirector() = default;
  virtual int batch() const = 0;
  // Items 0 .. n-1 into the returned crops (batch() x 3 x crop x crop floats); the
  // items above n keep what earlier calls left. A call while another runs is refused
  // with a std::runtime_error (OneRenderAtATime).
  virtual const float* render(const Identity& identity, const int* srcIdx, const float* kpSource,
                              const float* kpDriving, int n) = 0;
};

// The engine is asked for: ep is exactly "neon", or ep is empty and ZO_CONV_BACKEND
// is "neon".
bool nativeRequested(const std::string& ep);

// The engine's director when it takes the graph; null, after its note, when the
// renderer must go on with onnxruntime. Throws when the engine refuses outright: a
// crop other than 512, an identity without a warp prior, or the engine's own
// refusals of the model.
std::unique_ptr<NativeDirector> takeNativeDirector(const Manifest& manifest, const Identity& identity,
                                                   const std::string& modelKey, int threads);

// Refuses (std::runtime_error) an identity that has no warp prior for a graph that
// reads one: neither a mapped P.f16 nor a prior video to stream.
void requireWarpPrior(const Identity& identity);

}  // namespace zo
