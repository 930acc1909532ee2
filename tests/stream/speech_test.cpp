// The speaking face end to end: through the face director and the speech fca
// networks, the mouth in each delivered frame opens with the loudness of that
// frame's audio.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "stream_fixture.h"

namespace zo::test {
namespace {

// A face director and the speech-envelope networks on a canvas large enough to
// count the mouth's pixels.
BundlePlan speakingPlan() {
  BundlePlan p = streamPlan(6);
  p.width = 128;
  p.height = 96;
  p.crop = 64;
  p.directors = {{.key = "render", .kind = DirectorKind::face}};
  p.fca.speech = true;
  return p;
}

std::vector<std::vector<uint8_t>> runFrames(const StreamBundle& b, const std::vector<float>& pcm, float scale) {
  const StreamPtr s = openStream(b.dir(), b, 0, scale);
  Delivered d;
  EXPECT_EQ(zo_stream_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), collect, &d), (pcm.size() + 639) / 640)
      << zo_stream_last_error();
  return d.frames;
}

// Pixels whose colour differs clearly between two frames.
int changedPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  constexpr int kClearly = 48;  // summed over the channels; the paste's blending stays below
  int n = 0;
  for (size_t p = 0; p + 2 < a.size(); p += 3) {
    int diff = 0;
    for (size_t c = 0; c < 3; ++c) diff += std::abs(static_cast<int>(a[p + c]) - static_cast<int>(b[p + c]));
    n += diff > kClearly;
  }
  return n;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n, my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

TEST(StreamSpeech, TheMouthOpensWithTheLoudnessOfEachFrame) {
  const StreamBundle b(speakingPlan());
  const std::vector<float> pcm = testClip(16000 * 3, 11);
  // The same driver frames with the mouth at rest: every delta scaled to 0.
  const std::vector<std::vector<uint8_t>> speaking = runFrames(b, pcm, 1.0f), resting = runFrames(b, pcm, 0.0f);
  ASSERT_EQ(speaking.size(), 75u);
  ASSERT_EQ(resting.size(), speaking.size());

  std::vector<double> loudness, opening;
  for (size_t f = 0; f < speaking.size(); ++f) {
    double sum = 0;
    for (size_t i = f * 640; i < std::min(pcm.size(), (f + 1) * 640); ++i) sum += double(pcm[i]) * pcm[i];
    loudness.push_back(std::sqrt(sum / 640));
    opening.push_back(changedPixels(speaking[f], resting[f]));
  }
  EXPECT_GT(correlation(loudness, opening), 0.9);

  // Silent frames keep the mouth shut; the loudest open it wide.
  const double loudest = *std::max_element(loudness.begin(), loudness.end());
  double silentOpening = 0, loudOpening = 0;
  int silent = 0, loud = 0;
  for (size_t f = 0; f < loudness.size(); ++f) {
    if (loudness[f] < 0.01 * loudest) silentOpening += opening[f], ++silent;
    if (loudness[f] > 0.6 * loudest) loudOpening += opening[f], ++loud;
  }
  ASSERT_GT(silent, 0);
  ASSERT_GT(loud, 0);
  EXPECT_LT(silentOpening / silent, 2.0) << "pixels open in silence";
  EXPECT_GT(loudOpening / loud, 40.0) << "pixels open at the loudest frames";
}

}  // namespace
}  // namespace zo::test
