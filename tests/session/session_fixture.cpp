/*
 * Test support for sessions: a motion engine that follows a script, a wrapper that records the
 * calls made to a real engine family, a renderer that paints flat crops, and the waits and frame
 * pulls that tests use. A script is set globally, copied by each engine when it is created, and
 * answered by a log that tests read through engineLog(). Engines and renderers may run on session
 * threads, so scripts, logs, gates and the clock are each guarded by a mutex. The waits share one
 * rule: once a long wait has run out in a test, that test's later waits get no time, so a broken
 * session fails quickly.
 */
#include "session/session_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/call_bound.h"

namespace zo::test {
namespace {

// 640 samples are 40 ms at the 16000 samples a second that speech() assumes.
constexpr int32_t kSamplesPerFrame = 640;

// Guards g_script and the g_log pointer. What a log holds is guarded by the log's own mutex.
std::mutex g_scriptMu;
EngineScript g_script;
std::shared_ptr<EngineLog> g_log = std::make_shared<EngineLog>();

// Kept per thread, so a text must be read on the thread whose engine call left it. The next avail
// or pull on that thread clears it.
std::string& lastEngineError() {
  thread_local std::string text;
  return text;
}

struct ScriptedEngine {
  // A copy taken at creation: a later setEngineScript() does not change a running engine.
  EngineScript script;
  std::shared_ptr<EngineLog> log;
  int64_t samples = 0;
  bool finished = false;
  int32_t pulled = 0;
  int32_t start = 0;
  // Not cleared by a reset, and neither are the two call counters below. A scripted avail or pull
  // failure therefore happens once per engine, and calls are counted across utterances.
  bool failed = false;  // its scripted failure happened
  int32_t avails = 0;
  int32_t pulls = 0;

