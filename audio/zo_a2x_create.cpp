// Creation of an a2x engine from a motion directory: checks in a fixed order with
// their texts, the networks, and the silence prime.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "audio/zo_a2x_engine.h"
#include "audio/zo_a2x_half.h"
#include "audio/zo_a2x_members.h"
#include "audio/zo_a2x_meta.h"
#include "audio/zo_a2x_run.h"
#include "audio/zo_network_file.h"
#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "bundle/zo_expand.h"
#include "zo/zo_pool.hpp"

namespace zo::a2x {
namespace {

constexpr int32_t kDefaultRight = 12;
constexpr int32_t kMaxPrimeFrames = kWindowFrames;  // the zero window holds 200 frames
constexpr int kBlockMs = kBlockFrames * 40;         // one short-window block: 8 frames of 40 ms

int32_t clampToInt32(long long v) { return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); }

// The engine's intra-op threads: the argument when above 0 and below the pool size.
int32_t engineThreads(int32_t requested) {
  const int32_t pool = zo::pool::threads();
  return requested > 0 && requested < pool ? requested : pool;
}

// Meta values the engine indexes or divides by, refused before anything uses them.
void checkMetaShape(int32_t h, int32_t layers, int32_t window, int32_t left) {
  if (h < 1) throw std::runtime_error(text::format("meta h=%d is not a positive width", h));
  if (layers < 0) throw std::runtime_error(text::format("meta layers=%d is negative", layers));
  const int64_t reach = int64_t{std::max(window, left)} * layers;
  if (reach > INT32_MAX) {
    throw std::runtime_error(text::format("meta window/left x layers (%lld frames) is out of range",
                                          static_cast<long long>(reach)));
  }
}

// The right contexts whose short-window blocks place every frame on a trunk output of
// lt steps, as the text that follows a refusal. Positions fall by 8 steps per frame
// of right context, so none is placeable past 400 / 8.
std::string workingRights(int32_t lt) {
  int32_t lowest = -1, highest = -1;
  for (int32_t r = 0; r <= kWinSamples / 80 / kBlockFrames + kBlockFrames; ++r) {
    const TrunkSteps steps = short_window_steps(r);
    if (steps.lowest >= 0 && steps.highest < lt) {
      if (lowest < 0) lowest = r;
      highest = r;
    }
  }
  if (lowest < 0) return "no right context fits this trunk";
  if (lowest == highest) return text::format("only %d fits", lowest);
  return text::format("%d to %d fit", lowest, highest);
}

// Every short-window block must place all of its frames on the trunk's output, or
// every utterance would stop at the first block that does not.
void checkShortWindowRight(int32_t rightWin, int32_t lt, const std::string& trunkPath) {
  const TrunkSteps steps = short_window_steps(rightWin);
  if (steps.lowest < 0) {
    throw std::runtime_error(text::format(
        "ZO_A2X_W2V_RIGHT=%d places short-window frames before the start of the trunk output; %s", rightWin,
        workingRights(lt).c_str()));
  }
  if (steps.highest >= lt) {
    throw std::runtime_error(text::format(
        "the short-window trunk %s returns %d time steps where ZO_A2X_W2V_RIGHT=%d needs %lld; %s",
        text::escapeControl(trunkPath).c_str(), lt, rightWin, static_cast<long long>(steps.highest + 1),
        workingRights(lt).c_str()));
  }
}

// Runs the networks over silence so that every utterance starts from the state the
// decoder reaches after it. Failures after the 8 s encoder is bound are printed and
// leave the engine unprimed.
void silencePrime(zo_a2x& a, const std::string& meta) {
  int32_t n = json_int(meta, "silence_prime", 0);
  if (const std::optional<long long> v = envDecimal("ZO_A2X_SILENCE_PRIME")) n = clampToInt32(*v);
  if (n < 1) return;
  // A load failure here fails the creation with the loader's own text.
  if (a.w2v == nullptr) a.w2v = &get_shared_w2v(a.w2v_path, a.threads);
  try {
    const std::vector<float>& zero = zero_window_emb(*a.w2v);
    n = std::min(n, kMaxPrimeFrames);
    std::vector<float> feat(static_cast<size_t>(n) * kFeatRow);
    for (int32_t f = 0; f < n; ++f) {
      for (int l = 0; l < kLayers; ++l) {
        store_feature_row(&feat[static_cast<size_t>(f) * kFeatRow + l * kWidth],
                          &zero[(static_cast<size_t>(l) * kWindowFrames + f) * kWidth], kWidth);
      }
    }
    std::vector<float> rows;
    run_encoder_band(a, feat.data(), 0, n, rows, nullptr);
    std::array<float, kKp> prev{};
    std::vector<float> state(static_cast<size_t>(a.h), 0.0f);
    for (int32_t t = 0; t < n; ++t) run_decoder_step(a, &rows[static_cast<size_t>(t) * a.h], prev.data(), state.data());
    a.primed_prev.assign(prev.begin(), prev.end());
    a.primed_h = std::move(state);
    log::line(text::format("[zo_a2x] silence-primed AR state cached (%d frames)", n));
  } catch (const std::exception& e) {
    a.primed_prev.clear();
    a.primed_h.clear();
    log::line(text::format("[zo_a2x] silence-prime failed (%s) -- legacy zero state", e.what()));
  }
}

// The engine's own networks: created on the calling thread from the bytes of one
// descriptor, never retried at another optimisation level.
std::unique_ptr<Ort::Session> openOwnNetwork(zo_a2x& a, const file::Root& root, const std::string& name) {
  return audio::openNetworkBeneath(*a.env, root, name, a.opts);
}

std::unique_ptr<zo_a2x> create(const char* dirArg, int32_t threadsArg) {
  auto a = std::make_unique<zo_a2x>();
  a->env = &ort::env();
  a->mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int32_t threads = engineThreads(threadsArg);
  // clang-format off
  log::once("zo_a2x cadence", text::format("[zo_a2x] live cadence: block-%d (one trunk window per %d frames), push-size invariant, threads=%d",
                                           kBlockMs, kBlockFrames, threads));
  // clang-format on
  a->opts = session_options(threads, "enc/dec");

  // Opened once: every file below is read beneath this descriptor, so all of them
  // come from the one directory whatever its name turns to meanwhile.
  const file::Root root = resolveBundleRoot(dirArg);
  const std::string meta = readMetaText(root, "a2x_meta.json");
  if (meta.empty()) throw std::runtime_error("a2x_meta.json missing in " + text::escapeControl(root.path));
  a->h = json_int(meta, "h", 256);
  a->window = json_int(meta, "window", -1);
  a->left = json_int(meta, "left", -1);
  if (a->window < 0 || a->left < 0) throw std::runtime_error("meta lacks causal window/left (not a streaming a2x)");
  const int32_t layers = json_int(meta, "layers", 6);
  checkMetaShape(a->h, layers, a->window, a->left);
  a->left_reach = a->left * layers;
  a->window_reach = a->window * layers;
  const std::optional<long long> right = envDecimal("ZO_A2X_W2V_RIGHT");
  a->right = right ? clampToInt32(std::max(0LL, *right)) : kDefaultRight;

  a->pos = readPositionTable(root, "a2x_pos.f32");
  const std::vector<float> norm = readNorm(root, "a2x_norm.f32");
  a->xs_target = readTargetKeypoints(root, resolveMemberName(root, "xs_target.bin"));
  // An xs_target without one whole row would leave pulls nothing to read.
  if (a->pos.size() < 2 * static_cast<size_t>(a->h) || norm.size() < kNormValues || a->xs_target.size() < kKp) {
    throw std::runtime_error("pos/norm/xs_target read failed");
  }
  std::copy(norm.begin(), norm.begin() + kKp, a->norm_mean.begin());
  std::copy(norm.begin() + kKp, norm.begin() + kNormValues, a->norm_std.begin());
  a->nt = static_cast<int32_t>(std::min<size_t>(a->xs_target.size() / kKp, INT32_MAX));
  a->xs_target.resize(static_cast<size_t>(a->nt) * kKp);

  const char* w2vPath = std::getenv("W2V_ONNX");
  if (w2vPath == nullptr) throw std::runtime_error("$W2V_ONNX not set");
  a->w2v_path = w2vPath;
  a->threads = threads;
  a->w2v_win = get_shared_w2v_win(threads, a->w2v_path);
  if (a->w2v_win != nullptr) {
    // The trunk's length is known only from a run when it is not declared, and a run
    // must agree with a declared one: a trunk too short for the right context is
    // refused here, not at every block of every utterance.
    checkShortWindowRight(a->right, run_trunk_on_silence(*a->w2v_win), a->w2v_win->trunkPath);
    a->short_win = true;
    a->right_win = a->right;
    a->right = a->right + kBlockFrames;
  } else {
    a->w2v = &get_shared_w2v(a->w2v_path, threads);
  }

  a->enc = openOwnNetwork(*a, root, resolveMemberName(root, "a2x_enc_stream.onnx"));
  const size_t outputs = a->enc->GetOutputCount();
  if (outputs < 1) throw std::runtime_error("a2x_enc_stream.onnx declares no output");
  a->enc_out = outputName(*a->enc, 0);
  if (outputs >= 2) {
    a->enc_out_wn = outputName(*a->enc, 1);
    a->has_wn = true;
  }
  const int32_t width = json_flag(meta, "width", 0);
  if ((width != 0) != a->has_wn) {
    // clang-format off
    log::line(text::format("[zo_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) — serving the GRAPH (width=%d). Repackage this bundle.",
                           width != 0 ? 1 : 0, outputs, a->has_wn ? 1 : 0));
    // clang-format on
  }
  a->dec = openOwnNetwork(*a, root, resolveMemberName(root, "a2x_dec.onnx"));
  silencePrime(*a, meta);
  zo_a2x_reset(a.get(), 0, 1, 1);
  return a;
}

}  // namespace

