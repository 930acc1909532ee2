// The motion pipeline's front end: the FFT and the log-mel spectrogram against a
// double-precision DFT, and the conditioning rows of a block through the engine.
#include <gmock/gmock.h>

#include <cmath>
#include <random>

#include "motion_fixture.h"

namespace zo::test {
namespace {

TEST(MotionFrontEnd, FftMatchesADoublePrecisionDft) {
  std::array<float, 512> twiddle{};
  motion::fillTwiddle(twiddle.data());
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::array<float, 512> re{}, im{}, x{}, y{};
  for (int i = 0; i < 512; ++i) {
    x[i] = u(rng);
    y[i] = i % 3 == 0 ? u(rng) : 0.0f;
  }
  re = x;
  im = y;
  motion::fft512(re.data(), im.data(), twiddle.data());
  double worst = 0, scale = 0;
  for (int k = 0; k < 512; ++k) {
    double wr = 0, wi = 0;
    for (int n = 0; n < 512; ++n) {
      const double a = -2.0 * M_PI * k * n / 512.0;
      wr += x[n] * std::cos(a) - y[n] * std::sin(a);
      wi += x[n] * std::sin(a) + y[n] * std::cos(a);
    }
    worst = std::max({worst, std::fabs(re[k] - wr), std::fabs(im[k] - wi)});
    scale = std::max({scale, std::fabs(wr), std::fabs(wi)});
  }
  // Single precision over 9 butterfly stages: within 1e-5 of the largest bin.
  EXPECT_LT(worst, 1e-5 * scale) << "worst " << worst << " of " << scale;
}

TEST(MotionFrontEnd, LogMelMatchesADoublePrecisionReference) {
  MotionBundle bundle;
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(16000, 3);
  for (int w : {0, 5, 15}) {
    SCOPED_TRACE(w);
    const std::vector<float> window = blockWindow(pcm, w);
    std::vector<float> mel(motion::kMel);
    motion::logMel(window.data(), m->stft_window.data(), m->mel_basis.data(), m->twiddle.data(), mel.data());
    const std::vector<double> want = referenceLogMel(window);
    for (int i = 0; i < motion::kMel; ++i) {
      // The log of a sum of magnitudes: an absolute 2e-4 is a relative 2e-4 of the sum.
      ASSERT_NEAR(mel[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 2e-4) << "band " << i / 21 << " frame " << i % 21;
    }
  }
  std::vector<float> zeros(motion::kBlockWindow, 0.0f), mel(motion::kMel);
  motion::logMel(zeros.data(), m->stft_window.data(), m->mel_basis.data(), m->twiddle.data(), mel.data());
  for (float v : mel) ASSERT_EQ(v, std::log(1e-8f));
  EXPECT_NEAR(mel[0], -18.42, 0.01);
}

// Every FFT bin reaches the mel bands, the DC bin and the Nyquist bin (256)
// included: bands that each read one bin (0, 1, 128, and 250 to 256 at the top),
// bands spanning the top bins, over a signal with energy there.
TEST(MotionFrontEnd, EveryBinReachesTheMelBands) {
  std::array<float, 512> twiddle{};
  motion::fillTwiddle(twiddle.data());
  std::vector<float> stft(512), basis(257 * 80, 0.0f);
  for (int k = 0; k < 512; ++k) stft[static_cast<size_t>(k)] = MotionPipelineContent::stftWindow(k);
  const int single[] = {0, 1, 128, 250, 251, 252, 253, 254, 255, 256};
  for (int b = 0; b < 10; ++b) basis[static_cast<size_t>(80 * single[b] + b)] = 1.0f;
  for (int b = 10; b < 80; ++b) {
    // Bands of 7 bins whose last bin runs from 256 down to 237.
    const int last = 256 - (b - 10) % 20;
    for (int k = last - 6; k <= last; ++k) basis[static_cast<size_t>(80 * k + b)] = 0.25f + 0.01f * static_cast<float>(k % 7);
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> window(motion::kBlockWindow);
  for (int j = 0; j < motion::kBlockWindow; ++j) {
    // A DC offset, a tone on bin 128, the Nyquist alternation and tones near it.
    const double t = static_cast<double>(j);
    window[static_cast<size_t>(j)] = static_cast<float>(0.2 + 0.3 * std::cos(M_PI * t / 2) + 0.4 * (j % 2 == 0 ? 1 : -1) +
                                                         0.3 * std::cos(2 * M_PI * 253.0 * t / 512) +
                                                         0.2 * std::cos(2 * M_PI * 251.5 * t / 512)) +
                                     noise(rng);
  }
  std::vector<float> mel(motion::kMel);
  motion::logMel(window.data(), stft.data(), basis.data(), twiddle.data(), mel.data());
  const std::vector<double> want = referenceLogMel(window, stft, basis);
  for (int i = 0; i < motion::kMel; ++i) {
    ASSERT_NEAR(mel[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 2e-4) << "band " << i / 21 << " frame " << i % 21;
  }
  // The bands are far above the floor: each one's bins carry energy.
  for (int b = 0; b < 80; ++b) EXPECT_GT(want[static_cast<size_t>(21 * b + 10)], std::log(1e-3)) << "band " << b;
}

TEST(MotionFrontEnd, BlocksBecomeConditioningRows) {
  MotionPipelinePlan plan;
  plan.nEmo = 3;
  MotionBundle bundle(plan);
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(640 * 12 + 100, 4);
  // Block 0 waits for 4480 samples (7 frames) before the utterance is finished.
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), 4479), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  EXPECT_EQ(m->cond_rows, 0);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + 4479, 1), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  ASSERT_EQ(m->cond_rows, 5);
  EXPECT_EQ(m->next_block, 5);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + 4480, static_cast<int32_t>(pcm.size()) - 4480), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  ASSERT_EQ(m->cond_rows, 10);  // block 5 is due at 640 x 5 + 4480 = 7680 samples, block 10 at 10880

