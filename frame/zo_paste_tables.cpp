/*
 * Computes filter weights in double and returns them as float. The resampling tables are flat: row
 * p holds the taps for an offset of p / 32 pixel, so a reader finds its row at p times the tap
 * count.
 */
#include "frame/zo_paste_tables.h"

#include <cmath>
#include <cstddef>
#include <numbers>

#include "frame/zo_paste_simd.h"

namespace zo::paste {
namespace {

double phase(int p) { return static_cast<double>(p) / simd::kPhases; }

}  // namespace

std::vector<float> gaussTaps(int ksize, float sigma) {
  // The division is on integers: ksize 5 centres on tap 2, and an even ksize of 4 on tap 1.
  const double centre = static_cast<double>((ksize - 1) / 2);
  const double s = sigma;
  const double d = (s + s) * s;
  std::vector<double> e(static_cast<size_t>(ksize));
  double sum = 0.0;
  for (int k = 0; k < ksize; ++k) {
    const double x = k - centre;
    e[static_cast<size_t>(k)] = std::exp(-(x * x) / d);
    sum += e[static_cast<size_t>(k)];
  }
  std::vector<float> taps(static_cast<size_t>(ksize));
  for (size_t k = 0; k < taps.size(); ++k) taps[k] = static_cast<float>(e[k] / sum);
  return taps;
}

std::vector<float> bilinearTable() {
  std::vector<float> t(simd::kPhases * 2);
  for (int p = 0; p < simd::kPhases; ++p) {
    t[2 * p] = static_cast<float>(1.0 - phase(p));
    t[2 * p + 1] = static_cast<float>(phase(p));
  }
  return t;
}

// Cubic convolution with A = -0.75 in OpenCV's interpolateCubic form.
std::vector<float> bicubicTable() {
  std::vector<float> t(simd::kPhases * 4);
  for (int p = 0; p < simd::kPhases; ++p) {
    const double x = phase(p);
    const double x1 = x + 1.0, x2 = 1.0 - x;
    float* row = t.data() + 4 * p;
    row[0] = static_cast<float>(((-0.75 * x1 + 3.75) * x1 - 6.0) * x1 + 3.0);
    row[1] = static_cast<float>(((1.25 * x - 2.25) * x) * x + 1.0);
    row[2] = static_cast<float>(((1.25 * x2 - 2.25) * x2) * x2 + 1.0);
    // Subtracting the floats already stored, not their double values, lets the last tap absorb
    // their rounding. At p = 16 the row is -0.09375, 0.59375, 0.59375, -0.09375.
    row[3] = static_cast<float>(1.0 - static_cast<double>(row[0]) - static_cast<double>(row[1]) -
                                static_cast<double>(row[2]));
  }
  return t;
}

// OpenCV's interpolateLanczos4 form: the sines of the eight taps come from one
// sine and cosine through the angle-sum pairs below (steps of pi / 4).
std::vector<float> lanczosTable() {
  constexpr double kPi = std::numbers::pi;
  const double s45 = std::sqrt(2.0) / 2.0;
  // Pair k yields (-1)^k x sin(y0 + k pi / 4): k = 2 gives cos y0, and k = 1 gives -(sin y0 + cos
  // y0) x s45.
  const double cs[8][2] = {{1, 0}, {-s45, -s45}, {0, 1}, {s45, -s45}, {-1, 0}, {s45, s45}, {0, -1}, {-s45, s45}};
  std::vector<float> t(simd::kPhases * simd::kLanczosTaps);
  for (int p = 0; p < simd::kPhases; ++p) {
    float* row = t.data() + simd::kLanczosTaps * p;
    const double x = phase(p);
    // Only p = 0 lands here; below, tap 3 would have y = 0 and divide by zero.
    if (x < 1e-7) {  // the sinc limit at a whole pixel
      for (int k = 0; k < simd::kLanczosTaps; ++k) row[k] = k == 3 ? 1.0f : 0.0f;
      continue;
    }
    const double y0 = -(x + 3.0) * kPi * 0.25;
    const double s0 = std::sin(y0), c0 = std::cos(y0);
    double c[8];
    double sum = 0.0;
    for (int k = 0; k < simd::kLanczosTaps; ++k) {
      const double y = (x + 3.0 - k) * kPi * 0.25;
      c[k] = (cs[k][0] * s0 + cs[k][1] * c0) / (y * y);
      sum += c[k];
    }
    // Dividing by the sum also cancels the factors common to all eight taps, which c[k] leaves
    // out.
    for (int k = 0; k < simd::kLanczosTaps; ++k) row[k] = static_cast<float>(c[k] / sum);
  }
  return t;
}

}  // namespace zo::paste
