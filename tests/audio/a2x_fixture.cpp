/*
 * Drives an a2x engine over a generated bundle and works out separately, in plain loops, what it
 * should return. A test writes a bundle, creates an engine on its motion directory, streams audio
 * through push, pull and finish, and compares the pulled deltas with those of SilenceModel.
 * LongWindowFeatures can feed that model when the audio is not silent. The bundle must be alive
 * when the engine is created, because W2V_ONNX is set only as long as it lives.
 */
#include "a2x_fixture.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include "audio/zo_a2x_half.h"

namespace zo::test {

A2xBundle::A2xBundle(const MotionA2xPlan& motion, int nt) {
  plan_ = keypointsOnlyPlan(nt);
  plan_.motionA2x = motion;
  // The assignment above replaces the whole a2x plan, so the flag is forced on after it, whatever
  // the caller's plan says.
  plan_.motionA2x.write = true;
  writeBundle(plan_, dir_.path());
  // The path is derived from plan_ and dir_, so both are settled first. As the last member, w2v_
  // is destroyed before the directory its value points into.
  w2v_ = std::make_unique<ScopedEnv>("W2V_ONNX", encoderPath().c_str());
}

EnginePtr makeEngine(const std::string& dir, int threads) {
  // A success never clears the thread's text: an engine's test starts without one.
  a2x::g_err().clear();
  // A refused creation gives an empty pointer, for which unique_ptr does not run the deleter.
  return EnginePtr(zo_a2x_create(dir.c_str(), threads), &zo_a2x_destroy);
}

int pullInto(zo_a2x* a, Pulled& out, int max, int chunk) {
  int got = 0;
  std::vector<int32_t> idx(static_cast<size_t>(chunk));
  std::vector<float> xs(static_cast<size_t>(chunk) * 63), xd(xs.size()), wn(static_cast<size_t>(chunk));
  while (got < max) {
    // Asks for no more than is left: max 50 with chunk 32 requests 32, then 18.
    const int k = zo_a2x_pull_wn(a, idx.data(), xs.data(), xd.data(), wn.data(), std::min(chunk, max - got));
    // Nothing ready and a failure end the loop alike; the caller only sees how many frames were
    // appended.
    if (k <= 0) break;
    out.idx.insert(out.idx.end(), idx.begin(), idx.begin() + k);
    out.xs.insert(out.xs.end(), xs.begin(), xs.begin() + 63 * k);
    out.xd.insert(out.xd.end(), xd.begin(), xd.begin() + 63 * k);
    out.wn.insert(out.wn.end(), wn.begin(), wn.begin() + k);
    got += k;
  }
  return got;
}

Pulled streamAll(zo_a2x* a, const std::vector<float>& pcm, const std::vector<int>& chunks, bool pullBetween) {
  Pulled out;
  size_t at = 0;
  // For non-empty pcm, chunks must hold a positive size, or the loop cannot advance. Sizes 400 and
  // 1000 over 2000 samples push 400, 1000, 400 and 200.
  for (size_t c = 0; at < pcm.size(); ++c) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunks[c % chunks.size()]), pcm.size() - at));
    zo_a2x_push(a, pcm.data() + at, n);
    at += static_cast<size_t>(n);
    if (pullBetween) pullInto(a, out, zo_a2x_avail(a));
  }
  zo_a2x_finish(a);
  // The total is -1 until the stream is finished, so it is read after the finish.
  const int total = zo_a2x_total(a);
  while (static_cast<int>(out.frames()) < total) {
    // An engine that stops short of its total shows up as a low frame count instead of a hang.
    if (pullInto(a, out, total - static_cast<int>(out.frames())) == 0) break;
  }
  return out;
}

void expectDeltas(const Pulled& got, const std::vector<std::array<float, 63>>& want, size_t from) {
  // Guards the indexing below. A failed ASSERT leaves this function only; the calling test goes
  // on.
  ASSERT_GE(want.size(), from + got.frames());
  for (size_t f = 0; f < got.frames(); ++f) {
    for (int i = 0; i < 63; ++i) {
      // The tolerance is 0.001 for a wanted 0.2 and 0.05 for a wanted 50.
      const float w = want[from + f][i];
      ASSERT_NEAR(got.delta(f, i), w, 1e-3f * std::max(1.0f, std::fabs(w))) << "frame " << from + f << " value " << i;
    }
  }
}