  using C = MotionPipelineContent;
  for (int w : {0, 5}) {
    // Block 0's window starts 2000 samples before the audio: zeros there.
    const std::vector<double> mel = referenceLogMel(blockWindow(pcm, w));
    for (int i = 0; i < 5; ++i) {
      const int f = w + i;
      const float* row = &m->cond[static_cast<size_t>(f) * motion::kCondRow];
      SCOPED_TRACE(f);
      for (int c : {0, 1, 79, 80, 500, 1023}) {
        // Encoder rows 6 + 2i and 7 + 2i are spectral frames 6 + 2i and 7 + 2i of band c mod 80.
        auto feature = [&](int r) { return mel[static_cast<size_t>(21 * (c % 80) + r)] * C::featStd(c) + C::featMean(c); };
        EXPECT_NEAR(row[c], 0.5 * (feature(6 + 2 * i) + feature(7 + 2 * i)), 2e-4) << "channel " << c;
      }
      for (int j = 0; j < 8; ++j) EXPECT_EQ(row[1024 + j], C::emo(f % 3, j));
      EXPECT_EQ(row[1032], C::eyeOpen(0));
      EXPECT_EQ(row[1033], C::eyeOpen(1));
      for (int j = 0; j < 6; ++j) EXPECT_EQ(row[1034 + j], C::eyeBall(j));
      for (int j = 0; j < 63; ++j) EXPECT_EQ(row[1040 + j], C::characterSc(j));
    }
  }
  // Once finished, every block below the total runs on whatever audio there is.
  zo_motion_finish(m.get());
  EXPECT_EQ(zo_motion_total(m.get()), 13);
  EXPECT_EQ(zo_motion_avail(m.get()), 13);
  EXPECT_EQ(m->cond_rows, 13) << "15 rows made, cut at the total";
}

}  // namespace
}  // namespace zo::test
