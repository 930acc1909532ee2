#include "session/session_fixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zo::test {
namespace {

constexpr int32_t kSamplesPerFrame = 640;

std::mutex g_scriptMu;
EngineScript g_script;
std::shared_ptr<EngineLog> g_log = std::make_shared<EngineLog>();

std::string& lastEngineError() {
  thread_local std::string text;
  return text;
}

struct ScriptedEngine {
  EngineScript script;
  std::shared_ptr<EngineLog> log;
  int64_t samples = 0;
  bool finished = false;
  int32_t pulled = 0;
  int32_t start = 0;
  bool failed = false;  // its scripted failure happened
  int32_t avails = 0;
  int32_t pulls = 0;

  int32_t made() const {
    if (finished) return static_cast<int32_t>((samples + kSamplesPerFrame - 1) / kSamplesPerFrame);
    return std::max<int32_t>(0, static_cast<int32_t>(samples / kSamplesPerFrame) - script.holdBack);
  }
};

ScriptedEngine& eng(void* h) { return *static_cast<ScriptedEngine*>(h); }

const MotionSourceOps kScriptedOps = {
    "scripted",
    [](const char*, int32_t threads, const char* ep) -> void* {
      EngineScript script;
      {
        std::lock_guard<std::mutex> lk(g_scriptMu);
        script = g_script;
      }
      if (script.onCreate) script.onCreate();
      if (script.failCreate) {
        lastEngineError() = script.createError;
        return nullptr;
      }
      auto* e = new ScriptedEngine{script, std::make_shared<EngineLog>()};
      {
        std::lock_guard<std::mutex> lk(g_scriptMu);
        g_log = e->log;
      }
      std::lock_guard<std::mutex> logLock(e->log->mu);
      ++e->log->creates;
      e->log->threads = threads;
      e->log->ep = ep != nullptr ? ep : "(null)";
      return e;
    },
    [](void* h, int32_t v) {
      std::lock_guard<std::mutex> lk(eng(h).log->mu);
      eng(h).log->eagers.push_back(v);
    },
    [](void* h, int32_t start, int32_t, int32_t) {
      ScriptedEngine& e = eng(h);
      e.samples = 0;
      e.finished = false;
      e.pulled = 0;
      e.start = start;
      std::lock_guard<std::mutex> lk(e.log->mu);
      e.log->resets.push_back(start);
    },
    [](void* h, const float*, int32_t n) -> int32_t {
      ScriptedEngine& e = eng(h);
      e.samples += n;  // after finish too, as the engines take it: the total grows
      std::lock_guard<std::mutex> lk(e.log->mu);
      e.log->samples += n;
      return 1;
    },
    [](void* h) {
      eng(h).finished = true;
      std::lock_guard<std::mutex> lk(eng(h).log->mu);
      ++eng(h).log->finishes;
    },
    [](void* h) -> int32_t {
      ScriptedEngine& e = eng(h);
      {
        std::lock_guard<std::mutex> lk(e.log->mu);
        ++e.log->avails;
      }
      lastEngineError().clear();
      if (++e.avails == e.script.throwAtAvail) throw std::runtime_error(e.script.failText);
      if (!e.failed && e.script.failAvailAt >= 0 && e.made() > e.script.failAvailAt) {
        e.failed = true;
        lastEngineError() = e.script.failText;
        return std::max(0, e.script.failAvailAt - e.pulled);
      }
      return e.made() - e.pulled;
    },
    [](void* h, int32_t* idx, float* xs, float* xd, int32_t max) -> int32_t {
      ScriptedEngine& e = eng(h);
      {
        std::lock_guard<std::mutex> lk(e.log->mu);
        ++e.log->pulls;
      }
      lastEngineError().clear();
      if (++e.pulls == e.script.throwAtPull) throw std::runtime_error(e.script.failText);
      if (e.script.emptyPullsFrom > 0 && e.pulls >= e.script.emptyPullsFrom) return 0;
      int32_t k = std::min(max, e.made() - e.pulled);
      const bool failing = !e.failed && e.script.failPullAt >= 0 && e.pulled + k > e.script.failPullAt;
      if (failing) {
        e.failed = true;
        lastEngineError() = e.script.failText;
        k = std::max(0, e.script.failPullAt - e.pulled);
      }
      for (int32_t j = 0; j < k; ++j) {
        const int32_t frame = e.pulled + j;
        const int32_t d = (e.start + frame) % e.script.frames;
        idx[j] = d;
        for (int i = 0; i < 63; ++i) {
          const float source = e.script.target.empty() ? 0.0f : e.script.target[static_cast<size_t>(d) * 63 + i];
          xs[63 * j + i] = source;
          xd[63 * j + i] = source + scriptedDelta(frame);
        }
      }
      e.pulled += std::max(k, 0);
      return std::max(k, 0);
    },
    [](void* h) -> int32_t { return eng(h).finished ? eng(h).made() : -1; },
    [] { return lastEngineError().c_str(); },
    [](void* h) {
      {
        std::lock_guard<std::mutex> lk(eng(h).log->mu);
        ++eng(h).log->destroys;
      }
      delete static_cast<ScriptedEngine*>(h);
    },
};

const utt::EngineFamily kScripted = {&kScriptedOps, [](void* h) { return eng(h).script.frames; }};

class FakeRenderer final : public utt::CropRenderer {
 public:
  FakeRenderer(int crop, int batch, std::shared_ptr<RenderLog> log, std::string ep)
      : crop_(crop), batch_(batch), log_(std::move(log)), ep_(std::move(ep)),
        out_(static_cast<size_t>(batch) * 3 * static_cast<size_t>(crop) * static_cast<size_t>(crop)) {}

