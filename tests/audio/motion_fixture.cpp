/*
 * Writes synthetic bundles to a scratch directory, drives engines over them and recomputes in
 * double precision what an engine computes in float. The pull helper collects frames in bounded
 * calls, and the streaming helper builds on it to run a whole clip from the first push to the last
 * frame. The references use plain formulas: blockWindow cuts the samples that referenceLogMel
 * turns into a spectrogram, and posedReference poses the keypoints of a source record through the
 * softmax and rotation helpers.
 */
#include "motion_fixture.h"

#include <cmath>

namespace zo::test {

MotionBundle::MotionBundle(const MotionPipelinePlan& motion, int nt, bool fca) {
  plan_ = keypointsOnlyPlan(nt);
  plan_.motionPipeline = motion;
  // The flag is set after the assignment above, which would otherwise overwrite it with the
  // caller's value.
  plan_.motionPipeline.write = true;
  plan_.fca.write = fca;
  writeBundle(plan_, dir_.path());
}

MotionPtr makeMotion(const std::string& dir, int threads, const char* ep) {
  // A refused creation gives an empty pointer, and the deleter does not run for it.
  return MotionPtr(zo_motion_create(dir.c_str(), threads, ep), &zo_motion_destroy);
}

int pullInto(zo_motion* m, Frames& out, int max, int chunk) {
  int got = 0;
  std::vector<int32_t> idx(static_cast<size_t>(chunk));
  std::vector<float> xs(static_cast<size_t>(chunk) * 63), xd(xs.size());
  while (got < max) {
    // The last call asks for the remainder alone: 7 frames in chunks of 3 are pulled as 3, 3 and
    // 1.
    const int k = zo_motion_pull(m, idx.data(), xs.data(), xd.data(), std::min(chunk, max - got));
    // Zero means nothing is ready or the pull failed. Stopping here avoids an endless loop, and
    // the caller sees the short count.
    if (k <= 0) break;
    out.idx.insert(out.idx.end(), idx.begin(), idx.begin() + k);
    out.xs.insert(out.xs.end(), xs.begin(), xs.begin() + 63 * k);
    out.xd.insert(out.xd.end(), xd.begin(), xd.begin() + 63 * k);
    got += k;
  }
  return got;
}

Frames streamAll(zo_motion* m, const std::vector<float>& pcm, bool pullBetween) {
  Frames out;
  for (size_t at = 0; at < pcm.size(); at += 640) {
    // The last push may be shorter than 640 samples.
    EXPECT_EQ(zo_motion_push(m, pcm.data() + at, static_cast<int32_t>(std::min<size_t>(640, pcm.size() - at))), 1);
    if (pullBetween) pullInto(m, out, zo_motion_avail(m));
  }
  zo_motion_finish(m);
  const int total = zo_motion_total(m);
  // The frames pulled between pushes are already in out, so the rest is the total less those.
  pullInto(m, out, total - static_cast<int>(out.frames()));
  return out;
}

std::vector<float> blockWindow(const std::vector<float>& pcm, int w) {
  std::vector<float> window(6480, 0.0f);
  for (int j = 0; j < 6480; ++j) {
    // The index is signed because early windows begin before the audio: block 0 covers samples
    // -2000 to 4479.
    const long i = 640L * w - 2000 + j;
    if (i >= 0 && i < static_cast<long>(pcm.size())) window[static_cast<size_t>(j)] = pcm[static_cast<size_t>(i)];
  }
  return window;
}

std::vector<double> referenceLogMel(const std::vector<float>& window, const std::vector<float>& stftWindow,
                                    const std::vector<float>& melBasis) {
  // 256 + 6480 + 256 samples: the window with a mirrored margin on both sides.
  std::vector<double> padded(6992);
  // The mirror does not repeat the edge sample: padded[0] is window[256] and padded[255] is
  // window[1].
  for (int k = 0; k < 256; ++k) padded[static_cast<size_t>(k)] = window[static_cast<size_t>(256 - k)];
  for (int j = 0; j < 6480; ++j) padded[static_cast<size_t>(256 + j)] = window[static_cast<size_t>(j)];
  for (int j = 0; j < 256; ++j) padded[static_cast<size_t>(6736 + j)] = window[static_cast<size_t>(6478 - j)];
  std::vector<double> mel(1680);
  for (int t = 0; t < 21; ++t) {
    std::vector<double> mag(257);
    // 512 real samples have 257 distinct bins, from 0 to 512 / 2.
    for (int k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < 512; ++n) {
        const double x = padded[static_cast<size_t>(320 * t + n)] * stftWindow[static_cast<size_t>(n)];
        const double a = -2.0 * M_PI * k * n / 512.0;
        re += x * std::cos(a);
        im += x * std::sin(a);
      }
      mag[static_cast<size_t>(k)] = std::sqrt(re * re + im * im);
    }
    for (int b = 0; b < 80; ++b) {
      double s = 0;
      for (int k = 0; k < 257; ++k) s += melBasis[static_cast<size_t>(80 * k + b)] * mag[static_cast<size_t>(k)];
      // The projection is stored bin by bin, but the result band by band, 21 times each. The small
      // addend keeps the logarithm finite for silence.
      mel[static_cast<size_t>(21 * b + t)] = std::log(s + 1e-8);
    }
  }
  return mel;
}

