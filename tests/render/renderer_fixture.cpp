/*
 * Writes small bundles to a temporary directory, opens them, builds renderers from them and works
 * out the crops those renderers must give. An expected crop goes from the plan's content through
 * probePlanes, which lays out the three planes, and composed, which blends in the contour, to
 * maxDiff, which sets it against a render. No graph runs on that path, so it can judge one. The
 * half conversion and the lip contour do come from the library itself.
 */
#include "renderer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "mouth/zo_lip_contour.h"

namespace zo::test {

BundlePlan rendererPlan() {
  BundlePlan plan;
  plan.nt = 4;
  plan.crop = kCrop;
  plan.mask = false;
  plan.driverVideo = false;
  plan.drive = false;
  plan.targetKeypoints = false;
  return plan;
}

// The order is binding: the manifest is read from what writeBundle has just written, and the
// identity is made from that manifest. The parameter has been moved from by then, so the body uses
// the member plan.
DirectorBundle::DirectorBundle(BundlePlan p) : plan(std::move(p)) {
  writeBundle(plan, dir());
  manifest = loadManifest(dir());
  identity = std::make_unique<Identity>(manifest);
}

std::unique_ptr<DirectorBundle> probeBundle(std::vector<ProbeDirector> probes, bool lipTemplate) {
  BundlePlan plan = rendererPlan();
  plan.directors = std::move(probes);
  plan.lipTemplate = lipTemplate;
  return std::make_unique<DirectorBundle>(std::move(plan));
}

std::vector<std::string> Build::lines() const {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[zo", 0) == 0) out.push_back(line);  // not onnxruntime's own warnings
  }
  return out;
}

Build buildRenderer(const DirectorBundle& b, const std::string& key, const std::string& ep, int threads) {
  Build out;
  StderrCapture capture;
  out.error = errorOf([&] { out.renderer = std::make_unique<Renderer>(b.manifest, *b.identity, key, threads, ep); });
  // errorOf answers with this text when nothing was thrown. It is cleared so that an empty error
  // means success to the tests.
  if (out.error == "(no exception)") out.error.clear();
  out.log = capture.take();
  return out;
}

std::array<float, 63> keypointFrame(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.8f, 0.8f);
  std::array<float, 63> kp{};
  for (float& v : kp) v = u(rng);
  // A diamond of half-extent 0.25 x 0.15 around (0, 0.35), moving a little per seed.
  const float cx = 0.02f * static_cast<float>(seed % 5), cy = 0.35f;
  const float anchors[4][2] = {{cx - 0.25f, cy}, {cx, cy - 0.15f}, {cx + 0.25f, cy}, {cx, cy + 0.15f}};
  for (int a = 0; a < 4; ++a) {
    // Row 17 + a begins at float 3 * (17 + a), so x lands on floats 51, 54, 57 and 60 and y on the
    // one after each. The third value of each row keeps its random draw.
    kp[static_cast<size_t>(3 * (17 + a))] = anchors[a][0];
    kp[static_cast<size_t>(3 * (17 + a) + 1)] = anchors[a][1];
  }
  return kp;
}

std::vector<float> probePlanes(const BundlePlan& plan, int si, const float* kpSource, const float* kpDriving,
                               bool coneFunction) {
  const BundleContent content(plan);
  std::vector<float> y(kCropFloats, 0.0f);
  const std::vector<uint16_t> prior = content.priorHalf(si);
  halfToFloat(prior.data(), y.data(), kPlane);
  if (coneFunction) {
    for (size_t p = 0; p < kPlane; ++p) y[p] = y[p] * 2.0f + 0.5f;
  }
  const std::vector<uint16_t> pooled = content.pooled64(si);
  halfToFloat(pooled.data(), y.data() + kPlane, kPlane);
  // The third plane starts with 63 + 63 keypoint values, and its remaining 898 floats stay 0.
  std::copy(kpSource, kpSource + 63, y.begin() + 2 * kPlane);
  std::copy(kpDriving, kpDriving + 63, y.begin() + 2 * kPlane + 63);
  return y;
}

std::vector<float> composed(const std::vector<float>& planes, const float* lip) {
  std::vector<float> out(planes.size());
  for (size_t i = 0; i < planes.size(); ++i) {
    // One contour plane serves all three planes of the crop: float 2050 uses lip[2], as 2050 %
    // 1024 = 2. Contour values above 1 are cut to 1.
    const float a = lip ? std::min(1.0f, lip[i % kPlane]) : 1.0f;
    out[i] = (1.0f - a) * planes[i] + a * (planes[i] + 4.0f);
  }
  return out;
}

std::vector<float> lipContour(const Manifest& manifest, const float* kpDriving) {
  const tessera::LipContour lip = tessera::LipContour::fromTemplateJson(manifest.lipTemplate, manifest.crop);
  std::vector<float> out(static_cast<size_t>(manifest.crop) * manifest.crop);
  lip.contourF32Canvas(kpDriving, out.data());
  return out;
}

double maxDiff(const float* a, const float* b, size_t n) {
  double worst = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
    if (!(d <= worst)) worst = d;  // a NaN stays the worst
  }
  return worst;
}

}  // namespace zo::test