  // Frames the pushed samples give so far. Before the finish only whole frames count, less the
  // held back ones: 1920 samples with holdBack 1 give 3 - 1 = 2. After it the remainder is rounded
  // up and nothing is held back: 1000 samples give 2.
  int32_t made() const {
    if (finished) return static_cast<int32_t>((samples + kSamplesPerFrame - 1) / kSamplesPerFrame);
    return std::max<int32_t>(0, static_cast<int32_t>(samples / kSamplesPerFrame) - script.holdBack);
  }
};

ScriptedEngine& eng(void* h) { return *static_cast<ScriptedEngine*>(h); }

// The entries are matched to the call table by position, so their order must stay. The lambdas
// capture nothing; state comes in through the handle or the globals above.
const MotionSourceOps kScriptedOps = {
    "scripted",
    [](const char*, int32_t threads, const char* ep) -> void* {
      EngineScript script;
      {
        std::lock_guard<std::mutex> lk(g_scriptMu);
        script = g_script;
      }
      // Runs after the script was copied and with the lock released, so the hook may block or set
      // another script without deadlock; a script it sets only reaches later engines.
      if (script.onCreate) script.onCreate();
      if (script.failCreate) {
        lastEngineError() = script.createError;
        return nullptr;
      }
      // Each engine gets a fresh log, and g_log moves on to it. A failed creation returns earlier
      // and leaves the previous log in place.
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
      // The log sums samples over all utterances, whereas the engine's own count starts again at
      // each reset.
      e.log->samples += n;
      return 1;
    },
    [](void* h) {
      // From here on total() answers with a count instead of -1, and made() includes the held back
      // frames and the partial last one.
      eng(h).finished = true;
      std::lock_guard<std::mutex> lk(eng(h).log->mu);
      ++eng(h).log->finishes;
    },
    [](void* h) -> int32_t {
      ScriptedEngine& e = eng(h);
      // Called before the log is locked, so a hook that blocks here does not stop a test from
      // reading the log.
      if (e.script.onAvail) e.script.onAvail();
      {
        std::lock_guard<std::mutex> lk(e.log->mu);
        ++e.log->avails;
      }
      lastEngineError().clear();
      // Calls are counted from 1, so a throwAtAvail of 0 never throws.
      if (++e.avails == e.script.throwAtAvail) throw std::runtime_error(e.script.failText);
      // Offers only the frames before the failing one, with the error text set. With failAvailAt
      // 5, 8 frames made and 3 pulled, it returns 2; the next call sees `failed` and returns the
      // full 5.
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
      // From this pull on nothing is given and no error text is left, although avail may still
      // promise frames.
      if (e.script.emptyPullsFrom > 0 && e.pulls >= e.script.emptyPullsFrom) return 0;
      int32_t k = std::min(max, e.made() - e.pulled);
      // Cuts the pull short at the failing frame. With failPullAt 5, 3 frames pulled and 4 to
      // give, 3 + 4 passes 5, so k becomes 2 and the error text is set. The flag is shared with
      // avail, so only one of the two failures can happen.
      const bool failing = !e.failed && e.script.failPullAt >= 0 && e.pulled + k > e.script.failPullAt;
      if (failing) {
        e.failed = true;
        lastEngineError() = e.script.failText;
        k = std::max(0, e.script.failPullAt - e.pulled);
      }
      for (int32_t j = 0; j < k; ++j) {
        const int32_t frame = e.pulled + j;
        // Driver frames wrap round the loop: start 8 and frame 3 with 10 frames give 1.
        const int32_t d = (e.start + frame) % e.script.frames;
        idx[j] = d;
        for (int i = 0; i < 63; ++i) {
          const float source = e.script.target.empty() ? 0.0f : e.script.target[static_cast<size_t>(d) * 63 + i];
          xs[63 * j + i] = source;
          // The offset follows the frame's place in the utterance, not the driver frame, so it
          // keeps growing when the driver wraps: frame 3 is moved by 0.04.
          xd[63 * j + i] = source + scriptedDelta(frame);
        }
      }
      // k is negative if the caller passes a negative max; the position must not move back then.
      e.pulled += std::max(k, 0);
      return std::max(k, 0);
    },
    [](void* h) -> int32_t { return eng(h).finished ? eng(h).made() : -1; },
    [] { return lastEngineError().c_str(); },
    [](void* h) {
      {
        // The lock has to end before the delete: the engine may hold the last reference to its
        // log, and the mutex would go with it.
        std::lock_guard<std::mutex> lk(eng(h).log->mu);
        ++eng(h).log->destroys;
      }
      delete static_cast<ScriptedEngine*>(h);
    },
};

const utt::EngineFamily kScripted = {&kScriptedOps, [](void* h) { return eng(h).script.frames; }};

// The recording: the family it forwards to, and what it saw.
struct Recording {
  std::mutex mu;
  const utt::EngineFamily* inner = nullptr;
  EngineCalls calls;
};
Recording& recording() {
  static Recording r;
  return r;
}
// Reads the family without the lock, so recordedFamily() must have set it before an engine is
// created and must not be called again while one is in use.
const MotionSourceOps& recordedInner() { return *recording().inner->ops; }
template <typename F>
void record(F&& f) {
  // Callers forward to the inner engine first and record afterwards, so a slow engine call never
  // holds this lock.
  const std::lock_guard<std::mutex> lk(recording().mu);
  f(recording().calls);
}

const MotionSourceOps kRecordedOps = {
    "recorded",
    [](const char* dir, int32_t threads, const char* ep) { return recordedInner().create(dir, threads, ep); },
    [](void* h, int32_t v) { recordedInner().setEager(h, v); },
    [](void* h, int32_t start, int32_t dir, int32_t mode) {
      recordedInner().reset(h, start, dir, mode);
      // Each reset opens a new utterance, and later pushes add to the last one. A push before the
      // first reset counts only in the overall sum.
      record([](EngineCalls& c) { c.utterances.push_back(0); });
    },
    [](void* h, const float* samples, int32_t n) {
      const int32_t r = recordedInner().push(h, samples, n);
      record([n](EngineCalls& c) {
        c.pushed += n;
        if (!c.utterances.empty()) c.utterances.back() += n;
      });
      return r;
    },
    [](void* h) { recordedInner().finish(h); },
    [](void* h) { return recordedInner().avail(h); },
    [](void* h, int32_t* idx, float* xs, float* xd, int32_t max) {
      const int32_t n = recordedInner().pull(h, idx, xs, xd, max);
      record([n](EngineCalls& c) { c.given += std::max(n, 0); });
      return n;
    },
    [](void* h) {
      const int32_t t = recordedInner().total(h);
      // Notes how many samples had been pushed when the engine last answered a total.
      record([](EngineCalls& c) { c.answered = c.pushed; });
      return t;
    },
    [] { return recordedInner().lastError(); },
    [](void* h) { recordedInner().destroy(h); },
};

const utt::EngineFamily kRecorded = {&kRecordedOps, [](void* h) { return recording().inner->frames(h); }};

class FakeRenderer final : public utt::CropRenderer {
 public:
  FakeRenderer(int crop, int batch, std::shared_ptr<RenderLog> log, std::string ep)
      : crop_(crop), batch_(batch), log_(std::move(log)), ep_(std::move(ep)),
        out_(static_cast<size_t>(batch) * 3 * static_cast<size_t>(crop) * static_cast<size_t>(crop)) {}

