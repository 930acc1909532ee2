// Session tests: a scripted motion engine and a recording renderer behind the
// session's seams, a small synthetic bundle whose directory doubles as the motion
// directory (it holds xs_target.bin), and helpers that pull frames with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "session/zo_utt_session.h"
#include "support/bundle_builder.h"
#include "support/fixture.h"
#include "zo/zo.h"
#include "zo/zo_utt.h"

namespace zo::test {

using utt::Keypoints;

// ---- The scripted engine: one frame per 640 samples, the driver walk going round
// from the reset's start; frame k of an utterance drives target + delta(k).
struct EngineScript {
  int32_t frames = 10;     // driver frames it walks (must match the bundle's NT)
  int32_t holdBack = 0;    // frames kept back until finish (a look-ahead)
  bool failCreate = false;
  // Called by create before it answers (a test may hold the loader there), and by
  // each avail before it counts (a test may hold a request in flight there).
  std::function<void()> onCreate;
  std::function<void()> onAvail;
  std::string createError = "scripted engine refused";
  std::vector<float> target;  // frames x 63 source keypoints; zeros when empty
  // Failures, each leaving failText and each once per engine: the engine works again
  // afterwards, so a session that asked on would get more frames. The first avail
  // while frames past failAvailAt are made answers the frames before it and fails;
  // the first pull that would hand out frame failPullAt writes the frames before it
  // and fails; avail call number throwAtAvail (from 1) throws, and so does pull call
  // number throwAtPull.
  int32_t failAvailAt = -1;
  int32_t failPullAt = -1;
  int32_t throwAtAvail = 0;
  int32_t throwAtPull = 0;
  std::string failText = "scripted engine failed";
  // Pull calls from this number on (from 1) hand out nothing and leave no text.
  int32_t emptyPullsFrom = 0;
};

// What the session asked of the engine, recorded by the engine's calls.
struct EngineLog {
  std::mutex mu;
  std::vector<int32_t> resets;  // start of each reset
  std::vector<int32_t> eagers;  // every set_eager value, the loader's first
  int64_t samples = 0;          // pushed in all
  int32_t finishes = 0;
  int32_t avails = 0;
  int32_t pulls = 0;
  int32_t creates = 0;
  int32_t destroys = 0;
  int32_t threads = 0;  // of the create call
  std::string ep;
  std::vector<int32_t> copyResets() {
    std::lock_guard<std::mutex> lk(mu);
    return resets;
  }
  std::vector<int32_t> copyEagers() {
    std::lock_guard<std::mutex> lk(mu);
    return eagers;
  }
};

// The engine family over the script; every engine it creates logs into log().
const utt::EngineFamily& scriptedFamily();
void setEngineScript(const EngineScript& script);
std::shared_ptr<EngineLog> engineLog();  // of the latest engine created
// The scripted delta of frame k of an utterance (every value the same).
float scriptedDelta(int32_t k);

// ---- A real engine family with its calls recorded on the way through. One recording
// at a time: asking for a family starts a new one.
struct EngineCalls {
  int64_t pushed = 0;    // samples pushed in all
  int64_t answered = 0;  // of those, pushed before the latest total call (a request's end)
  int32_t given = 0;     // frames the pulls handed out
  std::vector<int64_t> utterances;  // samples pushed after each reset
};
const utt::EngineFamily& recordedFamily(const utt::EngineFamily& inner);
EngineCalls engineCalls();  // what the current recording holds now

// ---- The recording renderer.
struct RenderCall {
  std::vector<int> si;
  std::vector<Keypoints> xs, xd;
  int n() const { return static_cast<int>(si.size()); }
};

struct RenderLog {
  std::mutex mu;
  std::vector<RenderCall> calls;
  std::atomic<int64_t> failures{0};
  // Calls for which this returns a text throw std::runtime_error with it.
  std::function<std::string(const RenderCall&)> failWhen;
  std::vector<RenderCall> copy() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return calls.size();
  }
};

