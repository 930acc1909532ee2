// The utterance session on synthetic bundles with a probe director of crop 256, at
// 1280 x 720 (the case the goals are set for) and at 1920 x 1080 (where the frame
// copies weigh more), and the a2x engine on the synthetic networks of tests/support/:
//   - speech throughput, paste on its thread, against 1 / max(render, paste) of the
//     same director and paste measured alone, one after the other (x_alone); against
//     the same when the director renders on a thread of its own while the paste runs,
//     as in the session (x_beside); with the paste inline against
//     1 / (render + paste) (x_alone_inline);
//   - push-to-publication latency of an utterance's first frame, in frames of 40 ms,
//     against the same steps called directly on a context of their own: engine
//     reset, push and pull, render, cursor pull and paste (x_direct);
//   - CPU per second of the idle loop pulled at 25 fps, against the cursor pulls and
//     frame copies the same frames need (x_direct).
// The machine may be shared: each ratio is taken per round, its yardstick measured in
// the same round, and the median is reported with the lowest and highest round
// (_lo, _hi). Beside the ratios stands the breakdown: the steps measured alone and
// beside each other (_ms), the session's own stage report (stage A: render and
// hand-off on the scheduler, of which wait: for queue room; stage C: cursor pull and
// composite on the paste thread; deliver: hand-off to the ring), the share of the
// paste thread's time in stage C (paste_busy), and the host's pull calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "frame/zo_capi_ctx.h"
#include "zo/zo_a2x.h"
#include "zo/zo_utt.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
using zo::bench::processSeconds;

constexpr int kNT = 50, kA2xH = 8;
constexpr double kFrameMs = 40;  // 25 fps
constexpr int kSamplesPerFrame = 640;
constexpr int kThreads = 2;
constexpr int kRounds = 7;

// A bundle's canvas and crop; the benchmarks' argument picks one.
struct Shape {
  int w, h, crop;
};
constexpr Shape kShapes[] = {{1280, 720, 256}, {1920, 1080, 256}};

size_t frameBytes(const zo_ctx& c) {
  return static_cast<size_t>(c.manifest.W) * static_cast<size_t>(c.manifest.H) * 3;
}
size_t cropFloats(const zo_ctx& c) {
  return static_cast<size_t>(c.manifest.crop) * static_cast<size_t>(c.manifest.crop) * 3;
}