  const float* render(const int* srcIdx, const float* kpSource, const float* kpDriving, int n) override {
    if (n < 1 || n > batch_) throw std::runtime_error("render: bad n");
    RenderCall call;
    for (int i = 0; i < n; ++i) {
      call.si.push_back(srcIdx[i]);
      Keypoints s, d;
      std::copy_n(kpSource + 63 * i, 63, s.begin());
      std::copy_n(kpDriving + 63 * i, 63, d.begin());
      call.xs.push_back(s);
      call.xd.push_back(d);
    }
    const std::string failure = log_->failWhen ? log_->failWhen(call) : std::string();
    {
      std::lock_guard<std::mutex> lk(log_->mu);
      log_->calls.push_back(call);
    }
    if (!failure.empty()) {
      ++log_->failures;
      throw std::runtime_error(failure);
    }
    const size_t per = 3 * static_cast<size_t>(crop_) * static_cast<size_t>(crop_);
    for (int i = 0; i < n; ++i) {
      const float v = std::clamp(0.25f + call.xd[static_cast<size_t>(i)][0] / 4, 0.0f, 1.0f);
      std::fill_n(out_.begin() + static_cast<std::ptrdiff_t>(per * static_cast<size_t>(i)), per, v);
    }
    return out_.data();
  }
  int batch() const override { return batch_; }
  std::string ep() const override { return ep_; }
  std::string note() const override { return {}; }

 private:
  int crop_, batch_;
  std::shared_ptr<RenderLog> log_;
  std::string ep_;
  std::vector<float> out_;
};

}  // namespace

const utt::EngineFamily& scriptedFamily() { return kScripted; }

void setEngineScript(const EngineScript& script) {
  std::lock_guard<std::mutex> lk(g_scriptMu);
  g_script = script;
}

std::shared_ptr<EngineLog> engineLog() {
  std::lock_guard<std::mutex> lk(g_scriptMu);
  return g_log;
}

float scriptedDelta(int32_t k) { return 0.01f * static_cast<float>(k + 1); }

std::unique_ptr<utt::CropRenderer> fakeRenderer(int crop, int batch, std::shared_ptr<RenderLog> log, std::string ep) {
  return std::make_unique<FakeRenderer>(crop, batch, std::move(log), std::move(ep));
}

BundlePlan sessionPlan() {
  BundlePlan p;
  p.nt = 10;
  p.frames = 5;
  p.crop = 32;
  p.width = 96;
  p.height = 64;
  return p;
}

SessionBundle::SessionBundle(BundlePlan p) : plan(std::move(p)) { writeBundle(plan, dir()); }

Keypoints SessionBundle::target(int i) const {
  const std::array<float, 63> t = BundleContent(plan).targetKeypoints(i);
  Keypoints k;
  std::copy(t.begin(), t.end(), k.begin());
  return k;
}

const SessionBundle& sessionBundle() {
  static const SessionBundle b;
  return b;
}

const SessionBundle& engineBundle() {
  static const SessionBundle b([] {
    BundlePlan p = sessionPlan();
    p.nt = 8;
    p.directors.push_back({.key = "probe", .compose = false});
    p.directors.push_back({.key = "b24_fp32", .batch = 24, .compose = false});
    p.motionA2x.write = true;
    p.motionPipeline.write = true;
    return p;
  }());
  return b;
}

