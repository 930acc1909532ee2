// The motion-pipeline directory of a synthetic bundle: meta.json, the eleven float
// tables, a copy of the target keypoints and the three networks.
//
// The networks are written at test time with Debian's python-onnx, with fixed
// shapes, and are built so that every output can be computed by hand:
//   hubert_student  mel [1, 80, 21] -> feat [1, 20, 1024]: feat[r][c] = mel[21 (c mod 80) + r]
//                   (row r is spectral frame r; with encoderFailAbove > 0 a block
//                   whose log-mel exceeds it fails)
//   lmdm            kp [1, 265], aud [1, 80, 1103] -> pred [1, 80, 265]:
//                   channel 0 and 202: the window-local row i; 1 .. 201: kp[c] (199
//                   plus 1: the windows run so far); 203 .. 264: aud[i][c - 202]
//   stitch          src, drv [1, 21, 3] -> st [1, 21, 3] = drv + stitchMix x src; with
//                   stitchFailFrame >= 0 that driver frame's record keypoints make it fail
// With speech set, the networks carry the loudness instead, so that the lips open
// with the audio (see motion_networks.py):
//   hubert_student  channel 0 of row r = the loudness of spectral frame r + 1: the
//                   length of its vector of mel band magnitudes, exp(mel); the rest 0
//   lmdm            pose channels: kp's; expression: 0 but the bottom lip's y (row 20),
//                   speechLipRecord(plan) x the row's loudness
// and every driver frame's source record has the scale 1, so that (with the stitch
// passing drv through and no delta_pitch) the lip gap a frame adds is
// kSpeechLipGapPerLoudness x (its loudness - the utterance's first frame's).
#pragma once

#include <array>
#include <string>
#include <vector>

namespace zo::test {

struct MotionPipelinePlan {
  bool write = false;
  std::string dir = "motion_pipeline";  // relative to the bundle
  int nEmo = 3;
  float sBridge = 0.5f;
  bool writeDeltaPitch = false;  // meta's delta_pitch (absent: 0)
  float deltaPitch = 0.0f;
  std::string metaText;          // replaces the whole meta text when not empty
  float stitchMix = 0.0f;        // 0: the stitch passes drv through
  int stitchFailFrame = -1;      // driver frame whose stitch run fails
  float encoderFailAbove = 0.0f;  // > 0: blocks whose log-mel exceeds it fail
  bool speech = false;           // the loudness networks
};

// The speech networks' lip gap per unit of loudness: ordinary speech at the level of
// espeak-ng's voice peaks near a loudness of 110, a gap of 0.22 (the face director
// opens up to 0.3).
inline constexpr float kSpeechLipGapPerLoudness = 0.002f;

// Values of the tables (nt driver frames), for expected results.
struct MotionPipelineContent {
  static constexpr int kRecord = 265, kSource = 328;
  static constexpr float kFailTranslation = 1e6f;  // translation x of the failing frame
  static constexpr float kStitchFailAbove = 1e5f;
  static float stftWindow(int k);           // periodic Hann window
  static float melBasis(int bin, int band);  // triangles 4 bins wide around 3 + 3.1 band
  static float featMean(int c);
  static float featStd(int c);
  static float emo(int row, int j);
  static float eyeOpen(int j);
  static float eyeBall(int j);
  static float characterSc(int c);
  static float vMin(int c);
  static float vMax(int c);  // channel 0 is bounded to 60, the rest to +-1000
  // Source record of driver frame i (plan for the failing frame), and the character's.
  static std::array<float, kSource> sourceRecord(const MotionPipelinePlan& plan, int i);
  static std::array<float, kSource> characterRecord();
  std::string meta(const MotionPipelinePlan& plan, int nt) const;
  // The speech generator's bottom-lip record value per unit of loudness: the record's
  // change reaches the keypoints times s_bridge, the scale ratio and the frame's scale.
  static float speechLipRecord(const MotionPipelinePlan& plan);
};

// Writes the plan's motion directory below bundleDir (nt = target rows); appends the
// names written. Throws std::runtime_error; the networks need the fixture python.
void writeMotionPipeline(const MotionPipelinePlan& plan, const std::string& bundleDir,
                         const std::vector<std::array<float, 63>>& targetKeypoints, std::vector<std::string>& written);

}  // namespace zo::test
