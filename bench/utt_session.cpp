// The utterance session on a 1280 x 720 synthetic bundle with a probe director of
// crop 256 and the a2x engine on the synthetic networks of tests/support/:
//   - speech throughput, paste on its thread, against 1 / max(render, paste) of the
//     same director and paste measured alone (x_alone), and with the paste inline
//     against 1 / (render + paste) (x_alone_inline);
//   - push-to-publication latency of an utterance's first frame, in frames of 40 ms,
//     against the same steps called directly: engine reset, push and pull, render,
//     cursor pull and paste (x_direct);
//   - CPU per second of the idle loop pulled at 25 fps, against the cursor pulls and
//     frame copies the same frames need (x_direct).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/zo_capi_ctx.h"
#include "zo/zo_a2x.h"
#include "zo/zo_utt.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr int kW = 1280, kH = 720, kCrop = 256, kNT = 50, kA2xH = 8;
constexpr double kFrameMs = 40;  // 25 fps
constexpr int kSamplesPerFrame = 640;
constexpr int kThreads = 2;

template <class T>
void writeArray(const std::string& path, const std::vector<T>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  if (!f) std::abort();
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The bundle and its motion directory, written once.
struct Fixture {
  std::string dir, motion;
  bool ok = false;
  Fixture() {
    char templ[] = "/tmp/zo_bench_utt_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    motion = dir + "/motion";
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/drive");
    fs::create_directories(motion);
    fs::create_directories(dir + "/w2v");
    std::ofstream(dir + "/manifest.json") << "{\"format\": \"zo-bundle-v0\", \"agent\": \"bench\", \"NT\": " << kNT
                                          << ", \"H\": " << kH << ", \"W\": " << kW << ", \"crop\": " << kCrop
                                          << ", \"amount\": 0.5, \"sigma\": 1, \"ksize\": 5, \"frames\": " << kNT
                                          << ", \"M_src_w\": " << kW << ", \"M_src_h\": " << kH << "}";
    writeArray(dir + "/pooled64.f16", std::vector<uint16_t>(65536u * kNT));
    writeArray(dir + "/P.f16", std::vector<uint16_t>(3u * kCrop * kCrop * kNT));
    std::vector<float> m;
    for (int i = 0; i < kNT; ++i) m.insert(m.end(), {1.0f, 0.0f, 512.0f + i, 0.0f, 1.0f, 232.0f});
    writeArray(dir + "/M.f32", m);
    std::vector<uint8_t> mask(static_cast<size_t>(kCrop) * kCrop);
    for (int y = 0; y < kCrop; ++y) {
      for (int x = 0; x < kCrop; ++x) {
        const int edge = std::min({x, y, kCrop - 1 - x, kCrop - 1 - y});
        mask[static_cast<size_t>(y) * kCrop + x] = static_cast<uint8_t>(std::min(255, edge * 16));
      }
    }
    writeArray(dir + "/mask_512.u8", mask);
    std::vector<float> kp(static_cast<size_t>(kNT) * 63);
    for (size_t i = 0; i < kp.size(); ++i) kp[i] = 0.4f * std::sin(0.37f * static_cast<float>(i));
    writeArray(dir + "/drive/xs.f32", kp);
    writeArray(dir + "/drive/xd.f32", kp);
    std::vector<int32_t> si(kNT);
    for (int i = 0; i < kNT; ++i) si[static_cast<size_t>(i)] = i;
    writeArray(dir + "/drive/si.i32", si);
    writeArray(motion + "/xs_target.bin", kp);
    const std::string meta = "{\"h\": 8, \"window\": 1, \"left\": 1, \"layers\": 2}";
    std::ofstream(motion + "/a2x_meta.json") << meta;
    writeArray(motion + "/a2x_pos.f32", std::vector<float>(64u * kA2xH));
    writeArray(motion + "/a2x_norm.f32", std::vector<float>(126, 1.0f));
    const std::string py = std::string("'") + ZO_FIXTURE_PYTHON + "' '" + ZO_SOURCE_DIR;
    ok = run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
             std::to_string(kNT) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + dir + "/target_frames.mp4'") &&
         run(py + "/tests/support/probe_director.py' '" + dir +
             "' '[{\"crop\": 256, \"work\": 1, \"width\": 8, \"compose\": false}]'") &&
         run(py + "/tests/support/a2x_networks.py' '" + motion + "' '" + dir + "/w2v' 8 0 -1 1 0");
    std::error_code ec;
    fs::rename(dir + "/0.onnx", dir + "/model_probe.onnx", ec);
    ok = ok && !ec;
    setenv("W2V_ONNX", (dir + "/w2v/w2v.onnx").c_str(), 1);
    setenv("ZO_STEADY_MODEL", "-", 1);  // every frame on the director, as measured alone
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture* fixtureOrSkip(benchmark::State& state) {
  static Fixture f;
  if (!f.ok) state.SkipWithError("the fixture (ffmpeg, Debian's python-onnx) could not be written");
  return f.ok ? &f : nullptr;
}

struct Context {
  zo_ctx* ctx;
  explicit Context(const Fixture& f) : ctx(zo_create(f.dir.c_str(), "probe", kThreads, nullptr)) {
    if (ctx) zo::capi::ensureDirector(*ctx);
  }
  ~Context() { zo_destroy(ctx); }
};

std::vector<int16_t> speech(int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * kSamplesPerFrame);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(6000.0 * std::sin(0.05 * static_cast<double>(i)) * std::sin(0.0007 * i));
  }
  return pcm;
}

