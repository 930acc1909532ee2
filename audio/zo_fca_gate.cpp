/*
 * Subtracts a running mean from per-frame features, then gathers neighbouring rows into one
 * network input. centreFeatures passes the norms in frame order through a single RunningQuantile,
 * whose threshold decides which frames enter the mean. condition reads rows already centred and
 * looks up to five frames ahead, so centring has to come first.
 */
#include "audio/zo_fca_gate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace zo::fca {
namespace {

constexpr int64_t kFirstGatedFrame = 7;  // frames 0 .. 6 pass whenever their norm is above 0
constexpr double kQuantile = 0.2;

// Ascending order with NaN above every number: a strict weak order even for NaN.
bool below(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
bool above(float a, float b) { return below(b, a); }

}  // namespace

double RunningQuantile::push(float norm) {
  const int64_t t = t_++;
  // Placing by the top of low_ keeps its values at or under those of high_, so rebalancing only
  // moves tops.
  if (!low_.empty() && below(norm, low_.front())) {
    low_.push_back(norm);
    std::push_heap(low_.begin(), low_.end(), below);
  } else {
    high_.push_back(norm);
    std::push_heap(high_.begin(), high_.end(), above);
  }
  const double q = kQuantile * static_cast<double>(t);
  const auto lo = static_cast<int64_t>(std::floor(q));
  const auto hi = static_cast<int64_t>(std::ceil(q));
  // low_ keeps exactly the lo + 1 smallest values, so its top is s[lo] and the
  // top of high_ is s[lo + 1].
  while (static_cast<int64_t>(low_.size()) > lo + 1) {
    std::pop_heap(low_.begin(), low_.end(), below);
    high_.push_back(low_.back());
    low_.pop_back();
    std::push_heap(high_.begin(), high_.end(), above);
  }
  while (static_cast<int64_t>(low_.size()) < lo + 1) {
    std::pop_heap(high_.begin(), high_.end(), above);
    low_.push_back(high_.back());
    high_.pop_back();
    std::push_heap(low_.begin(), low_.end(), below);
  }
  if (t < kFirstGatedFrame) return 0.0;
  const float sLo = low_.front();
  const float sHi = hi == lo ? sLo : high_.front();
  // At t = 7, q is about 1.4, giving s[1] + 0.4 * (s[2] - s[1]).
  return sLo + (sHi - sLo) * (q - static_cast<double>(lo));
}

float featureNorm(const float* feature) {
  double squares = 0.0;
  for (int c = 0; c < kFeat; ++c) squares += static_cast<double>(feature[c]) * feature[c];
  return static_cast<float>(std::sqrt(squares));
}

void centreFeatures(float* features, const float* norms, int64_t T) {
  RunningQuantile gate;
  std::array<float, kFeat> sum{};
  int64_t count = 0;
  for (int64_t t = 0; t < T; ++t) {
    float* row = features + t * kFeat;
    const double threshold = gate.push(norms[t]);
    // A NaN norm or threshold compares false, which keeps the frame out of the mean; its row is
    // still centred.
    if (norms[t] > threshold) {
      for (int c = 0; c < kFeat; ++c) sum[c] += row[c];
      ++count;
    }
    const float scale = 1.0f / static_cast<float>(std::max<int64_t>(count, 1));
    // The sum took the raw row before this overwrites it. Until a frame passes, sum is zero and
    // rows stay unchanged.
    for (int c = 0; c < kFeat; ++c) row[c] = row[c] - sum[c] * scale;
  }
}

void condition(const float* centred, int64_t T, int64_t t, float* cond) {
  for (int r = 0; r < kCondRows; ++r) {
    // With T = 3 and t = 0 the rows are 0, 0, 1, 2, 2, 2, 2. T must be at least 1, or the clamp
    // bounds cross.
    const int64_t src = std::clamp<int64_t>(t + OFFS[r], 0, T - 1);
    std::memcpy(cond + r * kFeat, centred + src * kFeat, sizeof(float) * kFeat);
  }
}

}  // namespace zo::fca