// A renderer of `batch` crops per call: crop value = 0.25 + driven keypoint 0 / 4,
// clamped to [0, 1], so pasted frames show what was rendered.
std::unique_ptr<utt::CropRenderer> fakeRenderer(int crop, int batch, std::shared_ptr<RenderLog> log,
                                                std::string ep = "fake");

// ---- Threads and holds that a failing test never leaves behind.
// Runs f when the scope ends, also when a failed ASSERT returns early.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

// A test's own thread, joined when its scope ends: should the test leave before
// join() (a failed ASSERT), `release` first lets the thread out of what it may wait for.
class JoinedThread {
 public:
  JoinedThread(std::function<void()> body, std::function<void()> release)
      : release_(std::move(release)), thread_(std::move(body)) {}
  ~JoinedThread() {
    if (!thread_.joinable()) return;
    release_();
    thread_.join();
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  void join() { thread_.join(); }

 private:
  std::function<void()> release_;
  std::thread thread_;
};

// How long a wait of a test may take before it counts as a hang. Only a hang runs it
// out: under emulation on a machine loaded far beyond its cores one rendered frame can
// take seconds.
constexpr double kHangGuardSeconds = 180;
// How long a pull loop may go without a frame before the session counts as stalled: a
// passing run waits between two frames for one engine decode or one render at most,
// which takes seconds even there. A stall fails the wait with a message at once
// rather than when its whole bound has run out.
constexpr double kStallSeconds = 45;
// How many idle frames in a row a pull loop takes before the idle loop counts as
// running on for good: a passing run that waits for speech or a state meets at most a
// few of them (the idle loop plays between utterances at the pace the host pulls, and
// nothing a test waits for takes so many), and a loop that ran on does not take them
// all until its time runs out.
constexpr size_t kIdleRunOn = 5000;
// The bound a wait of the running test may take: `seconds`, or none once a wait of
// this test with a hang's bound (kStallSeconds or more) has run out, so that a test
// over many cases fails within one bound rather than one bound per wait. A shorter
// bound is a wait the test expects may run out.
double waitBound(double seconds);
void noteRanOut(double seconds);

// A point where a session thread (in a renderer's or an engine's hook) stops until the
// test opens it. The test opens it from an OnExit declared after the session, so that
// a failed ASSERT never leaves the session's destructor joining a thread held here.
class Gate {
 public:
  void hold();  // the session thread: arrives and waits until opened
  bool arrived(double seconds = kHangGuardSeconds);  // the test: waits for a thread to arrive
  void open();
  bool isOpen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

// A clock the test drives, for the session's times: they stand still unless the test
// (or a renderer hook on a session thread) moves them.
class FakeClock {
 public:
  explicit FakeClock(double startMs) : ms_(startMs), owner_(std::this_thread::get_id()) {}
  double now();
  // Returns the reads by other threads before the change.
  int64_t set(double ms);
  void advance(double ms);
  // Reads by threads other than the one that made the clock.
  int64_t readsElsewhere();
  // Waits until a session thread has read the clock twice since the call: the
  // scheduler, reading it once per pass while an utterance waits for audio, has then
  // begun a whole pass after the call.
  bool seenTwice(double seconds = kHangGuardSeconds);
  std::function<double()> fn() {
    return [this] { return now(); };
  }