template <class T>
void writeArray(const std::string& path, const std::vector<T>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  if (!f) std::abort();
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The bundle and its motion directory, written once per shape.
struct Fixture {
  std::string dir, motion;
  bool ok = false;
  explicit Fixture(const Shape& shape) {
    const int w = shape.w, h = shape.h, crop = shape.crop;
    char templ[] = "/tmp/zo_bench_utt_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    motion = dir + "/motion";
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/drive");
    fs::create_directories(motion);
    fs::create_directories(dir + "/w2v");
    std::ofstream(dir + "/manifest.json") << "{\"format\": \"zo-bundle-v0\", \"agent\": \"bench\", \"NT\": " << kNT
                                          << ", \"H\": " << h << ", \"W\": " << w << ", \"crop\": " << crop
                                          << ", \"amount\": 0.5, \"sigma\": 1, \"ksize\": 5, \"frames\": " << kNT
                                          << ", \"M_src_w\": " << w << ", \"M_src_h\": " << h << "}";
    writeArray(dir + "/pooled64.f16", std::vector<uint16_t>(65536u * kNT));
    writeArray(dir + "/P.f16", std::vector<uint16_t>(3u * crop * crop * kNT));
    std::vector<float> m;
    for (int i = 0; i < kNT; ++i) m.insert(m.end(), {1.0f, 0.0f, 512.0f + i, 0.0f, 1.0f, 232.0f});
    writeArray(dir + "/M.f32", m);
    std::vector<uint8_t> mask(static_cast<size_t>(crop) * crop);
    for (int y = 0; y < crop; ++y) {
      for (int x = 0; x < crop; ++x) {
        const int edge = std::min({x, y, crop - 1 - x, crop - 1 - y});
        mask[static_cast<size_t>(y) * crop + x] = static_cast<uint8_t>(std::min(255, edge * 16));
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
    ok = run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                 std::to_string(h) + ":rate=25 -frames:v " +
             std::to_string(kNT) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + dir + "/target_frames.mp4'") &&
         run(py + "/tests/support/probe_director.py' '" + dir +
             "' '[{\"crop\": " + std::to_string(crop) + ", \"work\": 1, \"width\": 8, \"compose\": false}]'") &&
         run(py + "/tests/support/a2x_networks.py' '" + motion + "' '" + dir + "/w2v' 8 0 -1 1 0");
    std::error_code ec;
    fs::rename(dir + "/0.onnx", dir + "/model_probe.onnx", ec);
    ok = ok && !ec;
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture* fixtureOrSkip(benchmark::State& state) {
  static std::unique_ptr<Fixture> fixtures[std::size(kShapes)];
  const size_t i = static_cast<size_t>(state.range(0));
  if (!fixtures[i]) fixtures[i] = std::make_unique<Fixture>(kShapes[i]);
  if (!fixtures[i]->ok) {
    state.SkipWithError("the fixture (ffmpeg, Debian's python-onnx) could not be written");
    return nullptr;
  }
  setenv("W2V_ONNX", (fixtures[i]->dir + "/w2v/w2v.onnx").c_str(), 1);
  setenv("ZO_STEADY_MODEL", "-", 1);  // every frame on the director, as measured alone
  return fixtures[i].get();
}

void label(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + " crop " + std::to_string(s.crop));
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

// Values of one figure over the rounds: the median, the lowest and the highest.
struct Rounds {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double median() const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : 0.5 * (s[n / 2 - 1] + s[n / 2]);
  }
  double lo() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double hi() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name] = median();
    state.counters[name + "_lo"] = lo();
    state.counters[name + "_hi"] = hi();
  }
};

// The session's stage report, read from the line its destruction writes to standard
// error when ZO_UTT_STAGE_REPORT is set.
struct StageReport {
  bool ok = false;
  double aMs = 0, aWaitMs = 0, cMs = 0, deliverMs = 0;
};

StageReport parseReport(const std::string& text) {
  StageReport r;
  const size_t at = text.find("[zo_utt-stage] pipe=");
  if (at == std::string::npos) return r;
  int pipe = 0;
  long long jobsB = 0, jobsC = 0;
  double work = 0, b = 0;
  r.ok = std::sscanf(text.c_str() + at,
                     "[zo_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%lf stageA_work_ms=%lf "
                     "stageA_wait_ms=%lf stageB_ms=%lf stageC_ms=%lf deliver_lat_ms=%lf",
                     &pipe, &jobsB, &jobsC, &r.aMs, &work, &r.aWaitMs, &b, &r.cMs, &r.deliverMs) == 9;
  return r;
}

// Destroys the session with its stage report asked for, and reads the report.
StageReport destroyWithReport(zo_utt* u) {
  char path[] = "/tmp/zo_bench_utt_report_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    zo_utt_destroy(u);
    return {};
  }
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  setenv("ZO_UTT_STAGE_REPORT", "1", 1);
  zo_utt_destroy(u);
  unsetenv("ZO_UTT_STAGE_REPORT");
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return parseReport(text.str());
}

