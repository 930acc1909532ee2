// The fca model: the norm gate with its running quantile against a sort of every
// prefix, the causal centring and the clamped condition, and whole clips through
// the fixture networks against a computation by hand.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "audio/zo_fca_gate.h"
#include "motion_fixture.h"
#include "zo/zo_fca.h"

namespace zo::test {
namespace {

using ::testing::StartsWith;

// The threshold of frame t as written: 0 up to frame 6, then the 0.2-quantile of a
// sorted copy of norm[0 .. t] (NaN sorted last).
double sortedThreshold(const std::vector<float>& norms, size_t t) {
  if (t <= 6) return 0.0;
  std::vector<float> s(norms.begin(), norms.begin() + static_cast<std::ptrdiff_t>(t + 1));
  // A plain < is no strict weak ordering once NaN is present, which std::sort requires. Counting
  // NaN as greater than every number restores one and puts the NaN norms at the end.
  std::sort(s.begin(), s.end(), [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  // The prefix holds t + 1 values, so the ranks run from 0 to t and hi stays in range. At t = 7, q
  // is 1.4 and the result lies 0.4 of the way from s[1] to s[2]; where q is whole, lo equals hi
  // and the value is s[lo] itself.
  const double q = 0.2 * static_cast<double>(t);
  const auto lo = static_cast<size_t>(std::floor(q)), hi = static_cast<size_t>(std::ceil(q));
  return s[lo] + (s[hi] - s[lo]) * (q - static_cast<double>(lo));
}

TEST(FcaGate, ThresholdFromFrameSevenOn) {
  fca::RunningQuantile gate;
  const std::vector<float> first = {5, 3, 9, 1, 7, 2, 8, 4};
  for (size_t t = 0; t < 7; ++t) EXPECT_EQ(gate.push(first[t]), 0.0) << t;
  // Frame 7: s[1] + 0.4 (s[2] - s[1]) over the eight sorted norms 1 2 3 4 5 7 8 9.
  EXPECT_DOUBLE_EQ(gate.push(first[7]), 2.0 + (3.0f - 2.0f) * (0.2 * 7 - 1));

  // A long run with ties, zeros and NaN agrees with a sort of every prefix exactly.
  std::mt19937 rng(7);
  // One draw in 41 becomes NaN. The others fold onto the 13 values 0, 0.75 ... 9, so ties are
  // frequent, and the draws 13, 26 and 39 give true zeros.
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<float> norms;
  fca::RunningQuantile running;
  for (size_t t = 0; t < 2500; ++t) {
    const int v = pick(rng);
    norms.push_back(v == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v % 13) * 0.75f);
    const double got = running.push(norms.back());
    const double want = sortedThreshold(norms, t);
    // NaN equals nothing, itself included, so a matching pair needs a branch of its own.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << t;
    } else {
      ASSERT_EQ(got, want) << "frame " << t;
    }
  }
}

TEST(FcaGate, CentringIsCausalAndGated) {
  constexpr int F = fca::kFeat;
  const int T = 10;
  std::vector<float> feat(static_cast<size_t>(T) * F);
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < F; ++c) feat[static_cast<size_t>(t) * F + c] = static_cast<float>(t + 1) + 0.01f * c;
  // Frame 0 has norm 0 and so never passes; frame 9 falls below the quantile.
  const std::vector<float> norms = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0.5f};
  // Frame 9's prefix sorts to 0, 0.5, 1, 2 ... 8. Rank 0.2 x 9 = 1.8 gives the threshold 0.5 + 0.8
  // x 0.5 = 0.9, above its norm of 0.5. The centring works in place, so feat stays behind as the
  // reference.
  std::vector<float> centred = feat;
  fca::centreFeatures(centred.data(), norms.data(), T);
  auto at = [&](const std::vector<float>& v, int t, int c) { return v[static_cast<size_t>(t) * F + c]; };
  for (int c : {0, 100, 767}) {
    EXPECT_EQ(at(centred, 0, c), at(feat, 0, c)) << "no gated frame yet: not centred";
    EXPECT_EQ(at(centred, 1, c), 0.0f) << "the first gated frame is centred by itself";
    // Added up in float and in frame order, because the comparisons below are exact and another
    // order could round differently. For c = 0 the sum is 2 + 3 + ... + 9 = 44 and the mean 5.5,
    // which leaves 3.5 in frame 8 and 4.5 in frame 9.
    float sum = 0;
    for (int t = 1; t <= 8; ++t) sum += at(feat, t, c);
    EXPECT_EQ(at(centred, 8, c), at(feat, 8, c) - sum * (1.0f / 8.0f));
    EXPECT_EQ(at(centred, 9, c), at(feat, 9, c) - sum * (1.0f / 8.0f)) << "a failing frame is centred by the others";
  }
  // The norms above were made up, not taken from feat, so the norm itself is checked here: the
  // Euclidean length of one row of F values, equal within 4 ULPs.
  EXPECT_FLOAT_EQ(fca::featureNorm(&feat[0]), [&] {
    double s = 0;
    for (int c = 0; c < F; ++c) s += double(at(feat, 0, c)) * at(feat, 0, c);
    return static_cast<float>(std::sqrt(s));
  }());
}