 private:
  std::mutex mu_;
  double ms_;
  std::thread::id owner_;
  int64_t reads_ = 0;
};

// ---- The bundle.
// Ten source frames, five idle-loop frames, crop 32 on a 96 x 64 canvas, driver video.
BundlePlan sessionPlan();
struct SessionBundle {
  explicit SessionBundle(BundlePlan p = sessionPlan());
  TempDir tmp;
  BundlePlan plan;
  std::string dir() const { return tmp.path() + "/bundle"; }
  Keypoints target(int i) const;
};
const SessionBundle& sessionBundle();
// Eight source frames, the probe directors "probe" and "b24_fp32" (batch 24), an a2x
// motion directory with its shared encoder, and a motion-pipeline directory.
const SessionBundle& engineBundle();
// Writes below `into` an a2x motion directory for engineBundle()'s frames whose
// decoder fails at step k (the frames 0 .. k - 1 decode); returns its path.
std::string failingA2xDir(const TempDir& into, int k);

using Ctx = std::unique_ptr<zo_ctx, void (*)(zo_ctx*)>;
Ctx openContext(const std::string& dir, const char* modelKey = "probe");

using Utt = std::unique_ptr<zo_utt, void (*)(zo_utt*)>;
// zo_utt_destroy under a call bound: a session whose destruction does not return
// within kHangGuardSeconds (kStallSeconds once a wait of the test has run out) has a
// thread that never ends; the test says so and the process ends, which it could not
// otherwise do. Sessions made by the tests go with it.
void destroySession(zo_utt* u);

// A session over the scripted engine and recording renderers.
struct FakeSession {
  std::shared_ptr<RenderLog> director = std::make_shared<RenderLog>();
  std::shared_ptr<RenderLog> steady = std::make_shared<RenderLog>();
  int steadyBatch = 0;  // 0: none (the loader's factory fails)
  std::function<double()> clock;  // empty: the steady clock
  Utt open(zo_ctx& ctx, zo_utt_opts opts);
};

// A test of sessions over the scripted engine, which walks the session bundle's frames
// from its target keypoints, and the recording renderers; the paste inline or on its
// thread, as the parameter says.
class ScriptedSession : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kNt = 10;  // the session bundle's frames, which the script walks
  void SetUp() override;
  void TearDown() override;
  // A session on the script as it stands, its engine ready.
  Utt open(zo_utt_opts opts);
  size_t bytes() const;

  EngineScript script;
  const SessionBundle& bundle = sessionBundle();
  const std::string motionDir = bundle.dir();  // it holds xs_target.bin
  Ctx ctx{nullptr, zo_destroy};
  FakeSession fake;
};

// The options every test takes unless it is about them: motion_dir (kept by pointer:
// the text outlives the options), and the silence time-out out of the way, so that
// no wait of the test races it.
zo_utt_opts quietOpts(const std::string& motionDir);

// Waits up to `seconds` for pred; false on timeout.
bool waitFor(const std::function<bool()>& pred, double seconds = kHangGuardSeconds);
// Waits for zo_utt_ready to leave 0; returns its value.
int waitReady(zo_utt* u);

struct Frame {
  zo_utt_frame_info info{};
  std::vector<uint8_t> rgb;
};
// Sleeps about ms milliseconds and says how long it really slept (more on a loaded
// machine), so that a count per slice is bounded by the time that really passed.
double sleepMs(int ms);

// Pulls n frames (each waited for); fails the test on a timeout.
std::vector<Frame> pullFrames(zo_utt* u, size_t frameBytes, int n, double seconds = kHangGuardSeconds);
// Pulls the frames waiting now into `into`.
void pullAvailable(zo_utt* u, size_t frameBytes, std::vector<Frame>& into);
// Pulls until `stop` holds for the frames pulled so far; fails the test when that
// takes longer than `seconds`, when no frame comes for kStallSeconds, or when
// kIdleRunOn idle frames come in a row.
std::vector<Frame> pullUntil(zo_utt* u, size_t frameBytes, const std::function<bool(const std::vector<Frame>&)>& stop,
                             double seconds = kHangGuardSeconds);

// (kind, driver frame, onset) rows.
using Row = std::tuple<int, int, int>;
std::vector<Row> rows(const std::vector<Frame>& frames);
std::string show(const std::vector<Row>& rows);

// 640 samples of a quiet tone per frame.
std::vector<int16_t> speech(int frames);

}  // namespace zo::test