  // The returned pointer is to the renderer's own buffer, which the next call overwrites.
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
    // Asked before the log is locked, so the hook may block or read the log. A call that is about
    // to fail is still logged.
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
      // Fills the whole crop with one value taken from the first driving coordinate: 0.04 gives
      // 0.25 + 0.01 = 0.26. Values beyond 0 to 1 are clamped.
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

// Starts a new recording and drops the last one. Only the address of `inner` is kept, so it must
// outlive the engines made through it.
const utt::EngineFamily& recordedFamily(const utt::EngineFamily& inner) {
  const std::lock_guard<std::mutex> lk(recording().mu);
  recording().inner = &inner;
  recording().calls = EngineCalls{};
  return kRecorded;
}

EngineCalls engineCalls() {
  const std::lock_guard<std::mutex> lk(recording().mu);
  return recording().calls;
}

void setEngineScript(const EngineScript& script) {
  std::lock_guard<std::mutex> lk(g_scriptMu);
  g_script = script;
}

// The log of the engine created last, so fetch it once the session is ready; before that it may be
// an earlier engine's.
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

// `p` has been moved from by the time the body runs, so the bundle is written from `plan`.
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

// Written once, on first use, and shared by the tests of the process. Its 8 frames are what the
// sentence tests wrap driver frames by.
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

std::string failingA2xDir(const TempDir& into, int k) {
  BundlePlan p = keypointsOnlyPlan(engineBundle().plan.nt);
  p.motionA2x.write = true;
  p.motionA2x.failAtStep = k;
  writeBundle(p, into.path());
  return into.file(p.motionA2x.dir);
}

// A failure is recorded but does not end the test, so callers have to check for an empty context.
Ctx openContext(const std::string& dir, const char* modelKey) {
  Ctx ctx(zo_create(dir.c_str(), modelKey, 1, nullptr), zo_destroy);
  EXPECT_TRUE(ctx) << zo_last_error();
  return ctx;
}

// Returns an empty session, with the failure recorded, if creation throws. The factories hold
// their logs by shared pointer, so a test can still read them after the session is gone.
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
    return Utt(utt::create(ctx, opts, seams), destroySession);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "session refused: " << e.what();
  }
  return Utt(nullptr, destroySession);
}

void ScriptedSession::SetUp() {
  script.frames = kNt;
  // Lays the keypoints out flat, 63 floats a frame, as the scripted pull indexes them.
  for (int i = 0; i < kNt; ++i) {
    const Keypoints t = bundle.target(i);
    script.target.insert(script.target.end(), t.begin(), t.end());
  }
  ctx = openContext(bundle.dir());
}

// The script is global, so without this the next test's engines would inherit it.
void ScriptedSession::TearDown() { setEngineScript(EngineScript{}); }

Utt ScriptedSession::open(zo_utt_opts opts) {
  // Must come before the open, because the engine copies the script when it is created. The
  // environment setting below stays in force until the session is ready.
  setEngineScript(script);
  ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", GetParam() ? "1" : "0");
  Utt u = fake.open(*ctx, opts);
  EXPECT_EQ(waitReady(u.get()), 1);
  return u;
}

size_t ScriptedSession::bytes() const {
  return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3);
}

// Reports the arrival, then blocks until open(). A gate stays open, so later callers pass straight
// through.
void Gate::hold() {
  std::unique_lock<std::mutex> lk(mu_);
  arrived_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return open_; });
}

