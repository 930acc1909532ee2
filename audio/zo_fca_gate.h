// The fca model's feature conditioning: the norm gate with its running 0.2-quantile,
// the causal mean of the gated frames taken out of every frame, and the condition
// of a frame (its centred features with one frame before and five after).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zo::fca {

constexpr int kFeat = 768;                        // features per frame
constexpr int OFFS[] = {-1, 0, 1, 2, 3, 4, 5};  // frames of a condition, in order
constexpr int kCondRows = 7;
constexpr int kCond = kCondRows * kFeat;          // 5376

// The 0.2-quantile of the norms seen so far, by linear interpolation between the
// sorted values s[floor(0.2 t)] and s[ceil(0.2 t)] of norm[0 .. t]. Values enter
// one frame at a time into two heaps split at the lower rank, so a frame costs
// O(log t) instead of a sort of everything seen. NaN sorts above every number.
class RunningQuantile {
 public:
  // Adds norm[t] (t = the values added before) and returns the threshold of frame
  // t: 0 while t <= 6, the quantile from t = 7 on.
  double push(float norm);

 private:
  std::vector<float> low_;   // max-heap of the lo + 1 smallest values
  std::vector<float> high_;  // min-heap of the rest
  int64_t t_ = 0;
};

// Square root of the sum of squares of one frame's features, in double.
float featureNorm(const float* feature);

// Centres T frames of features in place: frame t loses the mean of the frames up
// to and including t whose norm passed the gate (norm > threshold, strictly).
void centreFeatures(float* features, const float* norms, int64_t T);

// The condition of frame t: the centred rows t + o for o in OFFS, clamped to
// 0 .. T - 1, written to cond (kCond floats).
void condition(const float* centred, int64_t T, int64_t t, float* cond);

}  // namespace zo::fca
