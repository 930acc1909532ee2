// The fca model of a synthetic bundle: the fca network "fca_stream.onnx" in the
// bundle directory and its audio encoder at a path of its own.
//
// Written at test time with Debian's python-onnx; every output can be computed by hand:
//   encoder  audio_emb [layers, 200, 768]: in layers 4 to 9 channel 0 = the window
//            slot i, channel 1 = the mean of the slot's 640 normalised samples,
//            channel 2 = layer - 4, channel d >= 3 = d / 8; every other layer 1000
//            (so a frame's features are {slot, mean, 2.5, 3/8, 4/8, ...})
//   fca      m[k] = cond[768 (k mod 7) + k div 7] + 0.5 prev[k] + h[0]; hn = h + 1
//            (the state counts the frames)
// With speech set, the networks carry the speech envelope instead, so that the
// keypoints open the lips with the audio (see fca_networks.py):
//   encoder  in layers 4 to 9 channel 0 = (-1)^i x the RMS of slot i's normalised
//            samples, everything else 0
//   fca      the lip gap (row 20 y - row 18 y) opens by kSpeechOpenPerRms x the
//            frame's own RMS (the sign undone by a parity kept in h[0]); every
//            other delta is 0
#pragma once

#include <string>
#include <vector>

namespace zo::test {

struct FcaPlan {
  bool write = false;
  std::string encoder = "fca/fca_w2v.onnx";  // relative to the bundle
  int layers = 10;                           // of the encoder's output; 10 or more are read
  bool speech = false;                       // the speech-envelope networks
};

// The speech networks' lip gap per unit of normalised RMS.
inline constexpr float kSpeechOpenPerRms = 0.1f;

// Features of the fixture encoder (mean: the slot's mean of normalised samples).
struct FcaContent {
  static float feature(int slot, float mean, int c) {
    return c == 0 ? static_cast<float>(slot) : c == 1 ? mean : c == 2 ? 2.5f : static_cast<float>(c) / 8.0f;
  }
};

// Writes bundleDir/fca_stream.onnx and the plan's encoder; appends the names written.
void writeFca(const FcaPlan& plan, const std::string& bundleDir, std::vector<std::string>& written);

}  // namespace zo::test
