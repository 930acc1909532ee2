// Frames of the motion pipeline: the driver-frame walk, and the stitch of one motion
// record onto the driver frame's source record. Only the generated lip expression
// and the pitch offset reach the driven keypoints; the generated pose does not.
#include <algorithm>
#include <cmath>

#include "audio/zo_motion_engine.h"

namespace zo::motion {
namespace {

constexpr int kBins66 = 66;
constexpr float kPi = 3.1415927f;

bool isLipFloat(int c) { return std::find(std::begin(kLipRows), std::end(kLipRows), c / 3) != std::end(kLipRows); }

// Keypoints of a source record posed by R, with expression offsets exp: row j is
// scale x (canonical_j R + exp_j) + (tx, ty, 0).
void posedKeypoints(const float* s, const float R[3][3], const float* exp, float* out) {
  const float scale = s[kSrcScale];
  const float t[3] = {s[kSrcTranslation], s[kSrcTranslation + 1], 0.0f};
  for (int j = 0; j < 21; ++j) {
    const float* k = s + kSrcCanonical + 3 * j;
    for (int a = 0; a < 3; ++a) {
      const float rotated = k[0] * R[0][a] + k[1] * R[1][a] + k[2] * R[2][a];
      out[3 * j + a] = scale * (rotated + exp[3 * j + a]) + t[a];
    }
  }
}

}  // namespace

float bin66(const float* logits) {
  const float m = *std::max_element(logits, logits + kBins66);
  float w[kBins66];
  float sum = 0.0f;
  for (int b = 0; b < kBins66; ++b) {
    w[b] = std::exp(logits[b] - m);
    sum += w[b];
  }
  float mean = 0.0f;
  for (int b = 0; b < kBins66; ++b) mean += (w[b] / sum) * static_cast<float>(b);
  return 3.0f * mean - 97.5f;
}

void poseToR(float pitch, float yaw, float roll, float R[3][3]) {
  const float p = pitch / 180.0f * kPi, y = yaw / 180.0f * kPi, r = roll / 180.0f * kPi;
  const float cp = std::cos(p), sp = std::sin(p), cy = std::cos(y), sy = std::sin(y), cr = std::cos(r),
              sr = std::sin(r);
  R[0][0] = cy * cr;
  R[0][1] = cy * sr;
  R[0][2] = -sy;
  R[1][0] = sp * sy * cr - cp * sr;
  R[1][1] = sp * sy * sr + cp * cr;
  R[1][2] = sp * cy;
  R[2][0] = cp * sy * cr + sp * sr;
  R[2][1] = cp * sy * sr - sp * cr;
  R[2][2] = cp * cy;
}

void stepWalk(int32_t nt, int32_t mode, int32_t* idx, int32_t* dir) {
  int32_t next = *idx + *dir;
  if (mode != 0) {
    *idx = (next + nt) % nt;
    return;
  }
  if (next < 0) {
    next = 1;
    *dir = 1;
  }
  if (next >= nt) {
    next = nt - 2;
    *dir = -1;
  }
  *idx = std::clamp(next, 0, nt - 1);
}

}  // namespace zo::motion

using namespace zo::motion;

void zo_motion::emitFrame(const float* record, int32_t i, float* xs, float* xd) {
  const float* s = &src_xs_info[static_cast<size_t>(i) * kSource];
  // The first frame pulled after a reset is the utterance's expression reference.
  const float* ref = have_ref_exp ? ref_exp.data() : record + kExpression;
  float e[kKp];
  for (int c = 0; c < kKp; ++c) e[c] = isLipFloat(c) ? s[c] + (record[kExpression + c] - ref[c]) * scale_ratio : s[c];
  const float pitch = bin66(s + kSrcPitch), yaw = bin66(s + kSrcYaw), roll = bin66(s + kSrcRoll);
  float R1[3][3], R2[3][3];
  poseToR(pitch, yaw, roll, R1);
  poseToR(pitch + delta_pitch, yaw, roll, R2);
  float src[kKp], drv[kKp], st[kKp];
  posedKeypoints(s, R1, s, src);
  posedKeypoints(s, R2, e, drv);
  stitch.run({src, drv}, {kKp, kKp}, st, kKp, {1, 21, 3});
  if (!have_ref_exp) {
    std::copy_n(record + kExpression, kKp, ref_exp.begin());
    have_ref_exp = true;
  }
  dump("/xsla.bin", src, kKp, emitted != 0);
  dump("/xdla.bin", st, kKp, emitted != 0);
  const float* target = &xs_target[static_cast<size_t>(i) * kKp];
  for (int c = 0; c < kKp; ++c) {
    xs[c] = target[c];
    xd[c] = target[c] + s_bridge * (st[c] - src[c]);
  }
}

int32_t zo_motion::pull(int32_t* idx, float* xs, float* xd, int32_t max, std::exception_ptr* failed) {
  catchUp(true);
  const int32_t n = std::min(readyCount(), max);
  std::array<float, kRecord> record{};
  for (int32_t k = 0; k < n; ++k) {
    frameRecord(emitted, record.data());
    const int32_t i = walk_idx, dirBefore = walk_dir;
    stepWalk(nt, walk_mode, &walk_idx, &walk_dir);
    try {
      emitFrame(record.data(), i, xs + kKp * k, xd + kKp * k);
    } catch (...) {
      // The frame is not pulled: the walk goes back so that the next call emits it
      // on the same driver frame, and the frames written so far stay counted.
      walk_idx = i;
      walk_dir = dirBefore;
      if (k == 0) throw;
      *failed = std::current_exception();
      return k;
    }
    if (idx) idx[k] = i;
    dump("/xs.bin", xs + kKp * k, kKp, emitted != 0);
    dump("/xd.bin", xd + kKp * k, kKp, emitted != 0);
    ++emitted;
  }
  return std::max(n, 0);
}
