// Writes the motion-pipeline directory of a synthetic bundle (bundle_motion_pipeline.h).
#include "support/bundle_motion_pipeline.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/fixture.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// Fills a motion directory with float tables computed from small closed formulas, then has a
// Python script add the networks. The formulas are static functions, so a test can call them for
// the values that tabulate stored. Driver frames and the character share one record generator and
// differ in frame number and scale. The directory is made before the first write, and names join
// the caller's list in writing order, the networks' last and only once the script has succeeded.
std::vector<float> tabulate(size_t n, const std::function<float(int)>& at) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = at(static_cast<int>(i));
  return v;
}

// Logits of 66 bins peaked at (fractional) bin `centre`: the angle is 3 centre - 97.5.
void peakedLogits(float* logits, float centre) {
  // A softmax over these values is a sampled bell curve of unit variance, so its mean bin is close
  // to centre while the centre lies several bins inside 0..65. Centre 32.5 means angle 0.
  for (int b = 0; b < 66; ++b) logits[b] = -0.5f * (static_cast<float>(b) - centre) * (static_cast<float>(b) - centre);
}

// Layout: two blocks of 63 values, pitch logits from 126, roll from 192, the scale at 258, the
// translation at 259..261 and yaw logits from 262, which end at 327.
std::array<float, MotionPipelineContent::kSource> record(int i, float scale) {
  std::array<float, MotionPipelineContent::kSource> s{};
  for (int c = 0; c < 63; ++c) s[c] = 0.01f * static_cast<float>((c * 7 + i) % 11) - 0.05f;
  for (int c = 0; c < 63; ++c) s[63 + c] = 0.3f * std::sin(1.7f * static_cast<float>(c) + 0.1f * static_cast<float>(i));
  // The angles cycle with the frame: pitch runs 0, 0.9, 1.8, 2.7 degrees and yaw 0, -0.6, -1.2,
  // while roll stays at 0.
  peakedLogits(&s[126], 32.5f + 0.3f * static_cast<float>(i % 4));  // pitch
  peakedLogits(&s[192], 32.5f);                                     // roll
  s[258] = scale;
  s[259] = 0.01f * static_cast<float>(i);
  s[260] = -0.02f * static_cast<float>(i);
  s[261] = 3.0f;
  peakedLogits(&s[262], 32.5f - 0.2f * static_cast<float>(i % 3));  // yaw
  return s;
}

}  // namespace

// Dividing by 512, not 511, is what makes the window periodic: it is 0 at k = 0 and 1 at k = 256.
float MotionPipelineContent::stftWindow(int k) {
  return 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(k) / 512.0f);
}

// Band 1 is centred at 6.1, so bin 6 weighs 1 - 0.1 / 4 = 0.975. Band 79, at 247.9, still ends
// inside the 257 bins.
float MotionPipelineContent::melBasis(int bin, int band) {
  const float centre = 3.0f + 3.1f * static_cast<float>(band);
  return std::max(0.0f, 1.0f - std::fabs(static_cast<float>(bin) - centre) / 4.0f);
}

float MotionPipelineContent::featMean(int c) { return 0.01f * static_cast<float>(c % 13); }
float MotionPipelineContent::featStd(int c) { return 0.5f + 0.125f * static_cast<float>(c % 4); }
float MotionPipelineContent::emo(int row, int j) { return static_cast<float>(row) + static_cast<float>(j) / 8.0f; }
float MotionPipelineContent::eyeOpen(int j) { return 0.25f + 0.5f * static_cast<float>(j); }
float MotionPipelineContent::eyeBall(int j) { return -0.3f + 0.1f * static_cast<float>(j); }
float MotionPipelineContent::characterSc(int c) { return 0.5f + static_cast<float>(c) / 64.0f; }
float MotionPipelineContent::vMin(int) { return -1000.0f; }
float MotionPipelineContent::vMax(int c) { return c == 0 ? 60.0f : 1000.0f; }

std::array<float, MotionPipelineContent::kSource> MotionPipelineContent::sourceRecord(const MotionPipelinePlan& plan,
                                                                                      int i) {
  // The speech networks' face has one size in every driver frame, so a loudness opens
  // it alike on each.
  std::array<float, kSource> s = record(i, plan.speech ? 1.0f : 1.0f + 0.05f * static_cast<float>(i));
  // Set last, so it replaces the ordinary translation. The value lies above kStitchFailAbove, and
  // the default frame of -1 matches no driver frame.
  if (i == plan.stitchFailFrame) s[259] = kFailTranslation;
  return s;
}

std::array<float, MotionPipelineContent::kSource> MotionPipelineContent::characterRecord() { return record(0, 1.2f); }

