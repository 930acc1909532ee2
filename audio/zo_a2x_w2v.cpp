// The shared speech encoders: found, loaded once per process under one mutex, and
// run through the audio owner thread; the zero-window embedding of the silence prime.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "audio/zo_a2x_run.h"
#include "audio/zo_a2x_shared.h"
#include "audio/zo_network_file.h"
#include "base/zo_file.h"
#include "base/zo_log.h"
#include "base/zo_text.h"
#include "zo/zo_pool.hpp"

namespace zo::a2x {
namespace {

// Process-wide state; leaked on purpose, since sessions must not be torn down by
// exit-time destructors while the owner thread may still hold them.
struct Shared {
  std::mutex g_w2v_mtx;  // guards everything below but the zero-window cache
  std::unique_ptr<Ort::Session> g_w2v_session;
  // Short-window pairs by their trunk and head paths, each tried once: an entry left
  // empty failed to load. Every engine finds its own pair and takes it from here.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<WinPair>> g_w2vwin_tried;
  // 8 s encoder paths that had no pair beside them, said once each.
  std::set<std::string> g_w2vwin_missing;

  std::mutex g_zeroemb_mtx;  // taken before g_w2v_mtx whenever both are held
  std::vector<float> g_zeroemb;
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

const Ort::MemoryInfo& cpuMemory() {
  static Ort::MemoryInfo* m = new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  return *m;
}

constexpr uint64_t kDefaultCudaMib = 3072;

// The pair beside the 8 s encoder, in the order tried.
struct PairNames {
  const char* trunk;
  const char* head;
};
constexpr PairNames kPairs[] = {
    {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
    {"w2v_trunk32.onnx", "w2v_head32.onnx"},
};

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// True when path opens, without blocking, as a regular file: a FIFO or a directory
// at a pair's name is not a network, and the search goes on to the next pair.
bool isRegularFile(const std::string& path) { return file::openRegular(path).ok(); }

// The first pair of kPairs beside the 8 s encoder whose two files are regular files.
// Without a directory part in w2vPath nothing is searched: the process's working
// directory is not a place networks are taken from.
bool w2v_win_sibling_pair(const std::string& w2vPath, std::string* trunk, std::string* head) {
  const size_t slash = w2vPath.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string dir = w2vPath.substr(0, slash);
  for (const PairNames& p : kPairs) {
    const std::string t = dir + "/" + p.trunk;
    const std::string h = dir + "/" + p.head;
    if (isRegularFile(t) && isRegularFile(h)) {
      *trunk = t;
      *head = h;
      return true;
    }
  }
  return false;
}

// The trunk and head paths: both variables, else the pair beside the 8 s encoder.
bool w2v_win_pair_paths(const std::string& w2vPath, std::string* trunk, std::string* head) {
  const char* trunkVar = envValue("ZO_A2X_W2V_WIN_ONNX");
  const char* headVar = envValue("ZO_A2X_W2V_HEAD_ONNX");
  if (trunkVar && headVar) {
    *trunk = trunkVar;
    *head = headVar;
    return true;
  }
  return w2v_win_sibling_pair(w2vPath, trunk, head);
}

void printNotDeployed(const std::string& w2vPath) {
  // clang-format off
  log::line(text::format("[zo_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither ZO_A2X_W2V_WIN_ONNX/ZO_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (%s) as audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). Serving the LEGACY 8s window — same reference quality, 2.8-3.9x the audio hop cost. Ship the pair beside the encoder (tools/export_w2v_window).",
                         text::escapeControl(w2vPath).c_str()));
  // clang-format on
}

}  // namespace

std::optional<long long> envDecimal(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  errno = 0;
  const long long n = std::strtoll(v, nullptr, 10);  // no digits: 0
  if (errno == ERANGE) return n < 0 ? LLONG_MIN : LLONG_MAX;
  return n;
}

uint64_t cudaMemMib() {
  const std::optional<long long> v = envDecimal("ZO_A2X_CUDA_MEM_MIB");
  if (!v || *v <= 0) return kDefaultCudaMib;
  return std::min<uint64_t>(static_cast<uint64_t>(*v), UINT64_MAX >> 20);
}

Ort::SessionOptions session_options(int threads, const char* tag) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads < 1 ? zo::pool::threads() : threads);
  o.SetInterOpNumThreads(1);
  // Streaming runs are short and frequent: idle runtime threads must not spin.
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  zo_a2x_maybe_cuda(o, tag);
  return o;
}

void zo_a2x_maybe_cuda(Ort::SessionOptions& options, const char* tag) {
  if (!cudaRequested() || std::string(tag) != "w2v") return;
  const uint64_t mib = cudaMemMib();
  const std::string limit = std::to_string(mib * 1048576u);
  try {
    Ort::CUDAProviderOptions cuda;
    const char* keys[] = {"device_id", "arena_extend_strategy", "gpu_mem_limit", "cudnn_conv_use_max_workspace",
                          "use_tf32", "use_ep_level_unified_stream"};
    const char* values[] = {"0", "kSameAsRequested", limit.c_str(), "0", "0", "1"};
    Ort::ThrowOnError(ort::api().UpdateCUDAProviderOptions(cuda, keys, values, 6));
    options.AppendExecutionProvider_CUDA_V2(*cuda);
    log::line(text::format("[zo_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)", tag,
                           static_cast<size_t>(mib)));
  } catch (const std::exception& e) {
    log::line(text::format("[zo_a2x] CUDA EP append failed (%s): %s -- falling back to CPU", tag, e.what()));
  }
}

std::unique_ptr<Ort::Session> zo_a2x_open_session(Ort::Env& env, const std::string& path,
                                                  Ort::SessionOptions& options) {
  // Read once: the retry below parses the same bytes, whatever the name points to by then.
  const std::vector<uint8_t> bytes = audio::readNetworkFile(path);
  try {
    return audio::networkSession(env, path, bytes, options);
  } catch (const Ort::Exception& e) {
    const std::string what = e.what();
    if (what.find("Gelu") == std::string::npos || what.find("float16") == std::string::npos) throw;
    // clang-format off
    log::line(text::format("[zo_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has no CPU kernel for; reopening at ORT_ENABLE_BASIC",
                           text::escapeControl(path).c_str()));
    // clang-format on
    options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
    return audio::networkSession(env, path, bytes, options);
  }
}

Ort::Session& get_shared_w2v(const std::string& path, int threads) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.g_w2v_mtx);
  if (s.g_w2v_session) return *s.g_w2v_session;
  Ort::Env& g_w2v_env = ort::env();  // the process's one runtime environment
  Ort::SessionOptions options = session_options(threads, "w2v");
  std::unique_ptr<Ort::Session> loaded;
  zo_a2x_on_owner_thread([&] { loaded = zo_a2x_open_session(g_w2v_env, path, options); });
  s.g_w2v_session = std::move(loaded);
  return *s.g_w2v_session;
}