bool Gate::arrived(double seconds) {
  std::unique_lock<std::mutex> lk(mu_);
  if (cv_.wait_for(lk, std::chrono::duration<double>(waitBound(seconds)), [&] { return arrived_; })) return true;
  noteRanOut(seconds);
  return false;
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

// Counts only reads from threads other than the owner, so a test's own reads do not look like
// session activity.
double FakeClock::now() {
  std::lock_guard<std::mutex> lk(mu_);
  if (std::this_thread::get_id() != owner_) ++reads_;
  return ms_;
}

// Returns the read count at the moment of the change: any read counted beyond it saw the new time.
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

// Waits for two further reads, from 7 to 9 for example. If one thread does the reading, the second
// read shows that it has moved on from the first.
bool FakeClock::seenTwice(double seconds) {
  const int64_t from = readsElsewhere();
  return waitFor([&] { return readsElsewhere() >= from + 2; }, seconds);
}

// The options keep a pointer into `motionDir`, so the string must outlive them; do not pass a
// temporary.
zo_utt_opts quietOpts(const std::string& motionDir) {
  zo_utt_opts o{};
  o.motion_dir = motionDir.c_str();
  o.silence_s = -1;
  return o;
}

namespace {

// The test one of whose waits ran out.
std::atomic<const ::testing::TestInfo*> g_ranOutIn{nullptr};

}  // namespace

// Gives 0 once a long wait has run out in the running test. The next test has another TestInfo and
// gets its full time again.
double waitBound(double seconds) {
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  return running != nullptr && g_ranOutIn.load() == running ? 0 : seconds;
}

void noteRanOut(double seconds) {
  // Shorter waits may run out as part of a test, so they do not mark it.
  if (seconds >= kStallSeconds) g_ranOutIn = ::testing::UnitTest::GetInstance()->current_test_info();
}

void destroySession(zo_utt* u) {
  if (u == nullptr) return;
  // After an earlier wait ran out the bound is shortened to kStallSeconds rather than 0, since
  // ending the session still takes some time.
  const CallBound bound("zo_utt_destroy (a session thread never ends)",
                        waitBound(kHangGuardSeconds) > 0 ? kHangGuardSeconds : kStallSeconds);
  zo_utt_destroy(u);
}

bool waitFor(const std::function<bool()>& pred, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitBound(seconds));
  // The condition is tried before the deadline, so one that already holds succeeds even with a
  // bound of 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      noteRanOut(seconds);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Any nonzero state ends the wait, so callers compare the result with 1; 0 means the time ran out.
int waitReady(zo_utt* u) {
  int r = 0;
  EXPECT_TRUE(waitFor([&] { return (r = zo_utt_ready(u)) != 0; })) << "the engine never loaded";
  return r;
}

// Pulls until `stop` accepts the frames so far, and returns what came even when it gives up, with
// a failure recorded. The deadline and the stall are checked only when no frame was pulled.
std::vector<Frame> pullUntil(zo_utt* u, size_t frameBytes, const std::function<bool(const std::vector<Frame>&)>& stop,
                             double seconds) {
  std::vector<Frame> got;
  using Clock = std::chrono::steady_clock;
  const double bound = waitBound(seconds);
  const auto deadline = Clock::now() + std::chrono::duration<double>(bound);
  auto lastFrame = Clock::now();
  size_t idleRun = 0;
  Frame f;
  f.rgb.resize(frameBytes);
  while (!stop(got)) {
    // An idle session can supply frames without end and so never reach the deadline check; the cap
    // on idle frames in a row stops that.
    const bool pulled = idleRun < kIdleRunOn && zo_utt_pull_frame(u, f.rgb.data(), f.rgb.size(), &f.info) == 1;
    if (pulled) {
      got.push_back(f);
      lastFrame = Clock::now();
      idleRun = f.info.kind == utt::kIdle ? idleRun + 1 : 0;
      continue;
    }
    const auto now = Clock::now();
    const bool stalled = now - lastFrame > std::chrono::duration<double>(kStallSeconds);
    if (now > deadline || stalled || idleRun >= kIdleRunOn) {
      // The last frames say where it stopped (an idle loop that ran on is long).
      constexpr size_t kShown = 40;
      const std::vector<Frame> tail(got.end() - static_cast<std::ptrdiff_t>(std::min(got.size(), kShown)), got.end());
      zo_utt_stats st{};
      zo_utt_get_stats(u, &st);
      if (bound == 0) {
        ADD_FAILURE() << "the frames were not waited for: an earlier wait of this test ran out";
      } else if (idleRun >= kIdleRunOn) {
        ADD_FAILURE() << "the idle loop ran on for " << kIdleRunOn << " frames and the frames waited for did not come: "
                      << got.size() << " frames, ending " << show(rows(tail));
      } else if (stalled && now <= deadline) {
        ADD_FAILURE() << "the session stalled: no frame came for " << kStallSeconds << " s (scheduler state "
                      << st.state << ") after " << got.size() << " frames, ending " << show(rows(tail));
      } else {
        ADD_FAILURE() << "the frames waited for did not come within " << seconds << " s: " << got.size()
                      << " frames, ending " << show(rows(tail));
      }
      // Passes the long guard time instead of `seconds`, so that marking the test does not depend
      // on how short a limit the caller chose.
      noteRanOut(kHangGuardSeconds);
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

// Returns the time really slept, which can be longer than asked.
double sleepMs(int ms) {
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The count is checked before each single pull, so success gives exactly n frames, or none if n is
// 0.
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

// A 220 Hz tone that starts at phase zero on each call, so equal counts give equal samples. Three
// frames are 1920 samples.
std::vector<int16_t> speech(int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * kSamplesPerFrame);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(3000.0 * std::sin(6.2831853 * 220.0 * static_cast<double>(i) / 16000.0));
  }
  return pcm;
}

}  // namespace zo::test
