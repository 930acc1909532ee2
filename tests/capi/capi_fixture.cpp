/*
 * Writes the synthetic bundle to disk, opens contexts on it and checks what they return against
 * content regenerated from the same plan. A test usually takes the shared directorBundle(), passes
 * its directory to openCtx, then compares crops with expectProbeCrop or driver frames with
 * framesDiffer. setManifestValue and fragmentVideo rewrite a member in place, so they belong on a
 * bundle of the test's own, before a context opens it.
 */
#include "capi/capi_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "support/call_bound.h"
#include "zo/zo_identity.hpp"

namespace zo::test {

BundlePlan capiPlan() {
  BundlePlan p;
  p.nt = 4;
  p.frames = 5;
  p.crop = 32;
  p.width = 96;
  p.height = 64;
  p.streamedPrior = true;
  return p;
}

// The body runs once tmp and plan are both initialised, which dir() and writeBundle need.
CapiBundle::CapiBundle(BundlePlan p) : plan(std::move(p)) { writeBundle(plan, dir()); }

const CapiBundle& directorBundle() {
  static const CapiBundle b([] {
    BundlePlan p = capiPlan();
    p.directors.push_back({.key = "probe", .compose = false});
    return p;
  }());
  return b;
}

Ctx openCtx(const std::string& dir, const char* modelKey, int threads, const char* ep) {
  const CallBound bound("zo_create on " + dir);
  Ctx ctx(zo_create(dir.c_str(), modelKey, threads, ep), zo_destroy);
  EXPECT_TRUE(ctx) << zo_last_error();
  return ctx;
}

void setManifestValue(const std::string& dir, const std::string& key, const std::string& value) {
  const std::string path = dir + "/manifest.json";
  const std::vector<uint8_t> bytes = readFile(path);
  std::string text(bytes.begin(), bytes.end());
  const std::string tag = "\"" + key + "\": ";
  const size_t at = text.find(tag);
  ASSERT_NE(at, std::string::npos) << key;
  const size_t begin = at + tag.size();
  // The value ends at the first comma or newline, so an array or a string holding a comma would be
  // replaced only up to that comma.
  const size_t end = text.find_first_of(",\n", begin);
  text.replace(begin, end - begin, value);
  writeFile(path, text);
}

void fragmentVideo(const std::string& path) {
  ASSERT_FALSE(ffmpegTool().empty()) << "no ffmpeg tool";
  const std::string fragmented = path + ".fragmented.mov";
  ASSERT_EQ(runCommand(shellQuote(ffmpegTool()) + " -loglevel error -y -i " + shellQuote(path) +
                       " -c copy -f mov -movflags frag_keyframe+empty_moov " + shellQuote(fragmented)),
            0);
  // The remuxed file takes the member's name only after ffmpeg has succeeded, as a file cannot be
  // remuxed onto itself.
  ASSERT_EQ(std::rename(fragmented.c_str(), path.c_str()), 0);
}

size_t rgbBytes(const zo_ctx* ctx) {
  return static_cast<size_t>(zo_width(ctx)) * static_cast<size_t>(zo_height(ctx)) * 3;
}

std::string framesDiffer(zo_ctx* ctx, const BundlePlan& plan, int rounds) {
  const BundleContent content(plan);
  std::vector<std::vector<uint8_t>> want;
  for (int si = 0; si < plan.nt; ++si) want.push_back(content.driverRgb(si));
  const size_t bytes = rgbBytes(ctx);
  for (int r = 0; r < rounds; ++r) {
    for (int si = 0; si < plan.nt; ++si) {
      const std::string at = "round " + std::to_string(r) + " frame " + std::to_string(si);
      const uint8_t* px = zo_target_frame(ctx, si);
      if (!px) return at + ": " + zo_last_error();
      if (std::vector<uint8_t>(px, px + bytes) != want[static_cast<size_t>(si)]) return at + ": another frame";
    }
  }
  return "";
}

std::array<float, 63> keypoints(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.9f, 0.9f);
  std::array<float, 63> kp{};
  for (float& v : kp) v = u(rng);
  return kp;
}

void expectProbeCrop(const BundlePlan& plan, const float* crop, int si, const float* xs, const float* xd) {
  ASSERT_NE(crop, nullptr);
  const size_t plane = static_cast<size_t>(plan.crop) * static_cast<size_t>(plan.crop);
  const std::vector<uint16_t> prior = BundleContent(plan).priorHalf(si);
  std::vector<float> want(plane);
  halfToFloat(prior.data(), want.data(), plane);
  size_t priorMismatches = 0;
  // Mismatches are counted, so a wrong source frame gives one failure and not up to 1024 at crop
  // 32.
  for (size_t p = 0; p < plane; ++p) priorMismatches += crop[p] != want[p];
  EXPECT_EQ(priorMismatches, 0u) << "the crop is not drawn on source frame " << si;
  for (size_t i = 0; i < 63; ++i) {
    // At crop 32 plane 2 starts at float 2048: source keypoints fill 2048 to 2110, driven ones
    // 2111 to 2173.
    ASSERT_EQ(crop[2 * plane + i], xs[i]) << "source keypoint " << i;
    ASSERT_EQ(crop[2 * plane + 63 + i], xd[i]) << "driven keypoint " << i;
  }
}

}  // namespace zo::test
