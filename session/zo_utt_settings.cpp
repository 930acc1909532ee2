// A session's settings: the options with their defaults, the environment's say,
// and the motion directory's target keypoints.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/zo_file.h"
#include "bundle/zo_bundle.h"
#include "frame/zo_capi_ctx.h"
#include "frame/zo_capi_events.h"
#include "session/zo_utt_settings.h"

namespace zo::utt {
namespace {

constexpr const char* kDefaultSteadyKey = "b24_fp32";
constexpr int32_t kDefaultRampFrames = 6;
constexpr int32_t kDefaultInterruptRampFrames = 4;
constexpr double kDefaultSilenceMs = 600;  // 0.6 s without a push ends an utterance
constexpr int32_t kHybridEager = -2;

// A base-10 integer from the environment: nothing when unset or empty, and (digits
// required) nothing when no number stands at its start.
std::optional<long> envDigits(const char* name, bool digitsRequired) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v && digitsRequired) return std::nullopt;
  return n;
}

bool pipelineFlag(bool a2x) {
  const char* v = std::getenv("ZO_UTT_PIPELINE_PASTE");
  if (v == nullptr) return a2x;
  return std::strtol(v, nullptr, 10) != 0;  // no digits: inline
}

std::string steadyKey(const char* option) {
  if (const char* v = std::getenv("ZO_STEADY_MODEL")) return v;
  return option != nullptr && *option != '\0' ? option : kDefaultSteadyKey;
}

int32_t onsetFrame(int32_t nt) {
  const std::optional<long> v = envDigits("ZO_UTT_ONSET_SI", true);
  if (!v || *v < 0 || nt <= 0) return -1;
  return static_cast<int32_t>(*v % nt);
}

bool hybridFromEnv() {
  const char* v = std::getenv("ZO_UTT_HYBRID");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

double silenceMs(double seconds) {
  if (seconds == 0) return kDefaultSilenceMs;
  if (seconds < 0) return -1;
  return seconds * 1000;
}

// NT x 63 floats of xs_target.bin, or nothing when it is missing or of another size.
std::vector<float> targetKeypoints(const std::string& motionDir, int32_t nt) {
  std::vector<float> rows;
  if (nt <= 0) return rows;
  const uint64_t bytes = static_cast<uint64_t>(nt) * kKp * sizeof(float);
  std::vector<uint8_t> raw;
  const file::Root root = file::openRoot(motionDir);
  const file::Fd fd = file::openRegularBeneath(root, resolveMemberName(root, "xs_target.bin"));
  if (!fd.ok() || !file::readExact(fd, bytes, raw)) return rows;
  rows.resize(static_cast<size_t>(nt) * kKp);
  std::memcpy(rows.data(), raw.data(), raw.size());  // little-endian float32, as the host is
  return rows;
}

}  // namespace

Settings readSettings(const zo_ctx& ctx, const zo_utt_opts& opts, const EngineFamily* engine) {
  capi::noteContextEvent(capi::ContextEvent::sessionOptions, ctx);
  if (opts.motion_dir == nullptr || *opts.motion_dir == '\0') throw std::runtime_error("opts.motion_dir required");
  Settings s;
  s.motionDir = opts.motion_dir;
  s.engineThreads = opts.threads >= 1 ? opts.threads : ctx.threads;
  s.ep = opts.ep != nullptr ? opts.ep : "";
  s.family = engine != nullptr ? engine : &familyFor(s.motionDir);
  s.pipeline = pipelineFlag(s.family == &a2xFamily());
  s.steadyKey = steadyKey(opts.steady_model);
  s.onsetFrame = onsetFrame(ctx.manifest.NT);
  if (opts.eager == kHybridEager) {
    s.hybrid = true;
  } else if (opts.eager >= 1) {
    s.eager = opts.eager;
  } else {
    s.hybrid = hybridFromEnv();
  }
  s.silenceMs = silenceMs(opts.silence_s);
  s.rampFrames = opts.ramp_frames >= 1 ? opts.ramp_frames : kDefaultRampFrames;
  s.interruptRampFrames = opts.interrupt_ramp_frames >= 1 ? opts.interrupt_ramp_frames : kDefaultInterruptRampFrames;
  s.target = targetKeypoints(s.motionDir, ctx.manifest.NT);
  return s;
}

}  // namespace zo::utt