capi::ErrorText& g_err() {
  thread_local capi::ErrorText err;
  return err;
}

Ort::Session& w2v8(zo_a2x& a) {
  if (a.w2v == nullptr) {
    try {
      a.w2v = &get_shared_w2v(a.w2v_path, a.threads);
    } catch (const std::exception& e) {
      throw std::runtime_error("the shared 8 s w2v encoder did not load ($W2V_ONNX=" + text::escapeControl(a.w2v_path) +
                               "): " + e.what());
    }
  }
  return *a.w2v;
}

}  // namespace zo::a2x

using zo::a2x::g_err;

extern "C" {

zo_a2x* zo_a2x_create(const char* dir, int32_t threads) {
  if (dir == nullptr) {
    g_err().set("zo_a2x_create: null directory");
    return nullptr;
  }
  return zo::capi::guarded(g_err(), "zo_a2x_create", static_cast<zo_a2x*>(nullptr),
                           [&] { return zo::a2x::create(dir, threads).release(); });
}

void zo_a2x_destroy(zo_a2x* a) { delete a; }

const char* zo_a2x_last_error(void) { return g_err().get(); }

int32_t zo_a2x_preload_w2v(const char* path) {
  std::string p = path != nullptr ? path : "";
  if (p.empty()) {
    const char* env = std::getenv("W2V_ONNX");
    if (env == nullptr) {
      g_err().set("zo_a2x_preload_w2v: no path and $W2V_ONNX unset");
      return 0;
    }
    p = env;
  }
  return zo::capi::guarded(g_err(), "zo_a2x_preload_w2v", 0, [&] {
    zo::a2x::get_shared_w2v(p, zo::pool::threads());
    return 1;
  });
}

int32_t zo_a2x_w2v8_lazy(void) { return 1; }

}  // extern "C"
