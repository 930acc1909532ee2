// Shared by the a2x tests: a synthetic bundle with an a2x motion directory and its
// shared encoders, the environment that points the engine at them, and the hand
// computation of what the fixture networks give for silent audio.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/zo_a2x_engine.h"
#include "broken_copy.h"
#include "support/bundle_builder.h"
#include "support/fixture.h"
#include "zo/zo_a2x.h"

namespace zo::test {

// A bundle written into a scratch directory from a plan with an a2x motion
// directory; W2V_ONNX names its 8 s encoder while the object lives.
class A2xBundle {
 public:
  explicit A2xBundle(const MotionA2xPlan& motion, int nt = 8);
  std::string motionDir() const { return dir_.file(plan_.motionA2x.dir); }
  std::string encoderPath() const { return motionA2xEncoderPath(plan_.motionA2x, dir_.path()); }
  std::string encoderDir() const { return dir_.file(plan_.motionA2x.encoderDir); }
  const BundlePlan& plan() const { return plan_; }
  std::array<float, 63> target(int i) const { return BundleContent(plan_).targetKeypoints(i); }

 private:
  TempDir dir_;
  BundlePlan plan_;
  std::unique_ptr<ScopedEnv> w2v_;
};

using EnginePtr = std::unique_ptr<zo_a2x, decltype(&zo_a2x_destroy)>;
EnginePtr makeEngine(const std::string& dir, int threads = 1);

// Frames pulled from an engine.
struct Pulled {
  std::vector<int32_t> idx;
  std::vector<float> xs, xd, wn;
  size_t frames() const { return idx.size(); }
  // Driven minus source keypoints of frame f: the delta.
  float delta(size_t f, int i) const { return xd[f * 63 + i] - xs[f * 63 + i]; }
};
// Pulls up to max frames (in calls of at most `chunk`) and appends them.
int pullInto(zo_a2x* a, Pulled& out, int max, int chunk = 32);
// Pushes pcm in chunks of the given sizes (cycled), pulling whatever is available
// after each push; then finishes and drains. Returns every frame.
Pulled streamAll(zo_a2x* a, const std::vector<float>& pcm, const std::vector<int>& chunks, bool pullBetween);

// Every delta of `got` within a relative 1e-3 of want, frame f against want[from + f].
void expectDeltas(const Pulled& got, const std::vector<std::array<float, 63>>& want, size_t from = 0);

// Speech-like test audio: a sum of tones with an envelope, seeded.
std::vector<float> testAudio(size_t samples, uint32_t seed);
// Quiet audio with an offset: a slow tone of amplitude 0.003 on 0.002 and a faint
// fast one, from sample `from` of a clip on. Normalised, its 8 s windows have a
// variance near the epsilon and slot means far from 0.
std::vector<float> quietAudio(size_t samples, size_t from = 0);

// The window normalisation as written: mean and variance (the mean of squared
// deviations) accumulated in double over all n values, r = 1 / sqrt(variance +
// 1e-7) in float from the variance rounded to float, each value (x - mean) x r
// formed in double and rounded to float.
std::vector<float> normalisedReference(const float* x, size_t n);

// Layer-0 features of the fixture's 8 s encoder for one 128000-sample window that
// starts at sample `from` of pcm and holds `usable` of its samples (zeros past them),
// normalised as written: channel 0 the slot, channel 1 the mean of the slot's 640
// values, channel d >= 2 d / 8, each rounded to binary16.
class LongWindowFeatures {
 public:
  LongWindowFeatures(const std::vector<float>& pcm, int64_t from, int64_t usable);
  float value(int slot, int d) const;

 private:
  std::vector<float> means_;  // one per slot
};

// Writes at path a streaming encoder that reports each band it is given: enc_out is
// pos_window, and every wn value of the band is 1000 x n + the positional row of its
// first key (pos_window[0][0][2], MotionA2xContent::pos), n its frame count.
void writeBandProbeEncoder(const std::string& path, int h);

// An engine whose streaming encoder is the band probe above, over a directory with a
// wn output, window 2, left 3 and two layers (reaches: 4 frames forward, 6 back) and
// a positional table of 40 rows.
class BandProbeEngine {
 public:
  static constexpr int kPosRows = 40;
  BandProbeEngine();
  zo_a2x* get() const { return engine_.get(); }

 private:
  static MotionA2xPlan plan();
  A2xBundle bundle_;
  BrokenCopy copy_;
  EnginePtr engine_;
};

// The deltas the fixture networks give for all-zero audio on the 8 s path with
// layers 1, frame by frame: features from window slots, encoder keys within
// [q - left, q + window] up to keyEnd(q) - 1, the counting decoder from `step0`
// (the primed state count) with prev `prev0`. With `feature` set, frame k's layer-0
// value of channel d is feature(k, d) instead of the silent one.
struct SilenceModel {
  int h = 8, window = 0, left = 0, posRows = 64;
  bool posCut = true;  // streaming bands cut keys at the positional table's end
  std::function<float(int k, int d)> feature;
  std::vector<std::array<float, 63>> deltas(int frames, int available, float step0 = 0,
                                            const std::array<float, 63>& prev0 = {}) const;
};

}  // namespace zo::test
