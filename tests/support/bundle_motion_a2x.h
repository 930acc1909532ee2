// The a2x motion directory of a synthetic bundle: meta, positional table, norm,
// target keypoints and the engine's two networks, plus the shared speech encoders
// (the 8 s encoder and optionally the short-window pair) in a directory of their own.
//
// The networks are written at test time with Debian's python-onnx and are built so
// that every output can be computed by hand:
//   8 s encoder    audio_emb[l][i][d] = W[l][d] * mean_i + C[l][d] * i + B[l][d],
//                  mean_i the mean of the 640 normalised samples of window slot i;
//                  layer 0: channel 0 = i, channel 1 = mean_i, channel d >= 2 = d / 8
//                  (layers l >= 1 hold l in every channel)
//   trunk          [1, 640, 400] binary16: channel 0 = the step t, channel 1 = the
//                  mean of the 80 normalised samples of step t, the rest 0
//   head           emb = x padded with zeros to 9216 values per frame
//   stream encoder enc_out[q] = sum_k softmax(attn)[q][k] * feat[k][layer 0][0 .. h-1]
//                  + pos_window[q]; wn[q] = enc_out[q][0]
//   decoder        m[i] = ctx[i mod h] + 0.5 * prev[i] + state[0]; h_out = state + 1
//                  (the state counts the steps); with failAtStep >= 0 a run whose
//                  state[0] equals it fails
// With speech set, the networks carry the loudness instead, so that the lips open
// with the audio (see a2x_networks.py). The engine normalises each encoder window,
// so loudness is told against the window's loudest frame:
//   8 s encoder    layer 0, channel 0 of slot i = the RMS of the slot's samples over
//                  the loudest slot's; every other value 0
//   trunk          channel 0 of step t = the RMS of the 640 samples from step t - 2
//                  on, over the loudest step's; the rest 0
//   decoder        the lip gap (row 20 y - row 18 y) opens by kSpeechGapAtPeak x
//                  ctx[0]; every other delta is 0
#pragma once

#include <array>
#include <string>
#include <vector>

namespace zo::test {

struct MotionA2xPlan {
  bool write = false;
  std::string dir = "motion";  // the motion directory, relative to the bundle
  int h = 8;                   // at most 768
  int window = 0;              // meta window, left and layers
  int left = 0;
  int layers = 1;
  int posRows = 64;            // rows of a2x_pos.f32
  int silencePrime = 0;        // meta silence_prime (0: the key is left out)
  bool wn = false;             // the encoder's second output
  int failAtStep = -1;         // the decoder fails when its state counts this step
  std::string metaText;        // replaces the whole meta text when not empty
  // The shared encoders, in encoderDir relative to the bundle: "w2v.onnx" and, with
  // shortWindow, the pair under its first sibling names.
  bool encoders = true;
  std::string encoderDir = "w2v";
  bool shortWindow = false;
  // The trunk's time steps left to the runtime (its channel 0 then repeats the means).
  bool trunkDynamicSteps = false;
  bool speech = false;  // the loudness networks
};

// The speech networks' lip gap at the loudest frame of an encoder window (the face
// director opens up to 0.3).
inline constexpr float kSpeechGapAtPeak = 0.25f;

// Rows and values the motion directory holds, for expected results.
struct MotionA2xContent {
  static float pos(int row, int d) { return d == 2 ? static_cast<float>(row) : 0.0f; }
  static float normMean(int) { return 0.5f; }
  static float normStd(int) { return 2.0f; }
  std::string meta(const MotionA2xPlan& plan) const;
};

// Writes the plan's motion directory and encoders below bundleDir; appends the
// names written. Throws std::runtime_error; the networks need the fixture python.
void writeMotionA2x(const MotionA2xPlan& plan, const std::string& bundleDir,
                    const std::vector<std::array<float, 63>>& targetKeypoints, std::vector<std::string>& written);

// Writes at path a short-window trunk of `steps` time steps, `speechSteps` for a
// window that is not all silence (0: the same), its third dimension declared as
// `declared` (0: left to the runtime); channel 0 holds the 80-sample means.
// Throws std::runtime_error.
void writeShortWindowTrunk(const std::string& path, int steps, int declared, int speechSteps = 0);

// The path of the 8 s encoder the plan writes, for W2V_ONNX.
std::string motionA2xEncoderPath(const MotionA2xPlan& plan, const std::string& bundleDir);

}  // namespace zo::test