// Seconds per frame of the director's render, the cursor pull and the composite, alone,
// one frame after another as the inline session makes them.
struct Alone {
  double render = 0, pull = 0, composite = 0;
  double paste() const { return pull + composite; }
};
Alone measureAlone(zo_ctx& c, int frames) {
  std::vector<uint8_t> rgb(frameBytes(c));
  Alone a;
  for (int i = 0; i < frames; ++i) {
    const int si = i % kNT;
    const float* kp = c.drive.xs.data() + static_cast<size_t>(si) * 63;
    auto t0 = Clock::now();
    const float* crop = c.renderer->render(&si, kp, kp, 1);
    a.render += since(t0);
    std::vector<float> copy(crop, crop + cropFloats(c));
    t0 = Clock::now();
    c.cursor->pullAt(si, rgb.data());
    a.pull += since(t0);
    t0 = Clock::now();
    c.paste->composite(copy.data(), 255.0f, c.identity.M(si), rgb.data(), c.manifest.W, c.manifest.H);
    a.composite += since(t0);
  }
  a.render /= frames;
  a.pull /= frames;
  a.composite /= frames;
  return a;
}

// The same steps at once, as the pipelined session runs them: the director renders on
// a thread of its own while this thread pulls and pastes `frames` frames.
Alone measureBeside(zo_ctx& c, int frames) {
  std::vector<uint8_t> rgb(frameBytes(c));
  const int first = 0;
  const float* kp0 = c.drive.xs.data();
  const float* rendered = c.renderer->render(&first, kp0, kp0, 1);
  const std::vector<float> crop(rendered, rendered + cropFloats(c));
  std::atomic<bool> done{false};
  double renderSeconds = 0;
  int renders = 0;
  std::thread renderer([&] {
    for (int i = 0; !done.load(); ++i) {
      const int si = i % kNT;
      const float* kp = c.drive.xs.data() + static_cast<size_t>(si) * 63;
      const auto t0 = Clock::now();
      c.renderer->render(&si, kp, kp, 1);
      renderSeconds += since(t0);
      ++renders;
    }
  });
  Alone a;
  for (int i = 0; i < frames; ++i) {
    const int si = i % kNT;
    auto t0 = Clock::now();
    c.cursor->pullAt(si, rgb.data());
    a.pull += since(t0);
    t0 = Clock::now();
    c.paste->composite(crop.data(), 255.0f, c.identity.M(si), rgb.data(), c.manifest.W, c.manifest.H);
    a.composite += since(t0);
  }
  done = true;
  renderer.join();
  a.render = renders > 0 ? renderSeconds / renders : 0;
  a.pull /= frames;
  a.composite /= frames;
  return a;
}

