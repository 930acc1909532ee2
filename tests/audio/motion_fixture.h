// Shared by the motion-pipeline and fca tests: a synthetic bundle with a
// motion-pipeline directory (and optionally the fca networks), engines over it, pulls,
// and double-precision references of what the front end and the stitch compute.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "audio/zo_motion_engine.h"
#include "support/bundle_builder.h"
#include "support/fixture.h"
#include "zo/zo_motion.h"

namespace zo::test {

// A bundle in a scratch directory holding only the target keypoints, a motion-pipeline
// directory and, with fca, the fca networks.
class MotionBundle {
 public:
  explicit MotionBundle(const MotionPipelinePlan& motion = {}, int nt = 8, bool fca = false);
  std::string motionDir() const { return dir_.file(plan_.motionPipeline.dir); }
  std::string path() const { return dir_.path(); }
  const BundlePlan& plan() const { return plan_; }
  std::array<float, 63> target(int i) const { return BundleContent(plan_).targetKeypoints(i); }

 private:
  TempDir dir_;
  BundlePlan plan_;
};

using MotionPtr = std::unique_ptr<zo_motion, decltype(&zo_motion_destroy)>;
MotionPtr makeMotion(const std::string& dir, int threads = 1, const char* ep = "");

// Frames pulled from an engine.
struct Frames {
  std::vector<int32_t> idx;
  std::vector<float> xs, xd;
  size_t frames() const { return idx.size(); }
};
// Pulls up to max frames in calls of at most `chunk` and appends them.
int pullInto(zo_motion* m, Frames& out, int max, int chunk = 32);

// Pushes the whole clip in 640-sample pushes, pulling what is ready after each when
// pullBetween; then finishes and pulls the rest.
Frames streamAll(zo_motion* m, const std::vector<float>& pcm, bool pullBetween);

// The window of block w (6480 samples from 640 w - 2000, zeros outside the audio).
std::vector<float> blockWindow(const std::vector<float>& pcm, int w);
// The log-mel spectrogram of one block window with the fixture's tables (or the
// given window and mel projection), in double: the padding, a direct DFT,
// magnitudes, the mel projection and the logarithm.
std::vector<double> referenceLogMel(const std::vector<float>& window);
std::vector<double> referenceLogMel(const std::vector<float>& window, const std::vector<float>& stftWindow,
                                    const std::vector<float>& melBasis);

// The record keypoints of driver frame i posed with pitch + extraPitch and the
// expression exp (63 floats), in double, from the fixture's source record.
std::array<double, 63> posedReference(const MotionPipelinePlan& plan, int i, double extraPitch, const float* exp);

}  // namespace zo::test