std::vector<double> referenceLogMel(const std::vector<float>& window) {
  using C = MotionPipelineContent;
  std::vector<float> stft(512), basis(257 * 80);
  for (int k = 0; k < 512; ++k) stft[static_cast<size_t>(k)] = C::stftWindow(k);
  for (int k = 0; k < 257; ++k)
    for (int b = 0; b < 80; ++b) basis[static_cast<size_t>(80 * k + b)] = C::melBasis(k, b);
  return referenceLogMel(window, stft, basis);
}

namespace {

double softmaxDegrees(const float* logits) {
  // Subtracting the largest logit keeps every exponential at or below 1, so large logits cannot
  // overflow.
  double m = logits[0];
  for (int b = 1; b < 66; ++b) m = std::max(m, static_cast<double>(logits[b]));
  double sum = 0, mean = 0;
  for (int b = 0; b < 66; ++b) sum += std::exp(logits[b] - m);
  for (int b = 0; b < 66; ++b) mean += std::exp(logits[b] - m) / sum * b;
  // Equal logits give the mean bin 32.5 and so 3 x 32.5 - 97.5 = 0 degrees.
  return 3 * mean - 97.5;
}

// Rz(roll) Ry(yaw) Rx(pitch), column-vector convention, in double.
std::array<std::array<double, 3>, 3> rotation(double pitch, double yaw, double roll) {
  const double p = pitch * M_PI / 180, y = yaw * M_PI / 180, r = roll * M_PI / 180;
  const double X[3][3] = {{1, 0, 0}, {0, std::cos(p), -std::sin(p)}, {0, std::sin(p), std::cos(p)}};
  const double Y[3][3] = {{std::cos(y), 0, std::sin(y)}, {0, 1, 0}, {-std::sin(y), 0, std::cos(y)}};
  const double Z[3][3] = {{std::cos(r), -std::sin(r), 0}, {std::sin(r), std::cos(r), 0}, {0, 0, 1}};
  auto mul = [](const double (*a)[3], const double (*b)[3]) {
    std::array<std::array<double, 3>, 3> o{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) o[i][j] += a[i][k] * b[k][j];
    return o;
  };
  const auto yx = mul(Y, X);
  // The product comes back as a std::array, while mul takes plain arrays, hence the copy.
  double YX[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) YX[i][j] = yx[i][j];
  return mul(Z, YX);
}

}  // namespace

std::array<double, 63> posedReference(const MotionPipelinePlan& plan, int i, double extraPitch, const float* exp) {
  const auto s = MotionPipelineContent::sourceRecord(plan, i);
  // The logit blocks start at 126 for pitch, 192 for roll and 262 for yaw.
  const auto R = rotation(softmaxDegrees(&s[126]) + extraPitch, softmaxDegrees(&s[262]), softmaxDegrees(&s[192]));
  std::array<double, 63> out{};
  for (int j = 0; j < 21; ++j) {
    for (int a = 0; a < 3; ++a) {
      double rotated = 0;  // (R k)[a]: the rotation applied to the canonical keypoint
      for (int b = 0; b < 3; ++b) rotated += R[a][b] * s[63 + 3 * j + b];
      // The translation applies to x and y; z gets none.
      const double t = a == 0 ? s[259] : a == 1 ? s[260] : 0.0;
      // The expression is added after the rotation and before the scale.
      out[3 * j + a] = s[258] * (rotated + exp[3 * j + a]) + t;
    }
  }
  return out;
}

}  // namespace zo::test
