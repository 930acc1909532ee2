/*
 * Builds small bundles on disk, opens streams on them and gathers what they deliver, so that tests
 * can compare it with frames made step by step through a context. StreamBundle writes its plan to
 * a temporary directory, openStream reads it from there, and a run hands each frame to collect
 * with a Delivered as the user pointer. fcaDeltas and referenceFrame take the manual route: deltas
 * first, then one render and paste per driver frame. Failed library calls are recorded as
 * non-fatal expectations carrying the last error text, so helpers still return.
 */
#include "stream_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "zo/zo_fca.h"

namespace zo::test {

BundlePlan streamPlan(int nt) {
  BundlePlan p;
  p.nt = nt;
  p.frames = 2;
  p.crop = 32;
  p.width = 48;
  p.height = 32;
  p.directors.push_back({.key = "render", .compose = false});
  p.fca.write = true;
  return p;
}

// The bundle is written in the body because dir() needs tmp, which is constructed before plan.
StreamBundle::StreamBundle(BundlePlan p) : plan(std::move(p)) { writeBundle(plan, dir()); }

StreamPtr openStream(const std::string& path, const StreamBundle& b, int skip, float scale) {
  StreamPtr s(zo_stream_create(path.c_str(), b.encoder().c_str(), 1, skip, scale), zo_stream_destroy);
  // A failed open still returns, so the caller then holds a null stream.
  EXPECT_TRUE(s) << zo_stream_last_error();
  return s;
}

void collect(void* user, int index, const uint8_t* frame, int w, int h) {
  auto& d = *static_cast<Delivered*>(user);
  d.index.push_back(index);
  // The pixels are copied, three bytes each, so the kept frame does not depend on the callback's
  // buffer.
  d.frames.emplace_back(frame, frame + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  d.widths.push_back(w);
  d.heights.push_back(h);
  d.threads.push_back(std::this_thread::get_id());
  if (d.after) d.after(index);
}

std::vector<float> testClip(int samples, uint32_t seed) {
  constexpr double kRate = 16000.0;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> loud(0.05, 0.8), burst(0.12, 0.3), pause(0.05, 0.25);
  std::vector<float> pcm(static_cast<size_t>(samples), 0.0f);
  size_t at = static_cast<size_t>(pause(rng) * kRate);
  while (at < pcm.size()) {
    const double a = loud(rng);
    const size_t len = static_cast<size_t>(burst(rng) * kRate);
    for (size_t i = 0; i < len && at + i < pcm.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      // A half sine starts each burst at zero and peaks midway. The two tone weights sum to 1, so
      // no sample exceeds the burst's loudness of at most 0.8.
      const double envelope = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(len));
      const double voice =
          0.6 * std::sin(2 * std::numbers::pi * 140 * t) + 0.4 * std::sin(2 * std::numbers::pi * 700 * t);
      pcm[at + i] = static_cast<float>(a * envelope * voice);
    }
    at += len + static_cast<size_t>(pause(rng) * kRate);
  }
  return pcm;
}

std::vector<float> fcaDeltas(const StreamBundle& b, const std::vector<float>& pcm) {
  std::unique_ptr<zo_fca, decltype(&zo_fca_destroy)> fca(
      zo_fca_create(b.encoder().c_str(), (b.dir() + "/fca_stream.onnx").c_str(), 1), zo_fca_destroy);
  EXPECT_TRUE(fca) << zo_fca_last_error();
  if (!fca) return {};
  const int n = static_cast<int>(pcm.size());
  // A partial last frame counts as a whole one: 641 samples give T = 2, and 1280 also give 2.
  const int T = (n + 639) / 640;
  std::vector<float> out(static_cast<size_t>(T) * 63);
  EXPECT_EQ(zo_fca_deltas(fca.get(), pcm.data(), n, out.data(), T), T) << zo_fca_last_error();
  return out;
}

std::vector<uint8_t> referenceFrame(zo_ctx* ctx, const BundlePlan& plan, int si, const float* delta, float scale) {
  const std::array<float, 63> xs = BundleContent(plan).targetKeypoints(si);
  std::array<float, 63> xd{};
  for (size_t k = 0; k < 63; ++k) {
    // The product gets its own float before the addition, matching the rounding the walk test
    // expects.
    const float moved = scale * delta[k];
    xd[k] = moved + xs[k];
  }
  std::vector<uint8_t> frame(static_cast<size_t>(zo_width(ctx)) * static_cast<size_t>(zo_height(ctx)) * 3);
  const float* crop = zo_render_kp_crop(ctx, si, xs.data(), xd.data());
  EXPECT_NE(crop, nullptr) << zo_last_error();
  // When the render fails, the frame stays all zero and is returned after the failed expectation.
  if (crop) {
    EXPECT_EQ(zo_paste_crop(ctx, si, crop, frame.data(), frame.size()), 1) << zo_last_error();
  }
  return frame;
}

}  // namespace zo::test
