// The speech encoders every a2x engine of the process shares (the 8 s encoder and
// the optional short-window trunk and head), the session options of all a2x
// networks, and the audio owner thread that creates and runs the shared encoders
// when CUDA is requested. Everything here lives until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/zo_ort.h"

namespace zo::a2x {

// Output layout of the 8 s encoder: 12 layers x 200 frames x 768 values, layer-major,
// from 128000 samples (8 s at 16 kHz).
constexpr int kLayers = 12;
constexpr int kWidth = 768;
constexpr int kFeatRow = kLayers * kWidth;  // 9216 floats of one frame's features
constexpr int kWindowFrames = 200;
constexpr int kHopFrames = 100;   // 8 s windows start every 4 s
constexpr int kSkipFrames = 50;   // a later window's first 2 s are never used
constexpr int kWindowSamples = 128000;
constexpr int kFrameSamples = 640;  // 16000 / 25
// The short-window trunk: 2 s windows and 640 channels; the head turns 8 frames.
constexpr int kWinSamples = 32000;
constexpr int kTrunkChannels = 640;
constexpr int kBlockFrames = 8;

// The environment variable read as a decimal integer (leading spaces and a sign
// allowed, reading stops at the first other character, no digits give 0; out of
// range saturates); nullopt when it is unset.
std::optional<long long> envDecimal(const char* name);

// True when ZO_A2X_CUDA is exactly "1".
bool cudaRequested();
// ZO_A2X_CUDA_MEM_MIB as a count of MiB: 3072 when unset, unparsable or not above 0.
uint64_t cudaMemMib();

// Options of every a2x network: intra-op threads (below 1: the pool size), inter-op
// 1, spinning off, every graph optimisation, then zo_a2x_maybe_cuda with tag.
Ort::SessionOptions session_options(int threads, const char* tag);

// Appends the CUDA provider when it is requested and tag is "w2v"; a failure is
// printed and the options stay as they were (the CPU serves).
void zo_a2x_maybe_cuda(Ort::SessionOptions& options, const char* tag);

// A session of the model file at path, made from the bytes read from one descriptor
// (audio::readNetworkFile: something other than a regular file is refused, and a
// file swapped after the open is never read). A creation that fails on a float16
// Gelu the CPU has no kernel for is retried once on the same bytes at the basic
// optimisation level, which then stays set in `options`. Other failures pass on.
std::unique_ptr<Ort::Session> zo_a2x_open_session(Ort::Env& env, const std::string& path,
                                                  Ort::SessionOptions& options);

// Runs task on the audio owner thread when CUDA is requested (inline otherwise, and
// inline when called from a task already on it), one caller at a time, and returns
// when it has run; its exception is rethrown here. A task must not take the shared
// encoders' mutexes or wait for a thread that needs the owner.
void zo_a2x_on_owner_thread(const std::function<void()>& task);

// The 8 s encoder, loaded on the first call (later paths and counts are not
// compared). A load failure throws and leaves nothing loaded.
Ort::Session& get_shared_w2v(const std::string& path, int threads);

// A loaded short-window pair. It lives until the process ends, and nothing in it
// changes after the load but the recorded time steps.
struct WinPair {
  std::unique_ptr<Ort::Session> g_w2vwin_trunk;
  std::unique_ptr<Ort::Session> g_w2vwin_head;
  std::string g_w2vwin_trunk_out;  // the trunk's first output
  std::string trunkPath;           // where it was loaded from
  // Time steps of the trunk's output: its declared third dimension, or 0 until the
  // first trunk run records what it returned.
  int32_t lt() const { return g_w2vwin_LT.load(); }
  // Records the time steps of a trunk run; throws when a run disagrees with them.
  // Runs of several engines may record at once: the first one's length stands.
  void recordLt(int64_t lt) const;
  mutable std::atomic<int32_t> g_w2vwin_LT{0};
};

// The short-window pair of an engine whose 8 s encoder is w2vPath: both variables,
// else the pair beside that encoder, looked for afresh for every engine. Each pair of
// files is loaded once per process and then serves every engine that finds it.
// Null when there is none, or when its load failed (for good, that pair of files):
// both are printed, once per encoder path and once per pair.
const WinPair* get_shared_w2v_win(int threads, const std::string& w2vPath);

// The 8 s encoder's output for an all-zero window, computed once per process with
// `w2v` (the caller's bound encoder); 12 x 200 x 768 floats, layer-major.
const std::vector<float>& zero_window_emb(Ort::Session& w2v);

// One run of a shared encoder through zo_a2x_on_owner_thread: one input tensor over
// the caller's floats, one named output.
Ort::Value run_shared(Ort::Session& session, const char* input, const float* data, std::vector<int64_t> shape,
                      const char* output);

// Size in bytes of the file at path, or -1 when it is null, empty, does not open or
// cannot be measured.
int64_t w2v_file_bytes(const char* path);

// Raises "stream read behind the retained window (" + what + ")".
[[noreturn]] void behind(const char* what);

}  // namespace zo::a2x