// Seconds per frame of the director's render and of the cursor pull plus paste, alone.
struct Alone {
  double render = 0, paste = 0;
};
Alone measureAlone(zo_ctx& c, int frames) {
  std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3);
  Alone a;
  for (int i = 0; i < frames; ++i) {
    const int si = i % kNT;
    const float* kp = c.drive.xs.data() + static_cast<size_t>(si) * 63;
    auto t0 = Clock::now();
    const float* crop = c.renderer->render(&si, kp, kp, 1);
    a.render += since(t0);
    std::vector<float> copy(crop, crop + 3 * kCrop * kCrop);
    t0 = Clock::now();
    c.cursor->pullAt(si, rgb.data());
    c.paste->composite(copy.data(), 255.0f, c.identity.M(si), rgb.data(), kW, kH);
    a.paste += since(t0);
  }
  a.render /= frames;
  a.paste /= frames;
  return a;
}

struct Session {
  zo_utt* u;
  std::vector<uint8_t> buf = std::vector<uint8_t>(static_cast<size_t>(kW) * kH * 3);
  Session(zo_ctx* c, const Fixture& f) : u(zo_utt_open(c, f.motion.c_str())) {
    while (u && zo_utt_ready(u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Session() { zo_utt_destroy(u); }
  bool pull(zo_utt_frame_info* info) { return zo_utt_pull_frame(u, buf.data(), buf.size(), info) == 1; }
  // Pulls until n speech frames came; seconds from the first speech frame to the last.
  double speechSpan(int n) {
    zo_utt_frame_info info{};
    int seen = 0;
    Clock::time_point first;
    while (seen < n) {
      if (!pull(&info)) continue;
      if (info.kind != 1) continue;
      if (seen++ == 0) first = Clock::now();
    }
    return since(first);
  }
  void drainToIdle() {
    zo_utt_frame_info info{};
    for (int idle = 0; idle < 2;) {
      if (pull(&info)) idle = info.kind == 0 ? idle + 1 : 0;
    }
  }
};

// Speech frames per second of one long utterance, the host pulling at once.
double sessionFps(zo_ctx* c, const Fixture& f, int frames) {
  Session s(c, f);
  if (!s.u || zo_utt_ready(s.u) != 1) return 0;
  const std::vector<int16_t> pcm = speech(frames);
  zo_utt_push_audio(s.u, pcm.data(), static_cast<int>(pcm.size()));
  zo_utt_end_utterance(s.u);
  return (frames - 1) / s.speechSpan(frames);
}

void BM_sessionThroughput(benchmark::State& state) {
  Fixture* f = fixtureOrSkip(state);
  if (!f) return;
  Context c(*f);
  if (!c.ctx) return state.SkipWithError(zo_last_error());
  constexpr int kFrames = 150;
  double pipe = 0, inl = 0, yard = 0, yardInline = 0;
  for (auto _ : state) {
    const Alone a = measureAlone(*c.ctx, 50);
    yard = 1 / std::max(a.render, a.paste);
    yardInline = 1 / (a.render + a.paste);
    setenv("ZO_UTT_PIPELINE_PASTE", "1", 1);
    pipe = sessionFps(c.ctx, *f, kFrames);
    setenv("ZO_UTT_PIPELINE_PASTE", "0", 1);
    inl = sessionFps(c.ctx, *f, kFrames);
    unsetenv("ZO_UTT_PIPELINE_PASTE");
    state.counters["render_ms"] = 1e3 * a.render;
    state.counters["paste_ms"] = 1e3 * a.paste;
  }
  state.counters["fps"] = pipe;
  state.counters["fps_alone"] = yard;
  state.counters["x_alone"] = yard > 0 ? pipe / yard : 0;
  state.counters["fps_inline"] = inl;
  state.counters["x_alone_inline"] = yardInline > 0 ? inl / yardInline : 0;
}

// One utterance's first frame on the direct path: engine reset, push and pull, render,
// cursor pull and paste.
double directFirstFrame(zo_ctx& c, const Fixture& f, const std::vector<int16_t>& pcm) {
  zo_a2x* a = zo_a2x_create(f.motion.c_str(), kThreads);
  if (!a) return 0;
  std::vector<float> samples(pcm.size());
  std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3);
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  const auto t0 = Clock::now();
  zo_a2x_reset(a, 0, 1, 1);
  zo_a2x_push(a, samples.data(), static_cast<int32_t>(samples.size()));
  zo_a2x_finish(a);
  int32_t idx = 0;
  float xs[63], xd[63];
  while (zo_a2x_avail(a) < 1) {
  }
  zo_a2x_pull(a, &idx, xs, xd, 1);
  const float* crop = c.renderer->render(&idx, xs, xd, 1);
  c.cursor->pullAt(idx, rgb.data());
  c.paste->composite(crop, 255.0f, c.identity.M(idx), rgb.data(), kW, kH);
  const double s = since(t0);
  zo_a2x_destroy(a);
  return s;
}

void BM_pushToPublication(benchmark::State& state) {
  Fixture* f = fixtureOrSkip(state);
  if (!f) return;
  Context c(*f);
  if (!c.ctx) return state.SkipWithError(zo_last_error());
  const std::vector<int16_t> pcm = speech(25);
  constexpr int kUtterances = 10;
  double session = 0, direct = 0;
  for (auto _ : state) {
    for (int i = 0; i < kUtterances; ++i) direct += directFirstFrame(*c.ctx, *f, pcm) * 1e3;
    Session s(c.ctx, *f);
    for (int i = 0; i < kUtterances; ++i) {
      zo_utt_frame_info info{};
      while (zo_utt_frames_available(s.u) == 0) {
      }
      zo_utt_push_audio(s.u, pcm.data(), static_cast<int>(pcm.size()));
      zo_utt_end_utterance(s.u);
      s.drainToIdle();
      zo_utt_stats st{};
      zo_utt_get_stats(s.u, &st);
      session += st.last_onset_latency_ms;
      (void)info;
    }
  }
  session /= kUtterances * static_cast<double>(state.iterations());
  direct /= kUtterances * static_cast<double>(state.iterations());
  state.counters["latency_frames"] = session / kFrameMs;
  state.counters["direct_frames"] = direct / kFrameMs;
  state.counters["x_direct"] = direct > 0 ? session / direct : 0;
}

// CPU seconds per wall second while n frames are taken at 25 fps by take().
template <class Take>
double cpuPerSecondAt25(int n, Take&& take) {
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<int>(kFrameMs) * i));
    take(i);
  }
  return (cpuSeconds() - cpu0) / since(t0);
}

void BM_idleLoopCpu(benchmark::State& state) {
  Fixture* f = fixtureOrSkip(state);
  if (!f) return;
  Context c(*f);
  if (!c.ctx) return state.SkipWithError(zo_last_error());
  constexpr int kFrames = 75;  // 3 s
  double session = 0, direct = 0;
  for (auto _ : state) {
    std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3), out(rgb.size());
    direct = cpuPerSecondAt25(kFrames, [&](int i) {
      c.ctx->cursor->pullAt(i % kNT, rgb.data());
      std::memcpy(out.data(), rgb.data(), rgb.size());
    });
    Session s(c.ctx, *f);
    session = cpuPerSecondAt25(kFrames, [&](int) {
      zo_utt_frame_info info{};
      while (!s.pull(&info)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
  }
  state.counters["cpu_per_s"] = session;
  state.counters["direct_cpu_per_s"] = direct;
  state.counters["x_direct"] = direct > 0 ? session / direct : 0;
}

}  // namespace

BENCHMARK(BM_sessionThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pushToPublication)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_idleLoopCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