TEST(FcaGate, ConditionClampsAtBothEnds) {
  constexpr int F = fca::kFeat;
  std::vector<float> centred(5 * F);
  // Each frame is filled with its own index, so a value read back from the condition names the
  // frame it was copied from.
  for (int t = 0; t < 5; ++t) std::fill_n(&centred[static_cast<size_t>(t) * F], F, static_cast<float>(t));
  std::vector<float> cond(fca::kCond);
  auto rows = [&](int64_t T, int64_t t) {
    fca::condition(centred.data(), T, t, cond.data());
    std::vector<int> r;
    // The seven rows stand for frames t - 1 to t + 5, each clamped to 0 ... T - 1. With T = 5 and
    // t = 0 that is -1, 0, 1, 2, 3, 4, 5, which becomes 0, 0, 1, 2, 3, 4, 4.
    for (int k = 0; k < 7; ++k) r.push_back(static_cast<int>(cond[static_cast<size_t>(k) * F + 5]));
    return r;
  };
  EXPECT_EQ(rows(1, 0), std::vector<int>(7, 0));
  EXPECT_EQ(rows(5, 0), (std::vector<int>{0, 0, 1, 2, 3, 4, 4}));
  EXPECT_EQ(rows(5, 4), (std::vector<int>{3, 4, 4, 4, 4, 4, 4}));
  EXPECT_EQ(rows(5, 2), (std::vector<int>{1, 2, 3, 4, 4, 4, 4}));
}

// The fixture's fca networks in a scratch directory.
struct FcaFiles {
  TempDir dir;
  std::string encoder, network;
  explicit FcaFiles(int layers = 10) {
    FcaPlan plan;
    plan.write = true;
    plan.layers = layers;
    std::vector<std::string> written;
    writeFca(plan, dir.path(), written);
    encoder = dir.file(plan.encoder);
    network = dir.file("fca_stream.onnx");
  }
};

using FcaPtr = std::unique_ptr<zo_fca, decltype(&zo_fca_destroy)>;