std::vector<float> testAudio(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Tones of 120 to 320 Hz and 700 to 1600 Hz, and an offset within 0.025. The noise below draws
  // from the same generator, so with one seed a longer clip begins with the shorter one.
  const float f1 = 120 + 200 * u(rng), f2 = 700 + 900 * u(rng), dc = 0.05f * (u(rng) - 0.5f);
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    const float envelope = 0.5f + 0.5f * std::sin(6.2831853f * 3.1f * t);
    v[i] = dc + envelope * (0.4f * std::sin(6.2831853f * f1 * t) + 0.2f * std::sin(6.2831853f * f2 * t)) +
           0.05f * (u(rng) - 0.5f);
  }
  return v;
}

std::vector<float> quietAudio(size_t samples, size_t from) {
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) {
    // Time counts from the clip's start, so a piece made with from = 640 matches the whole clip
    // from sample 640 on.
    const double t = static_cast<double>(from + i) / 16000.0;
    v[i] = static_cast<float>(0.002 + 0.003 * std::sin(6.283185307179586 * 1.7 * t) +
                              0.001 * std::sin(6.283185307179586 * 230.0 * t));
  }
  return v;
}

std::vector<float> normalisedReference(const float* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (size_t i = 0; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
  const float variance = static_cast<float>(squares / static_cast<double>(n));
  // The epsilon keeps an all-zero window finite: r is then about 3162 and the output stays 0.
  const float r = 1.0f / std::sqrt(variance + 1e-7f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>((x[i] - mean) * static_cast<double>(r));
  return out;
}

LongWindowFeatures::LongWindowFeatures(const std::vector<float>& pcm, int64_t from, int64_t usable) {
  constexpr size_t kSamples = 128000, kSlot = 640;
  std::vector<float> window(kSamples, 0.0f);
  // Zeros left past the copied samples still enter the normalisation: with usable = 1280, slots 2
  // to 199 hold the normalised zero, which is 0 only if the window's mean is.
  for (int64_t i = 0; i < usable && from + i < static_cast<int64_t>(pcm.size()) && i < static_cast<int64_t>(kSamples);
       ++i) {
    window[static_cast<size_t>(i)] = pcm[static_cast<size_t>(from + i)];
  }
  const std::vector<float> norm = normalisedReference(window.data(), window.size());
  for (size_t slot = 0; slot < kSamples / kSlot; ++slot) {
    double sum = 0;
    for (size_t i = 0; i < kSlot; ++i) sum += norm[slot * kSlot + i];
    means_.push_back(static_cast<float>(sum / kSlot));
  }
}

float LongWindowFeatures::value(int slot, int d) const {
  const float v = d == 0 ? static_cast<float>(slot) : d == 1 ? means_.at(static_cast<size_t>(slot)) : d / 8.0f;
  return a2x::roundHalfFlush(v);
}

void writeBandProbeEncoder(const std::string& path, int h) {
  // The graph reads n from the shape of pos_window and slices out row 0, channel 2, so h must be
  // at least 3. Adding that code to a column multiplied by zero spreads it over all n frames: 7
  // frames and a row value of 0.5 give 7000.5 everywhere.
  const bool written = runPython(R"PY(
import sys, numpy as np, onnx
from onnx import helper as oh, TensorProto as TP, numpy_helper as nh
path, h = sys.argv[1], int(sys.argv[2])
i64 = lambda name, v: nh.from_array(np.array(v, np.int64), name)
F = TP.FLOAT
g = oh.make_graph([
    oh.make_node('Identity', ['pos_window'], ['enc_out']),
    oh.make_node('Shape', ['pos_window'], ['shape']),
    oh.make_node('Gather', ['shape', 'one'], ['n']),
    oh.make_node('Cast', ['n'], ['nf'], to=F),
    oh.make_node('Mul', ['nf', 'thousand'], ['nk']),
    oh.make_node('Slice', ['pos_window', 'row_starts', 'row_ends', 'row_axes'], ['first']),
    oh.make_node('Reshape', ['first', 'one'], ['first1']),
    oh.make_node('Add', ['nk', 'first1'], ['code']),
    oh.make_node('Slice', ['pos_window', 'zero', 'one', 'two'], ['col']),
    oh.make_node('Squeeze', ['col', 'two'], ['col2']),
    oh.make_node('Mul', ['col2', 'zerof'], ['zeros']),
    oh.make_node('Add', ['zeros', 'code'], ['wn'])], 'g',
    [oh.make_tensor_value_info('feat', F, [1, 'n', 12, 768]),
     oh.make_tensor_value_info('pos_window', F, [1, 'n', h]),
     oh.make_tensor_value_info('attn', F, [1, 1, 'n', 'n'])],
    [oh.make_tensor_value_info('enc_out', F, [1, 'n', h]), oh.make_tensor_value_info('wn', F, [1, 'n'])],
    [i64('zero', [0]), i64('one', [1]), i64('two', [2]), i64('row_starts', [0, 2]), i64('row_ends', [1, 3]),
     i64('row_axes', [1, 2]), nh.from_array(np.array([1000.0], np.float32), 'thousand'),
     nh.from_array(np.array([0.0], np.float32), 'zerof')])
m = oh.make_model(g, opset_imports=[oh.make_opsetid('', 17)]); m.ir_version = 8
onnx.checker.check_model(m)
onnx.save(m, path)
)PY", {path, std::to_string(h)});
  if (!written) throw std::runtime_error("cannot write the band probe encoder " + path);
}

MotionA2xPlan BandProbeEngine::plan() {
  MotionA2xPlan p;
  p.wn = true;
  p.window = 2;
  p.left = 3;
  p.layers = 2;
  p.posRows = kPosRows;
  return p;
}

BandProbeEngine::BandProbeEngine()
    : bundle_(plan()), copy_(bundle_.motionDir()), engine_(nullptr, &zo_a2x_destroy) {
  // The probe must replace the copied encoder before the engine is created, since creation opens
  // the file.
  writeBandProbeEncoder(copy_.dir() + "/a2x_enc_stream.onnx", plan().h);
  engine_ = makeEngine(copy_.dir());
}

std::vector<std::array<float, 63>> SilenceModel::deltas(int frames, int available, float step0,
                                                        const std::array<float, 63>& prev0) const {
  // Layer 0 of a silent frame's features: channel 0 its window slot, channel 1 the
  // mean (0), channel d >= 2 d / 8 (all exact in binary16).
  auto value = [&](int k, int d) -> float {
    if (feature) return feature(k, d);
    // Slots past the first window cycle through its second half: frame 200 maps to 100, 299 to 199
    // and 300 to 100 again.
    const int slot = k < 200 ? k : 100 + k % 100;
    return d == 0 ? static_cast<float>(slot) : d == 1 ? 0.0f : static_cast<float>(d) / 8.0f;
  };
  const int P = posRows;
  std::vector<std::array<float, 63>> out;
  std::array<float, 63> prev = prev0;
  float step = step0;
  for (int q = 0; q < frames; ++q) {
    // With P = 64, window 2 and 100 frames available, the cut stops frame 63 at key 63 instead of
    // 65. Keeping frames within available leaves each frame at least its own key, so the mean
    // below never divides by zero.
    const int keyEnd = posCut && q < P ? std::min(P, available) : available;
    const int k0 = std::max(0, q - left), k1 = std::min(q + window, keyEnd - 1);
    // Rows past the table repeat its upper half: with P = 64, frame 64 uses row 32, frame 95 row
    // 63 and frame 96 row 32.
    const int row = q < P ? q : P / 2 + (q - P) % (P - P / 2);
    std::vector<float> ctx(static_cast<size_t>(h));
    for (int d = 0; d < h; ++d) {
      float sum = 0;
      for (int k = k0; k <= k1; ++k) sum += value(k, d);
      ctx[static_cast<size_t>(d)] = sum / static_cast<float>(k1 - k0 + 1) + MotionA2xContent::pos(row, d);
    }
    std::array<float, 63> delta;
    for (int i = 0; i < 63; ++i) {
      // prev carries the value before normStd and normMean are applied, so a prev0 taken from a
      // delta must have them undone first. A context of 1, prev of 2 and step of 3 give 5.
      prev[i] = ctx[static_cast<size_t>(i % h)] + 0.5f * prev[i] + step;
      delta[i] = prev[i] * MotionA2xContent::normStd(i) + MotionA2xContent::normMean(i);
    }
    step += 1;
    out.push_back(delta);
  }
  return out;
}

}  // namespace zo::test
