// The mouth interior ("pi" region) of the director's unified compose, read from
// the manifest's unified block and evaluated on one frame's keypoints: the lip
// ellipse, the teeth gate opened by the mouth's height, their byte union, its
// boxes, centroid and shift, and the identification of a donor bank's corpus
// geometry. Pure functions of their inputs: any number of threads may evaluate
// one instance at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mouth/zo_lip_contour.h"

namespace zo::tessera {

class UnifiedPi {
 public:
  // One ellipse in normalized units; r256 = sqrt(ax * ay) * 256.
  struct EllParams {
    float cx, cy, ax, ay, r256;
  };

  // One candidate of the corpus identification.
  struct Cand {
    double d;
    int32_t index;
    double cx, cy;
  };

  // The three corpus pi geometries a donor bank may have been built with.
  struct CorpusGeom {
    const char* name;
    float padX, padY, down;
  };
  static const CorpusGeom kCorpusGeom[3];

  // Match and ambiguity thresholds of the corpus identification, in pixels.
  static constexpr double kMatchPx = 8.0;
  static constexpr double kAmbiguousPx = 3.0;

  static UnifiedPi fromManifestJson(const std::string& manifestText, int canvas);
  // Identifies the bank's corpus geometry from canonical centroids over the
  // bundle's target keypoints (n frames of 63 floats); writes its name to *name.
  static UnifiedPi corpusFromManifestJson(const std::string& manifestText, int canvas, const float* xs, int n,
                                          const double cCanon[2], std::string* name);
  // The decision of the identification: sorts the candidates and returns the
  // winning table index, or throws the no-match or ambiguity refusal.
  static int32_t pickCorpus(std::vector<Cand> cands, const double cCanon[2]);

  void ellMask(const float* kp, float padX, float padY, float minAx, float minAy, float scale, float down,
               float* out) const;
  void lipMask(const float* kp, float* out) const;
  void propTeethGate(const float* kp, float* out) const;
  EllParams lipParams(const float* kp) const;
  EllParams gateParams(const float* kp, float* gate) const;
  Box ellBox(const EllParams& e) const;
  Box supportBox(const float* kp) const;
  void piU8(const float* kp, uint8_t* out) const;
  void piU8Boxed(const float* kp, uint8_t* out) const;
  bool piU8Centroid(const uint8_t* mask, double* cx, double* cy) const;
  bool piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const;
  void piU8ShrunkBy(const float* kp, const float* contour, const Box& box, uint8_t* out) const;
  bool piU8AndShift(const float* kp, const double cCanon[2], uint8_t* out, int* rowShift, int* colShift) const;
  void canonicalCentroid(const float* xs, int n, double* cx, double* cy) const;

  int32_t canvas = 0;
  std::string mode;
  bool cornerRecovery = false;
  float propGateScale = 0.0f;
  std::vector<int32_t> lipIdx;  // keypoint rows 0..20, at least one
  float padX = 0.0f, padY = 0.0f, down = 0.0f;
  std::vector<float> gridX, gridY;  // pixel centres in normalized units

 private:
  struct LipStats {
    float cx, cy, rx, ry;
  };
  LipStats lipStats(const float* kp) const;
  EllParams ellParams(const LipStats& s, float padX, float padY, float minAx, float minAy, float scale,
                      float down) const;
  float lipScale(const float* kp, const LipStats& s) const;
  float piValue(int row, int col, const EllParams& lip, const EllParams& gateEll, float gate) const;
  bool boxedCentroid(const float* kp, double* cx, double* cy) const;
};

}  // namespace zo::tessera