// What the fixture networks give for a clip, computed as the model is written:
// windows normalised in double, slot means, features, the sorted-prefix gate, the
// centring, the clamped condition and the counting network.
std::vector<float> handDeltas(const std::vector<float>& pcm) {
  constexpr int F = fca::kFeat;
  const int64_t n = static_cast<int64_t>(pcm.size());
  const int64_t T = (n + 639) / 640;
  std::vector<float> feat(static_cast<size_t>(T) * F);
  for (int64_t f = 0; f < T; ++f) {
    // Frame 199 is slot 199 of window 0, while frame 200 is slot 100 of window 1. Past the first
    // window only slots 100 to 199 are used.
    const int64_t k = f < 200 ? 0 : f / 100 - 1;
    const int slot = static_cast<int>(f - 100 * k);
    // A window is 200 frames of 640 samples, zero beyond the clip's end. Those zeros count in the
    // mean and the variance, which divide by 128000 even for a clip of one frame.
    std::vector<double> w(128000, 0.0);
    for (int64_t j = 0; j < 128000 && 64000 * k + j < n; ++j) w[static_cast<size_t>(j)] = pcm[static_cast<size_t>(64000 * k + j)];
    double mean = 0, var = 0;
    for (double v : w) mean += v;
    mean /= 128000;
    for (double v : w) var += (v - mean) * (v - mean);
    // The epsilon is added in float, under the root. It keeps silence, whose variance is 0, from
    // dividing 0 by 0.
    const double sd = std::sqrt(static_cast<float>(var / 128000) + 1e-7f);
    double slotMean = 0;
    for (int j = 0; j < 640; ++j) slotMean += static_cast<float>((w[static_cast<size_t>(slot * 640 + j)] - mean) / sd);
    for (int c = 0; c < F; ++c) {
      feat[static_cast<size_t>(f) * F + c] = FcaContent::feature(slot, static_cast<float>(slotMean / 640), c);
    }
  }
  std::vector<float> norms(static_cast<size_t>(T));
  for (int64_t t = 0; t < T; ++t) norms[static_cast<size_t>(t)] = fca::featureNorm(&feat[static_cast<size_t>(t) * F]);
  std::vector<float> centred = feat, sum(F, 0.0f);
  int count = 0;
  for (int64_t t = 0; t < T; ++t) {
    float* row = &centred[static_cast<size_t>(t) * F];
    // The comparison is strict, so a zero norm fails against the zero threshold of the first
    // frames. A passing frame enters the sum with its uncentred values and before the subtraction
    // below, so it is part of its own mean.
    if (norms[static_cast<size_t>(t)] > sortedThreshold(norms, static_cast<size_t>(t))) {
      for (int c = 0; c < F; ++c) sum[static_cast<size_t>(c)] += row[c];
      ++count;
    }
    // Until a frame has passed, the sum is 0 and the divisor 1, which leaves the row unchanged.
    for (int c = 0; c < F; ++c) row[c] -= sum[static_cast<size_t>(c)] * (1.0f / static_cast<float>(std::max(count, 1)));
  }
  std::vector<float> out(static_cast<size_t>(T) * 63);
  std::vector<float> prev(63, 0.0f);
  for (int64_t t = 0; t < T; ++t) {
    for (int k = 0; k < 63; ++k) {
      // Value k reads condition row k % 7 and feature column k / 7: k = 20 takes column 2 of frame
      // t + 5, or of the last frame near the end.
      const int64_t row = std::clamp<int64_t>(t + (k % 7) - 1, 0, T - 1);
      const float m = centred[static_cast<size_t>(row) * F + k / 7] + 0.5f * prev[static_cast<size_t>(k)] + static_cast<float>(t);
      out[static_cast<size_t>(t) * 63 + k] = m;
    }
    // Each frame feeds half of its output into the next, so an error in one frame also shows,
    // halved each time, in those after it.
    std::copy_n(&out[static_cast<size_t>(t) * 63], 63, prev.begin());
  }
  return out;
}

TEST(FcaModel, ClipsAgainstTheHandComputation) {
  FcaFiles files;
  FcaPtr f(zo_fca_create(files.encoder.c_str(), files.network.c_str(), 1), &zo_fca_destroy);
  ASSERT_TRUE(f) << zo_fca_last_error();
  struct Clip {
    const char* name;
    std::vector<float> pcm;
  };
  // 257 frames reach into the third window; the last frame is partial.
  const std::vector<Clip> clips = {{"silence", std::vector<float>(640 * 257 - 300, 0.0f)},
                                   {"speech", testAudio(640 * 257 - 300, 5)},
                                   {"one frame", testAudio(640, 6)},
                                   {"two frames", testAudio(641, 7)}};
  // One handle serves all the clips in turn, so state left over from one would show in the next.
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.name);
    const std::vector<float> want = handDeltas(c.pcm);
    const int32_t T = static_cast<int32_t>(want.size() / 63);
    // One frame more than T, filled with a marker that the last check expects to find untouched.
    std::vector<float> out(want.size() + 63, -7.0f);
    ASSERT_EQ(zo_fca_deltas(f.get(), c.pcm.data(), static_cast<int32_t>(c.pcm.size()), out.data(), T), T)
        << zo_fca_last_error();
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(out[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << "frame " << i / 63 << " value " << i % 63;
    }
    EXPECT_EQ(out[want.size()], -7.0f) << "nothing past T frames";
  }
}