struct Session {
  zo_utt* u;
  std::vector<uint8_t> buf;
  double pullSeconds = 0;  // in the pull calls that returned a frame
  int64_t pulls = 0;
  Session(zo_ctx* c, const Fixture& f) : u(zo_utt_open(c, f.motion.c_str())), buf(frameBytes(*c)) {
    while (u && zo_utt_ready(u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Session() { zo_utt_destroy(u); }
  StageReport finish() { return destroyWithReport(std::exchange(u, nullptr)); }
  bool pull(zo_utt_frame_info* info) {
    const auto t0 = Clock::now();
    if (zo_utt_pull_frame(u, buf.data(), buf.size(), info) != 1) return false;
    pullSeconds += since(t0);
    ++pulls;
    return true;
  }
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
  double msPerPull() const { return pulls > 0 ? 1e3 * pullSeconds / static_cast<double>(pulls) : 0; }
};

// Speech frames per second of one long utterance, the host pulling at once.
struct Throughput {
  double fps = 0, pullMs = 0;
  StageReport stages;
};
Throughput sessionFps(zo_ctx* c, const Fixture& f, int frames) {
  Session s(c, f);
  if (!s.u || zo_utt_ready(s.u) != 1) return {};
  const std::vector<int16_t> pcm = speech(frames);
  zo_utt_push_audio(s.u, pcm.data(), static_cast<int>(pcm.size()));
  zo_utt_end_utterance(s.u);
  Throughput t;
  t.fps = (frames - 1) / s.speechSpan(frames);
  t.pullMs = s.msPerPull();
  t.stages = s.finish();
  return t;
}

void BM_sessionThroughput(benchmark::State& state) {
  Fixture* f = fixtureOrSkip(state);
  if (!f) return;
  label(state);
  Context c(*f);
  if (!c.ctx) return state.SkipWithError(zo_last_error());
  constexpr int frames = 150;
  Rounds pipe, inl, xAlone, xInline, xBeside, render, pull, composite, renderBeside, pasteBeside, stageA, stageAWait,
      stageC, deliver, hostPull, pasteBusy;
  for (auto _ : state) {
    measureAlone(*c.ctx, 10);  // warm
    for (int round = 0; round < kRounds; ++round) {
      const Alone a = measureAlone(*c.ctx, 40);
      const Alone b = measureBeside(*c.ctx, 40);
      setenv("ZO_UTT_PIPELINE_PASTE", "1", 1);
      const Throughput p = sessionFps(c.ctx, *f, frames);
      setenv("ZO_UTT_PIPELINE_PASTE", "0", 1);
      const Throughput i = sessionFps(c.ctx, *f, frames);
      unsetenv("ZO_UTT_PIPELINE_PASTE");
      pipe.add(p.fps);
      inl.add(i.fps);
      xAlone.add(p.fps * std::max(a.render, a.paste()));
      xInline.add(i.fps * (a.render + a.paste()));
      xBeside.add(p.fps * std::max(b.render, b.paste()));
      renderBeside.add(1e3 * b.render);
      pasteBeside.add(1e3 * b.paste());
      render.add(1e3 * a.render);
      pull.add(1e3 * a.pull);
      composite.add(1e3 * a.composite);
      stageA.add(p.stages.aMs);
      stageAWait.add(p.stages.aWaitMs);
      stageC.add(p.stages.cMs);
      deliver.add(p.stages.deliverMs);
      hostPull.add(p.pullMs);
      pasteBusy.add(p.stages.cMs * p.fps / 1e3);  // share of the paste thread's time in pull and composite
    }
  }
  xAlone.report(state, "x_alone");
  xInline.report(state, "x_alone_inline");
  xBeside.report(state, "x_beside");
  state.counters["fps"] = pipe.median();
  state.counters["fps_inline"] = inl.median();
  state.counters["render_ms"] = render.median();
  state.counters["pull_ms"] = pull.median();
  state.counters["composite_ms"] = composite.median();
  state.counters["render_beside_ms"] = renderBeside.median();
  state.counters["paste_beside_ms"] = pasteBeside.median();
  state.counters["stageA_ms"] = stageA.median();
  state.counters["stageA_wait_ms"] = stageAWait.median();
  state.counters["stageC_ms"] = stageC.median();
  state.counters["deliver_ms"] = deliver.median();
  state.counters["host_pull_ms"] = hostPull.median();
  state.counters["paste_busy"] = pasteBusy.median();
}

// One utterance's first frame on the direct path: engine reset, push and pull, render,
// cursor pull and paste.
struct Direct {
  double engine = 0, render = 0, pull = 0, composite = 0;
  double total() const { return engine + render + pull + composite; }
};
Direct directFirstFrame(zo_ctx& c, const Fixture& f, const std::vector<int16_t>& pcm) {
  zo_a2x* a = zo_a2x_create(f.motion.c_str(), kThreads);
  if (!a) return {};
  std::vector<float> samples(pcm.size());
  std::vector<uint8_t> rgb(frameBytes(c));
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  Direct d;
  auto t0 = Clock::now();
  zo_a2x_reset(a, 0, 1, 1);
  zo_a2x_push(a, samples.data(), static_cast<int32_t>(samples.size()));
  zo_a2x_finish(a);
  int32_t idx = 0;
  float xs[63], xd[63];
  while (zo_a2x_avail(a) < 1) {
  }
  zo_a2x_pull(a, &idx, xs, xd, 1);
  d.engine = since(t0);
  t0 = Clock::now();
  const float* crop = c.renderer->render(&idx, xs, xd, 1);
  d.render = since(t0);
  t0 = Clock::now();
  c.cursor->pullAt(idx, rgb.data());
  d.pull = since(t0);
  t0 = Clock::now();
  c.paste->composite(crop, 255.0f, c.identity.M(idx), rgb.data(), c.manifest.W, c.manifest.H);
  d.composite = since(t0);
  zo_a2x_destroy(a);
  return d;
}

// The first push of one utterance to the publication of its first frame, in ms.
double sessionOnset(Session& s, const std::vector<int16_t>& pcm) {
  while (zo_utt_frames_available(s.u) == 0) {
  }
  zo_utt_push_audio(s.u, pcm.data(), static_cast<int>(pcm.size()));
  zo_utt_end_utterance(s.u);
  s.drainToIdle();
  zo_utt_stats st{};
  zo_utt_get_stats(s.u, &st);
  return st.last_onset_latency_ms;
}

void BM_pushToPublication(benchmark::State& state) {
  Fixture* f = fixtureOrSkip(state);
  if (!f) return;
  label(state);
  // The direct steps run on a context of their own, so that neither path moves the
  // other's cursor or shares its director and paste.
  Context c(*f), direct(*f);
  if (!c.ctx || !direct.ctx) return state.SkipWithError(zo_last_error());
  const std::vector<int16_t> pcm = speech(25);
  constexpr int kUtterances = 6;  // per round, each after its direct twin
  Rounds x, session, yard, engine, render, pull, composite, stageA, stageC, deliver;
  for (auto _ : state) {
    Session s(c.ctx, *f);
    if (!s.u || zo_utt_ready(s.u) != 1) return state.SkipWithError("the session did not load");
    directFirstFrame(*direct.ctx, *f, pcm);  // warm both paths
    sessionOnset(s, pcm);
    for (int round = 0; round < kRounds; ++round) {
      double sessionMs = 0;
      Direct sum;
      for (int i = 0; i < kUtterances; ++i) {
        const Direct d = directFirstFrame(*direct.ctx, *f, pcm);
        sum.engine += d.engine;
        sum.render += d.render;
        sum.pull += d.pull;
        sum.composite += d.composite;
        sessionMs += sessionOnset(s, pcm);
      }
      const double directMs = 1e3 * sum.total() / kUtterances;
      sessionMs /= kUtterances;
      x.add(directMs > 0 ? sessionMs / directMs : 0);
      session.add(sessionMs / kFrameMs);
      yard.add(directMs / kFrameMs);
      engine.add(1e3 * sum.engine / kUtterances);
      render.add(1e3 * sum.render / kUtterances);
      pull.add(1e3 * sum.pull / kUtterances);
      composite.add(1e3 * sum.composite / kUtterances);
    }
    const StageReport r = s.finish();
    stageA.add(r.aMs);
    stageC.add(r.cMs);
    deliver.add(r.deliverMs);
  }
  x.report(state, "x_direct");
  state.counters["latency_frames"] = session.median();
  state.counters["direct_frames"] = yard.median();
  state.counters["engine_ms"] = engine.median();
  state.counters["render_ms"] = render.median();
  state.counters["pull_ms"] = pull.median();
  state.counters["composite_ms"] = composite.median();
  state.counters["stageA_ms"] = stageA.median();
  state.counters["stageC_ms"] = stageC.median();
  state.counters["deliver_ms"] = deliver.median();
}

// CPU seconds per wall second while n frames are taken at 25 fps by take().
template <class Take>
double cpuPerSecondAt25(int n, Take&& take) {
  const double cpu0 = processSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<int>(kFrameMs) * i));
    take(i);
  }
  return (processSeconds() - cpu0) / since(t0);
}

void BM_idleLoopCpu(benchmark::State& state) {
  Fixture* f = fixtureOrSkip(state);
  if (!f) return;
  label(state);
  Context c(*f);
  if (!c.ctx) return state.SkipWithError(zo_last_error());
  constexpr int kFrames = 75;  // 3 s
  double session = 0, direct = 0;
  for (auto _ : state) {
    std::vector<uint8_t> rgb(frameBytes(*c.ctx)), out(rgb.size());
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

BENCHMARK(BM_sessionThroughput)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pushToPublication)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_idleLoopCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