float MotionPipelineContent::speechLipRecord(const MotionPipelinePlan& plan) {
  // Undoes the gains between record and keypoints. With sBridge 0.5, a character scale of 1.2 and
  // a frame scale of 1, the divisor is 0.6 and the result about 0.0033; sBridge must not be 0.
  const float scaleRatio = characterRecord()[258] / sourceRecord(plan, 0)[258];
  return kSpeechLipGapPerLoudness / (plan.sBridge * scaleRatio * sourceRecord(plan, 0)[258]);
}

std::string MotionPipelineContent::meta(const MotionPipelinePlan& plan, int nt) const {
  if (!plan.metaText.empty()) return plan.metaText;
  // There is one source record per target row, hence the equal counts. std::to_string keeps six
  // decimals, so 0.5 is written as 0.500000.
  std::string m = "{\"nt\": " + std::to_string(nt) + ", \"n_src\": " + std::to_string(nt) +
                  ", \"n_emo\": " + std::to_string(plan.nEmo) + ", \"s_bridge\": " + std::to_string(plan.sBridge);
  if (plan.writeDeltaPitch) m += ", \"delta_pitch\": " + std::to_string(plan.deltaPitch);
  return m + "}\n";
}

void writeMotionPipeline(const MotionPipelinePlan& plan, const std::string& bundleDir,
                         const std::vector<std::array<float, 63>>& targetKeypoints, std::vector<std::string>& written) {
  using C = MotionPipelineContent;
  const int nt = static_cast<int>(targetKeypoints.size());
  const fs::path motion = fs::path(bundleDir) / plan.dir;
  fs::create_directories(motion);
  auto put = [&](const std::string& name, const void* data, size_t bytes) {
    writeFile((motion / name).string(), data, bytes);
    written.push_back(plan.dir + "/" + name);
  };
  auto floats = [&](const std::string& name, const std::vector<float>& v) { put(name, v.data(), v.size() * 4); };
  const std::string meta = C().meta(plan, nt);
  put("meta.json", meta.data(), meta.size());
  floats("hubert_stft_window.bin", tabulate(512, C::stftWindow));
  // Row-major by bin, 80 bands to a row: index 81 is bin 1, band 1.
  floats("hubert_stft_binmat.bin", tabulate(257 * 80, [](int i) { return C::melBasis(i / 80, i % 80); }));
  floats("hubert_fmean.bin", tabulate(1024, C::featMean));
  floats("hubert_fstd.bin", tabulate(1024, C::featStd));
  // A negative nEmo would turn into a huge size_t; clamped, it gives an empty table while the meta
  // text keeps the negative number.
  floats("emo.bin", tabulate(static_cast<size_t>(std::max(plan.nEmo, 0)) * 8, [](int i) { return C::emo(i / 8, i % 8); }));
  const std::array<float, C::kSource> ch = C::characterRecord();
  floats("ch_xs_info.bin", std::vector<float>(ch.begin(), ch.end()));
  floats("ch_sc.bin", tabulate(63, C::characterSc));
  floats("ch_eye_open.bin", tabulate(2, C::eyeOpen));
  floats("ch_eye_ball.bin", tabulate(6, C::eyeBall));
  // The 265 minimums come first, then the 265 maximums, so index 265 holds channel 0's upper bound
  // of 60.
  floats("v_min_max.bin", tabulate(530, [](int i) { return i < 265 ? C::vMin(i) : C::vMax(i - 265); }));
  std::vector<float> sources;
  for (int i = 0; i < nt; ++i) {
    const std::array<float, C::kSource> s = C::sourceRecord(plan, i);
    sources.insert(sources.end(), s.begin(), s.end());
  }
  floats("src_xs_info.bin", sources);
  put("xs_target.bin", targetKeypoints.data(), targetKeypoints.size() * sizeof(targetKeypoints[0]));
  const float stitchFail = plan.stitchFailFrame >= 0 ? C::kStitchFailAbove : 0.0f;
  std::vector<std::string> args = {motion.string(), std::to_string(plan.stitchMix), std::to_string(stitchFail),
                                   std::to_string(plan.encoderFailAbove)};
  if (plan.speech) {
    args.push_back("speech");
    // These are bare numbers after the word "speech", so their order matters. Channel 0's mean and
    // deviation are passed because that channel carries the loudness.
    for (const float v : {C::featMean(0), C::featStd(0), C::speechLipRecord(plan)}) args.push_back(exactNumber(v));
  }
  if (!runPython(supportScript("motion_networks.py"), args)) {
    throw std::runtime_error("bundle builder: the motion network script failed");
  }
  for (const char* n : {"hubert_student.onnx", "lmdm.onnx", "stitch.onnx"}) written.push_back(plan.dir + "/" + n);
}

}  // namespace zo::test