Ctx openContext(const std::string& dir, const char* modelKey) {
  Ctx ctx(zo_create(dir.c_str(), modelKey, 1, nullptr), zo_destroy);
  EXPECT_TRUE(ctx) << zo_last_error();
  return ctx;
}

Utt FakeSession::open(zo_ctx& ctx, zo_utt_opts opts) {
  utt::Seams seams;
  seams.engine = &scriptedFamily();
  const int crop = zo_crop(&ctx);
  seams.director = [log = director, crop](zo_ctx&) { return fakeRenderer(crop, 1, log); };
  seams.steady = [log = steady, crop, batch = steadyBatch](zo_ctx&, const std::string& key) {
    if (batch < 1) throw std::runtime_error("no steady renderer " + key);
    return fakeRenderer(crop, batch, log);
  };
  seams.clock = clock;
  try {
    return Utt(utt::create(ctx, opts, seams), zo_utt_destroy);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "session refused: " << e.what();
  }
  return Utt(nullptr, zo_utt_destroy);
}

void Gate::hold() {
  std::unique_lock<std::mutex> lk(mu_);
  arrived_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return open_; });
}

bool Gate::arrived(double seconds) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return arrived_; });
}

void Gate::open() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::isOpen() {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

double FakeClock::now() {
  std::lock_guard<std::mutex> lk(mu_);
  if (std::this_thread::get_id() != owner_) ++reads_;
  return ms_;
}

int64_t FakeClock::set(double ms) {
  std::lock_guard<std::mutex> lk(mu_);
  ms_ = ms;
  return reads_;
}

void FakeClock::advance(double ms) {
  std::lock_guard<std::mutex> lk(mu_);
  ms_ += ms;
}

int64_t FakeClock::readsElsewhere() {
  std::lock_guard<std::mutex> lk(mu_);
  return reads_;
}

bool FakeClock::seenTwice(double seconds) {
  const int64_t from = readsElsewhere();
  return waitFor([&] { return readsElsewhere() >= from + 2; }, seconds);
}

zo_utt_opts quietOpts(const std::string& motionDir) {
  zo_utt_opts o{};
  o.motion_dir = motionDir.c_str();
  o.silence_s = -1;
  return o;
}

bool waitFor(const std::function<bool()>& pred, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int waitReady(zo_utt* u) {
  int r = 0;
  EXPECT_TRUE(waitFor([&] { return (r = zo_utt_ready(u)) != 0; })) << "the engine never loaded";
  return r;
}

std::vector<Frame> pullUntil(zo_utt* u, size_t frameBytes, const std::function<bool(const std::vector<Frame>&)>& stop,
                             double seconds) {
  std::vector<Frame> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Frame f;
  f.rgb.resize(frameBytes);
  while (!stop(got)) {
    if (zo_utt_pull_frame(u, f.rgb.data(), f.rgb.size(), &f.info) == 1) {
      got.push_back(f);
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The last frames say where it stopped (an idle loop that ran on is long).
      constexpr size_t kShown = 40;
      const std::vector<Frame> tail(got.end() - static_cast<std::ptrdiff_t>(std::min(got.size(), kShown)), got.end());
      ADD_FAILURE() << "the frames waited for did not come within " << seconds << " s: " << got.size()
                    << " frames, ending " << show(rows(tail));
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return got;
}

void pullAvailable(zo_utt* u, size_t frameBytes, std::vector<Frame>& into) {
  Frame f;
  f.rgb.resize(frameBytes);
  while (zo_utt_pull_frame(u, f.rgb.data(), f.rgb.size(), &f.info) == 1) into.push_back(f);
}

double sleepMs(int ms) {
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<Frame> pullFrames(zo_utt* u, size_t frameBytes, int n, double seconds) {
  return pullUntil(u, frameBytes, [n](const std::vector<Frame>& f) { return static_cast<int>(f.size()) >= n; },
                   seconds);
}

std::vector<Row> rows(const std::vector<Frame>& frames) {
  std::vector<Row> out;
  for (const Frame& f : frames) out.emplace_back(f.info.kind, f.info.driver_frame, f.info.onset);
  return out;
}

std::string show(const std::vector<Row>& rs) {
  std::ostringstream s;
  for (const Row& r : rs) s << "(" << std::get<0>(r) << "," << std::get<1>(r) << "," << std::get<2>(r) << ")";
  return s.str();
}

std::vector<int16_t> speech(int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * kSamplesPerFrame);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(3000.0 * std::sin(6.2831853 * 220.0 * static_cast<double>(i) / 16000.0));
  }
  return pcm;
}

}  // namespace zo::test