TEST(FcaModel, CountsAndRefusals) {
  FcaFiles files;
  FcaPtr f(zo_fca_create(files.encoder.c_str(), files.network.c_str(), 1), &zo_fca_destroy);
  ASSERT_TRUE(f) << zo_fca_last_error();
  std::vector<float> pcm(641, 0.1f), out(3 * 63, 0.0f);
  EXPECT_EQ(zo_fca_deltas(nullptr, pcm.data(), 641, out.data(), 3), -1);
  EXPECT_STREQ(zo_fca_last_error(), "zo_fca_deltas: null handle");
  EXPECT_EQ(zo_fca_deltas(f.get(), pcm.data(), 0, out.data(), 3), 0);
  EXPECT_EQ(zo_fca_deltas(f.get(), pcm.data(), -5, out.data(), 3), 0);
  std::fill(out.begin(), out.end(), 9.0f);
  // Too little room returns -1 without setting a text, unlike the -2 of zo_a2x_deltas. The next
  // check needs the null-handle call above to be the latest one that set a text.
  EXPECT_EQ(zo_fca_deltas(f.get(), pcm.data(), 641, out.data(), 1), -1) << "two frames, room for one";
  EXPECT_STREQ(zo_fca_last_error(), "zo_fca_deltas: null handle") << "left as it was";
  EXPECT_EQ(out[0], 9.0f) << "nothing written";
  EXPECT_EQ(zo_fca_deltas(f.get(), pcm.data(), 640, out.data(), 1), 1);
  EXPECT_EQ(zo_fca_deltas(f.get(), pcm.data(), 641, out.data(), 2), 2);
  EXPECT_EQ(zo_fca_deltas(f.get(), nullptr, 641, out.data(), 2), -1);
  EXPECT_STREQ(zo_fca_last_error(), "zo_fca_deltas: null samples or output array");

  EXPECT_EQ(zo_fca_create((files.dir.path() + "/none.onnx").c_str(), files.network.c_str(), 1), nullptr);
  EXPECT_THAT(zo_fca_last_error(), StartsWith("zo_fca_create: Load model from " + files.dir.path() + "/none.onnx"));
  EXPECT_EQ(zo_fca_create(files.encoder.c_str(), nullptr, 1), nullptr);
  EXPECT_THAT(zo_fca_last_error(), StartsWith("zo_fca_create: "));
  // A blocking open of a FIFO without a writer would wait forever, so this also shows that
  // creation returns.
  const std::string fifo = files.dir.file("fifo.onnx");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(zo_fca_create(files.encoder.c_str(), fifo.c_str(), 1), nullptr);
  EXPECT_EQ(zo_fca_last_error(), "zo_fca_create: cannot open " + fifo + " (not a regular file)");
  zo_fca_destroy(nullptr);

  // Layers 4 to 9 are read: an encoder of 9 layers is refused at the first window.
  FcaFiles short9(9);
  // Creation succeeds with the short encoder; its output is only measured when a clip runs.
  FcaPtr g(zo_fca_create(short9.encoder.c_str(), short9.network.c_str(), 1), &zo_fca_destroy);
  ASSERT_TRUE(g) << zo_fca_last_error();
  EXPECT_EQ(zo_fca_deltas(g.get(), pcm.data(), 641, out.data(), 2), -1);
  // A layer holds 200 frames x 768 = 153600 values: nine give 1382400, and reading up to layer 9,
  // counted from 0, takes ten, or 1536000.
  EXPECT_STREQ(zo_fca_last_error(),
               "zo_fca_deltas: network output 'audio_emb' holds 1382400 values where at least 1536000 are needed");
}

}  // namespace
}  // namespace zo::test