namespace {

// Loads the pair at these paths on the owner thread and reads what its runs need.
std::unique_ptr<WinPair> loadPair(int threads, const std::string& trunkPath, const std::string& headPath) {
  auto pair = std::make_unique<WinPair>();
  Ort::Env& g_w2v_env = ort::env();
  Ort::SessionOptions options = session_options(threads, "w2v");
  zo_a2x_on_owner_thread([&] {
    pair->g_w2vwin_trunk = zo_a2x_open_session(g_w2v_env, trunkPath, options);
    pair->g_w2vwin_head = zo_a2x_open_session(g_w2v_env, headPath, options);
  });
  pair->g_w2vwin_trunk_out = outputName(*pair->g_w2vwin_trunk, 0);
  pair->trunkPath = trunkPath;
  const std::vector<int64_t> dims = pair->g_w2vwin_trunk->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  const int64_t lt = dims.size() == 3 && dims[2] >= 1 && dims[2] <= INT32_MAX ? dims[2] : 0;
  pair->g_w2vwin_LT.store(static_cast<int32_t>(lt));
  log::line(text::format("[zo_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)",
                         lt > 0 ? std::to_string(lt).c_str() : "from-first-run", text::escapeControl(trunkPath).c_str(),
                         static_cast<long long>(w2v_file_bytes(trunkPath.c_str())),
                         text::escapeControl(headPath).c_str(),
                         static_cast<long long>(w2v_file_bytes(headPath.c_str()))));
  return pair;
}

}  // namespace

const WinPair* get_shared_w2v_win(int threads, const std::string& w2vPath) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.g_w2v_mtx);
  std::string trunkPath, headPath;
  if (!w2v_win_pair_paths(w2vPath, &trunkPath, &headPath)) {
    if (s.g_w2vwin_missing.insert(w2vPath).second) printNotDeployed(w2vPath);
    return nullptr;
  }
  const auto [at, untried] = s.g_w2vwin_tried.try_emplace({trunkPath, headPath});
  if (!untried) return at->second.get();
  try {
    at->second = loadPair(threads, trunkPath, headPath);
  } catch (const std::exception& e) {
    log::line(text::format("[zo_a2x] short-window w2v load FAILED (%s) \u2014 legacy 8s path", e.what()));
  } catch (...) {
    log::line("[zo_a2x] short-window w2v load FAILED (unknown failure) \u2014 legacy 8s path");
  }
  return at->second.get();
}

void WinPair::recordLt(int64_t lt) const {
  if (lt < 1 || lt > INT32_MAX) throw std::runtime_error("w2v_win: trunk output time steps out of range");
  int32_t expected = 0;
  // The first run of the pair records its length; every later run must agree.
  if (!g_w2vwin_LT.compare_exchange_strong(expected, static_cast<int32_t>(lt)) && expected != lt) {
    throw std::runtime_error(text::format("w2v_win: trunk output has %lld time steps where %d were recorded",
                                          static_cast<long long>(lt), expected));
  }
}

Ort::Value run_shared(Ort::Session& session, const char* input, const float* data, std::vector<int64_t> shape,
                      const char* output) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  Ort::Value in = floatInput(cpuMemory(), data, n, shape);
  std::vector<Ort::Value> out;
  zo_a2x_on_owner_thread([&] {
    out = session.Run(Ort::RunOptions{nullptr}, &input, &in, 1, &output, 1);
  });
  return std::move(out.at(0));
}

const std::vector<float>& zero_window_emb(Ort::Session& w2v) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.g_zeroemb_mtx);
  if (s.g_zeroemb.empty()) {
    const std::vector<float> zeros(kWindowSamples, 0.0f);
    const Ort::Value emb = run_shared(w2v, "input_values", zeros.data(), {1, kWindowSamples}, "audio_emb");
    const size_t n = static_cast<size_t>(kLayers) * kWindowFrames * kWidth;
    const float* p = floatOutput(emb, "audio_emb", n, true);
    s.g_zeroemb.assign(p, p + n);
  }
  return s.g_zeroemb;
}

int64_t w2v_file_bytes(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  return file::regularFileSize(path);
}

void behind(const char* what) {
  throw std::runtime_error(std::string("stream read behind the retained window (") + what + ")");
}

}  // namespace zo::a2x
