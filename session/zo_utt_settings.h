// The session's settings, fixed at creation, the decisions of the scheduler that
// depend on counts alone, and the two places where tests put fakes (the motion
// engine's family and the renderers).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/zo_motion_source.h"
#include "session/zo_utt_records.h"
#include "zo/zo_utt.h"

namespace zo {
class Renderer;
}

namespace zo::utt {

// A motion engine family as the session drives it: the motion-source calls, and
// the driver frames an engine walks, which must be the bundle's.
struct EngineFamily {
  const MotionSourceOps* ops;
  int32_t (*frames)(void* handle);
};
const EngineFamily& a2xFamily();
// a2x when the motion directory holds its streaming encoder, else the motion pipeline.
const EngineFamily& familyFor(const std::string& motionDir);

// A renderer of face crops as the session uses one (zo::Renderer's shape).
class CropRenderer {
 public:
  virtual ~CropRenderer() = default;
  // n crops of 3 x crop x crop floats, valid until the next call. Throws.
  virtual const float* render(const int* srcIdx, const float* kpSource, const float* kpDriving, int n) = 0;
  virtual int batch() const = 0;
  virtual std::string ep() const = 0;
  virtual std::string note() const = 0;
};
// The context's director, borrowed; a steady chunk renderer, owned.
std::unique_ptr<CropRenderer> borrowedRenderer(Renderer& r);
std::unique_ptr<CropRenderer> ownedRenderer(std::unique_ptr<Renderer> r);

// Where tests put fakes; empty members take the library's own.
struct Seams {
  const EngineFamily* engine = nullptr;  // else chosen by the motion directory
  std::function<std::unique_ptr<CropRenderer>(zo_ctx&)> director;  // else the context's, built when missing
  std::function<std::unique_ptr<CropRenderer>(zo_ctx&, const std::string& key)> steady;  // else a zo::Renderer
  // Milliseconds of every time the session keeps (pushes, the silence time-out, render
  // and hand-off times, latencies); else nowMs. Its pacing (2 ms slices, engine polls)
  // always runs on the steady clock.
  std::function<double()> clock;
};

// The session's settings, fixed at creation.
struct Settings {
  std::string motionDir;
  std::string ep;
  std::string steadyKey;        // "-": no steady chunk renderer
  int32_t engineThreads = 1;
  int32_t eager = -1;           // -1: unset
  bool hybrid = false;
  int32_t rampFrames = 6;
  int32_t interruptRampFrames = 4;
  double silenceMs = 600;       // -1: never
  const EngineFamily* family = nullptr;
  bool pipeline = false;        // paste on its own thread
  int32_t onsetFrame = -1;      // driver frame of every onset; -1: none
  std::vector<float> target;    // NT x 63 target keypoints, or empty (no ramps)
};

// Reads the options and the environment (ZO_UTT_PIPELINE_PASTE, ZO_STEADY_MODEL,
// ZO_UTT_ONSET_SI, ZO_UTT_HYBRID) and the motion directory's target keypoints.
// Throws std::runtime_error "opts.motion_dir required".
Settings readSettings(const zo_ctx& ctx, const zo_utt_opts& opts, const EngineFamily* engine);

// The decisions of the scheduler that depend on counts alone.
// Hybrid eager: 3 low, 24 high; ahead above 23 goes high, below 12 goes low again.
int32_t hybridEager(int32_t ahead, int32_t& high);
// Frames of the next speech render: the steady batch when that many are buffered,
// 0 to wait for a full batch the engine holds and a reply in flight brings, else 1.
int32_t speechBatch(int32_t buffered, int32_t backlog, int32_t capacity, bool requestInFlight);

}  // namespace zo::utt
