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
  // items above n keep what earlier calls left.
  virtual const float* render(const Identity& identity, const int* srcIdx, const float* kpSource,
                              const float* kpDriving, int n) = 0;
};

// The engine is asked for: ep is exactly "neon", or ep is empty and ZO_CONV_BACKEND
// is "neon".
bool nativeRequested(const std::string& ep);

// The engine's director when it takes the graph; null, after its note, when the
// renderer must go on with onnxruntime. Throws when the engine refuses outright.
std::unique_ptr<NativeDirector> takeNativeDirector(const Manifest& manifest, const std::string& modelKey,
                                                   int threads);

}  // namespace zo
