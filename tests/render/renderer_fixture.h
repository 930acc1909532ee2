// Renderer tests: small bundles carrying probe directors, renderer builds with what
// they print, and the crops a probe must give, computed from the bundle's content.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/zo_bundle.h"
#include "support/bundle_builder.h"
#include "support/fixture.h"
#include "zo/zo_identity.hpp"
#include "zo/zo_renderer.hpp"

namespace zo::test {

constexpr int kCrop = 32;
constexpr size_t kPlane = static_cast<size_t>(kCrop) * kCrop;
constexpr size_t kCropFloats = 3 * kPlane;

// Crop 32, four source frames; only the members a director needs.
BundlePlan rendererPlan();

// The bundle written and opened: its manifest and identity.
struct DirectorBundle {
  explicit DirectorBundle(BundlePlan plan);
  TempDir tmp;
  BundlePlan plan;
  Manifest manifest;
  std::unique_ptr<Identity> identity;
  std::string dir() const { return tmp.path() + "/bundle"; }
};

// A bundle of rendererPlan() with these probes and, when asked, a lip template.
std::unique_ptr<DirectorBundle> probeBundle(std::vector<ProbeDirector> probes, bool lipTemplate = false);

// One construction: the renderer, or the text it threw; and what it printed.
struct Build {
  std::unique_ptr<Renderer> renderer;
  std::string error;
  std::string log;
  std::vector<std::string> lines() const;  // the log's lines the library wrote ("[zo...")
};
Build buildRenderer(const DirectorBundle& b, const std::string& key = "probe", const std::string& ep = "",
                    int threads = 1);

// A keypoint frame: the lip anchors (rows 17 to 20) a diamond around the crop's
// lower middle, the other rows seeded values in [-0.8, 0.8].
std::array<float, 63> keypointFrame(uint32_t seed);

// A probe's crop before its compose for source frame si: the prior's first plane (as
// 2 P + 0.5 when the cone computes it), the pooled features' first plane, then the
// keypoints.
std::vector<float> probePlanes(const BundlePlan& plan, int si, const float* kpSource, const float* kpDriving,
                               bool coneFunction = false);

// The probe's compose: y + 4 min(1, lip) per plane, lip = 1 without a contour.
std::vector<float> composed(const std::vector<float>& planes, const float* lip = nullptr);

// The lip contour the bundle's template gives for a driven keypoint frame.
std::vector<float> lipContour(const Manifest& manifest, const float* kpDriving);

// Largest absolute difference of n floats.
double maxDiff(const float* a, const float* b, size_t n);

}  // namespace zo::test
