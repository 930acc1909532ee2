// Context tests: a small synthetic bundle with a probe director whose crop carries
// its inputs (plane 0 the source prior, plane 2 the source then driven keypoints),
// and contexts opened on it through the C functions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/bundle_builder.h"
#include "support/fixture.h"
#include "zo/zo.h"

namespace zo::test {

// Four source frames, five idle-loop frames, crop 32 on a 96 x 64 canvas; the
// driver as a video and the prior both raw and streamed.
BundlePlan capiPlan();

struct CapiBundle {
  explicit CapiBundle(BundlePlan p = capiPlan());
  TempDir tmp;
  BundlePlan plan;
  std::string dir() const { return tmp.path() + "/bundle"; }
  std::string path(const std::string& member) const { return dir() + "/" + member; }
};

// Replaces the value of top-level manifest key `key` (one key per line, as the
// builder writes them) in the bundle at dir with the raw text `value`.
void setManifestValue(const std::string& dir, const std::string& key, const std::string& value);

// Remuxes the video member at path into a fragmented MOV (by the ffmpeg tool): its
// header then declares no frame count, so a manifest's NT stands until the decoder
// reaches the end of the member.
void fragmentVideo(const std::string& path);

// The bundle of capiPlan() with the probe director "probe", written once per process.
const CapiBundle& directorBundle();

using Ctx = std::unique_ptr<zo_ctx, void (*)(zo_ctx*)>;
// zo_create on dir; fails the test (null result) with the last error when it fails.
Ctx openCtx(const std::string& dir, const char* modelKey = "probe", int threads = 1, const char* ep = nullptr);

size_t rgbBytes(const zo_ctx* ctx);
// Where a driver frame of the context, `rounds` times over, is not the frame of
// plan: the first such frame, or empty. Usable in a process of the test's own.
std::string framesDiffer(zo_ctx* ctx, const BundlePlan& plan, int rounds);
// The seeded keypoint frame the tests feed: values in [-0.9, 0.9].
std::array<float, 63> keypoints(uint32_t seed);

// The probe's crop for si from xs and xd: the prior frame's first plane, then in
// plane 2 the source and driven keypoints (the pooled plane is not compared).
void expectProbeCrop(const BundlePlan& plan, const float* crop, int si, const float* xs, const float* xd);

}  // namespace zo::test
