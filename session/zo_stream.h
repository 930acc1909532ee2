// The offline stream runner behind zo/zo_stream.h: the handle, the keypoint walk
// over the driver frames, and the run that renders on a producer thread while the
// calling thread pastes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/zo_capi.h"
#include "zo/zo.h"
#include "zo/zo_fca.h"
#include "zo/zo_stream.h"

namespace zo::stream {

struct CtxFree {
  void operator()(zo_ctx* c) const { zo_destroy(c); }
};
struct FcaFree {
  void operator()(zo_fca* f) const { zo_fca_destroy(f); }
};

}  // namespace zo::stream

// Fields in the order they are built; torn down in reverse, the fca model before the context.
struct zo_stream {
  std::unique_ptr<zo_ctx, zo::stream::CtxFree> ctx;  // model key "render", provider ""
  std::unique_ptr<zo_fca, zo::stream::FcaFree> fca;  // on the bundle's fca_stream.onnx
  std::vector<float> xsTarget;  // NT x 63: target keypoints of the source frames
  int32_t NT = 0;
  int32_t W = 0, H = 0;
  int32_t crop = 0;
  int32_t skip = 0;    // leading audio frames computed but not delivered
  float scale = 1.0f;  // applied to every fca delta
};

namespace zo::stream {

constexpr int kFrameSamples = 640;       // 16 kHz / 25 fps
constexpr int kKp = 3 * zo::kHostKpRows;  // keypoint floats per frame

// The stream family's last-error text (zo_stream_last_error).
capi::ErrorText& g_err();

// Audio frames of n samples: ceil(n / 640), 0 for n < 1.
int64_t audioFrames(int64_t n);

// What each delivered frame renders: its driver frame and its source and driven
// keypoints (63 floats each).
struct Walk {
  std::vector<int32_t> si;
  std::vector<float> xs, xd;
  int32_t count() const { return static_cast<int32_t>(si.size()); }
};

// The driver-frame walk over T audio frames of deltas (T x 63): frame d starts at 0
// and advances by one modulo NT after every audio frame, the skipped ones included;
// audio frame t >= skip becomes output frame t - skip with source keypoints
// xsTarget[d] and driven keypoints scale x delta[t] + xsTarget[d].
Walk walkDriverFrames(const float* deltas, int64_t T, const float* xsTarget, int32_t NT, int32_t skip, float scale);

// Renders every frame of the walk on a producer thread into a ring of 4 crops while
// this thread pastes them in order and calls back. Returns the frames delivered, or
// -1 with the stream's last error set when a render or a paste failed; the producer
// has ended either way.
int runWalk(zo_stream& s, const Walk& walk, zo_stream_frame_cb callback, void* user);

}  // namespace zo::stream
