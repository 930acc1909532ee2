// Construction of the motion pipeline from its directory, in order: meta.json, the
// float tables with their exact counts, the initial motion record, the three
// networks on the chosen provider, the scratch, the empty utterance and a warm-up
// run of every network.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "audio/zo_motion_engine.h"
#include "audio/zo_motion_meta.h"
#include "bundle/zo_bundle.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_renderer.hpp"

namespace zo::motion {
namespace {

// Source record of the character: float 258 its scale, 259 to 261 its translation.
void buildInitMotion(const float* src, float* init) {
  init[0] = src[kSrcScale] - 1.0f;
  std::copy(src + kSrcPitch, src + kSrcPitch + 66, init + 1);
  std::copy(src + kSrcYaw, src + kSrcYaw + 66, init + 67);  // the record keeps yaw before roll
  std::copy(src + kSrcRoll, src + kSrcRoll + 66, init + 133);
  std::copy(src + kSrcTranslation, src + kSrcTranslation + 3, init + 199);
  std::copy(src, src + kKp, init + kExpression);
}

}  // namespace

capi::ErrorText& g_err() {
  thread_local capi::ErrorText err;
  return err;
}

}  // namespace zo::motion

using namespace zo::motion;

zo_motion::zo_motion(const std::string& dirArg, int threads, const std::string& ep) : dir(dirArg) {
  env = &zo::ort::env();
  fillTwiddle(twiddle.data());
  if (const char* d = std::getenv("ZO_MOTION_DUMP")) dump_dir = d;

  // The directory is opened once: every file below is read beneath that descriptor,
  // so all of them come from the one directory whatever its name turns to meanwhile.
  const zo::file::Root root = zo::file::openRoot(dir);
  const MotionMeta m = readMeta(readMetaText(root, "meta.json"));
  nt = m.nt;
  n_src = m.n_src;
  n_emo = m.n_emo;
  s_bridge = m.s_bridge;
  delta_pitch = m.delta_pitch;

  // nt sizes the two largest tables: the directory's own target keypoints, read
  // first, must hold as many rows before the source records are read.
  xs_target = readFloats(root, zo::resolveMemberName(root, "xs_target.bin"), uint64_t(nt) * kKp);

  auto table = [&](const char* name, uint64_t count) { return readFloats(root, name, count); };
  stft_window = table("hubert_stft_window.bin", kNfft);
  mel_basis = table("hubert_stft_binmat.bin", uint64_t{kBins} * kMelBands);
  feat_mean = table("hubert_fmean.bin", kFeatures);
  feat_std = table("hubert_fstd.bin", kFeatures);
  emo = table("emo.bin", uint64_t(n_emo) * 8);
  ch_xs_info = table("ch_xs_info.bin", kSource);
  ch_sc = table("ch_sc.bin", kKp);
  ch_eye_open = table("ch_eye_open.bin", 2);
  ch_eye_ball = table("ch_eye_ball.bin", 6);
  const std::vector<float> bounds = table("v_min_max.bin", 2 * kRecord);
  std::copy(bounds.begin(), bounds.begin() + kRecord, v_min.begin());
  std::copy(bounds.begin() + kRecord, bounds.end(), v_max.begin());
  src_xs_info = table("src_xs_info.bin", uint64_t(n_src) * kSource);

  buildInitMotion(ch_xs_info.data(), init_motion.data());
  scale_ratio = ch_xs_info[kSrcScale] / src_xs_info[kSrcScale];

  const std::string cache_dir = zo::coremlCacheDir(dir);
  hubert.open(*env, root, "hubert_student.onnx", threads, ep, cache_dir);
  lmdm.open(*env, root, "lmdm.onnx", threads, ep, cache_dir);
  stitch.open(*env, root, "stitch.onnx", threads, ep, cache_dir);

  window.assign(kBlockWindow, 0.0f);
  mel.assign(kMel, 0.0f);
  feat.assign(size_t{kEncRows} * kFeatures, 0.0f);
  lmdm_out.assign(size_t{kWindowRows} * kRecord, 0.0f);
  cond_window.assign(size_t{kWindowRows} * kCondRow, 0.0f);

  reset(0, 1, 0);

  // The runtime's first-run cost is paid here rather than by the first utterance.
  hubert.run({mel.data()}, {mel.size()}, feat.data(), feat.size(), {1, kEncRows, kFeatures});
  lmdm.run({prev_motion.data(), cond_window.data()}, {kRecord, cond_window.size()}, lmdm_out.data(), lmdm_out.size(),
           {1, kWindowRows, kRecord});
  const std::array<float, kKp> zeros{};
  std::array<float, kKp> st{};
  stitch.run({zeros.data(), zeros.data()}, {kKp, kKp}, st.data(), kKp, {1, 21, 3});
}

extern "C" {

zo_motion* zo_motion_create(const char* motion_dir, int32_t threads, const char* ep) {
  g_err().clear();
  if (motion_dir == nullptr) {
    g_err().set("zo_motion_create: NULL motion_dir");
    return nullptr;
  }
  return zo::capi::guarded(g_err(), "zo_motion_create", static_cast<zo_motion*>(nullptr), [&] {
    const int n = threads < 1 ? zo::pool::threads() : threads;
    return std::make_unique<zo_motion>(motion_dir, n, ep ? ep : "").release();
  });
}

void zo_motion_destroy(zo_motion* m) { delete m; }

int32_t zo_motion_nt(const zo_motion* m) { return m ? m->nt : 0; }

const char* zo_motion_last_error(void) { return g_err().get(); }

}  // extern "C"
