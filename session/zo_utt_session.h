// The utterance session object behind zo/zo_utt.h.
//
// Threads: the scheduler (run: decides every frame), the loader (warm: builds the
// engine and the steady chunk renderer, warms both directors, then ends), the
// motion worker (dispatchLoop: the engine's calls, one request at a time) and, in
// pipeline mode, the paste thread (pasteLoop). A teeth borrow attached later joins
// between rendering and paste through enqueue and handIdle (session/zo_utt_teeth_*),
// inline or, in pipeline mode, on the teeth-stage thread (tessLoop).
//
// Locks: the session mutex guards everything under "shared" below; its three
// conditions are work (the scheduler, and producers waiting for ring or queue
// room), pasteWork (the paste thread) and stage (the teeth stage, and producers
// waiting for paste-queue room on its behalf). The motion worker has its own mutex
// and condition; the two mutexes are never held together, and neither is held
// while rendering, pasting or calling the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zo_capi.h"
#include "frame/zo_capi_ctx.h"
#include "session/zo_utt_settings.h"
#include "session/zo_utt_teeth.h"

namespace zo::utt {

// The family's last-error text (zo_utt_last_error).
capi::ErrorText& g_err();

// Creates a session: the options read, then the context taken once no frame call
// runs on it (one session per context: a second is refused), then the context's
// director built when missing. Throws std::runtime_error.
zo_utt* create(zo_ctx& ctx, const zo_utt_opts& opts, const Seams& seams = {});

// What one step of the scheduler did, for its decision to wait.
enum class Outcome { nothing, done, failed, abandoned };

}  // namespace zo::utt

struct zo_utt {
  using Lock = std::unique_lock<std::mutex>;

  zo_utt(zo_ctx& ctx, zo::utt::Settings settings, const zo::utt::Seams& seams,
         std::unique_ptr<zo::capi::SessionMark> mark);
  ~zo_utt();  // stops and joins the threads in their fixed order
  zo_utt(const zo_utt&) = delete;
  zo_utt& operator=(const zo_utt&) = delete;

  // Bodies of the exported functions (zo_utt_api.cpp).
  int ready(zo::capi::ErrorText& err);
  void pushAudio(const int16_t* samples, int n);
  void endUtterance();
  void interrupt();
  int framesAvailable();
  int pullFrame(uint8_t* buf, uint64_t cap, zo_utt_frame_info* info, zo::capi::ErrorText& err);
  void getStats(zo_utt_stats* out);
  int renderStatus(char* text, int cap, int64_t* count, zo::capi::ErrorText& err);

  // Loader and render status (zo_utt_loader.cpp).
  void warm();
  void noteRenderFail(const char* stage, const char* what, bool fatal) noexcept;

  // Scheduler (zo_utt_scheduler.cpp).
  // What one pass reads of the shared state, in one look under the mutex.
  struct PassView {
    // The front segment of the pushed audio, when the pass takes it.
    bool taken = false;
    std::vector<float> audio;
    bool end = false;           // the host's end call follows the audio
    bool silenceBefore = false;  // the host was silent a time-out long before the audio
    uint64_t fill = 0;
    uint64_t pendingJobs = 0;  // queued or being pasted
    uint64_t generation = 0;
    double latestPush = 0;
    double firstPush = 0;
    void* engine = nullptr;
    bool teethTripped = false;  // a tripped teeth stage takes no frame
  };
  void run();
  bool pass();  // false once the session stops
  bool look(PassView& view);
  void takeAudio(PassView& view);
  zo::utt::Outcome frameWork(const PassView& view, int32_t capacity);
  void waitForWork();
  int32_t buffered() const;
  bool drained() const;
  bool leavesAudio() const;  // the pass leaves the host's audio and end in the session
  void endByHost(bool endCall);  // the host's end of its utterance: its end call or a silence
  void giveBackLateAudio();      // a failed utterance's late audio goes to the next one
  void handleInterruption();
  void openUtterance(double firstPushMs);
  void closeUtterance();
  void startRamp(int32_t from, const zo::utt::Keypoints& kp, int32_t steps);
  bool needRequest(bool batchWish) const;
  void sendRequest(int32_t eagerValue);
  zo::utt::Outcome endOfUtterance();
  zo::utt::Outcome renderSpeech(int n);
  zo::utt::Outcome handSpeech(const float* crop, double renderMs);
  zo::utt::Outcome produceRamp();
  zo::utt::Outcome produceIdle();
  void pause();

  // Motion worker (zo_utt_motion.cpp).
  void dispatchLoop();
  bool collectJob();
  void awaitReply();

  // Teeth stage (zo_utt_teeth_stage.cpp, zo_utt_teeth_thread.cpp): every
  // rendered crop, every idle frame, and the scheduler's interruption handling.
  enum class TeethRoute { none, interrupted, tripped, staged, inlined };
  TeethRoute teethRoute(zo::utt::TeethCall* call);
  bool enqueue(const float* crop, const zo::utt::FrameTag& tag, zo::utt::FrameClock* clock);
  bool handIdle(const zo::utt::FrameTag& tag);
  void teethInterrupted();
  zo::utt::TeethCall teethCall(Lock& lk);  // what a stage call works with, under mu
  bool tessDrain(const zo::utt::TeethCall& call, zo::utt::FrameClock* clock);
  // Runs a step of the pass; a throw trips the stage with its text (false).
  bool tessGuard(const zo::utt::TeethCall& call, const std::function<void()>& step);
  bool tessPush(const zo::utt::TeethCall& call, const float* crop, const zo::utt::FrameTag& tag,
                zo::tessera::FrameResult* r, bool* emitted);
  bool tessFlush(const zo::utt::TeethCall& call, zo::tessera::FrameResult* r, bool* emitted);
  void tessDiscard(const zo::utt::TeethCall& call);
  bool tessCompose(const zo::utt::TeethCall& call, const zo::tessera::FrameResult& r, double* ms);
  bool tessFinishReplaced(const zo::utt::TeethCall& call, zo::utt::FrameClock* clock);
  bool tessHandHeld(const zo::utt::TeethCall& call, zo::utt::FrameClock* clock);
  void tessHold(const zo::utt::TeethCall& call, const zo::utt::FrameTag& tag, uint64_t gen, double enqueuedMs);
  void tessRelease();
  void tessTrip(const zo::utt::TeethCall& call, const std::string& reason, bool skippedFrame);
  void copySynth(const zo::utt::TeethCall& call);  // under mu
  bool enqueueTess(const float* crop, const zo::utt::FrameTag& tag, zo::utt::FrameClock* clock);
  void tessLoop();
  // false: the stage tripped before it was done with the job, which waits for the next attach.
  bool tessStage(zo::utt::PasteJob& job, const zo::utt::TeethCall& call);
  bool tessEmitHeldP(const zo::tessera::FrameResult& r, const zo::utt::TeethCall& call);
  bool tessDrainP(const zo::utt::TeethCall& call);

  // Output ring and paste (zo_utt_ring.cpp).
  bool enqueueRaw(const float* crop, const zo::utt::FrameTag& tag, zo::utt::FrameClock* clock);
  bool enqueuePipe(const float* crop, const zo::utt::FrameTag& tag, zo::utt::FrameClock* clock);
  // Queues the scheduler's job on `queue` once it holds fewer than `bound`, waking `wake`.
  bool handOff(std::deque<zo::utt::PasteJob>& queue, size_t bound, std::condition_variable& wake, const float* crop,
               const zo::utt::FrameTag& tag, zo::utt::FrameClock* clock);
  void pushPaste(const float* crop, const zo::utt::FrameTag& tag, uint64_t generation, double enqueuedMs);
  // As pushPaste, with the job (and its crop buffer) handed over whole.
  void pushPasteJob(zo::utt::PasteJob job);
  void pasteLoop();
  void pasteInto(const zo::utt::PasteJob& job);
  bool waitForSlot(Lock& lk, uint64_t generation);
  bool makeFrame(zo::utt::OutputSlot& slot, const float* crop, int32_t driverFrame);
  void publish(zo::utt::OutputSlot& slot, const zo::utt::FrameTag& tag);
  void pauseAfterFailure(Lock& lk);

  void shutdown();
  void startThreads();
  double now() const { return msClock(); }
  size_t cropFloats() const { return static_cast<size_t>(ctx.manifest.crop) * static_cast<size_t>(ctx.manifest.crop) * 3; }

  // --- Fixed at creation.
  // First, so destroyed last: when the host has released the context, the mark
  // deletes it, after everything else of the session is gone.
  std::unique_ptr<zo::capi::SessionMark> mark;
  zo_ctx& ctx;
  const zo::utt::Settings settings;
  const int32_t nt;  // the bundle's frame count
  const size_t frameBytes;  // W x H x 3
  std::unique_ptr<zo::utt::CropRenderer> director;  // the context's
  std::function<std::unique_ptr<zo::utt::CropRenderer>(zo_ctx&, const std::string&)> makeSteady;
  const std::function<double()> msClock;  // every time the session keeps, in milliseconds

  // --- Shared, under mu.
  std::mutex mu;
  std::condition_variable work, pasteWork, stage;
  std::deque<zo::utt::PushedSegment> pushed;  // not yet taken by the scheduler, oldest first
  uint64_t generation = 0;
  bool stop = false;
  bool pasteStop = false;
  bool teethStop = false;
  double latestPushMs = 0;
  void* engine = nullptr;
  bool failed = false;
  std::string failure;
  zo::utt::OutputRing ring;
  struct LastPulled {
    bool any = false;
    int32_t kind = zo::utt::kIdle;
    int32_t driverFrame = 0;
    zo::utt::Keypoints kp{};
  } lastPulled;
  zo_utt_stats counters{};  // all but state
  std::deque<zo::utt::PasteJob> pasteQueue;
  zo::utt::CropPool crops;  // buffers of pasted jobs, for the next hand-offs
  int32_t pasting = 0;  // jobs the paste thread took and has not finished
  bool teethStaged = false;  // the teeth stage runs on teethThread (fixed by the first attach)
  zo::utt::TeethShared teeth;
  struct RenderStatus {
    int64_t count = 0;
    std::string text;
    bool fatal = false;
  } status;
  std::unique_ptr<zo::utt::CropRenderer> steady;  // installed once by the loader
  // Updated by each stage's own thread (stage A under mu), read by the report after
  // every thread is joined.
  zo::utt::StageCounters stages;

  // Read by zo_utt_get_stats on the host's thread, written by the scheduler.
  std::atomic<int32_t> state{static_cast<int32_t>(zo::utt::State::idle)};

  // --- Motion worker: its own mutex.
  std::mutex workerMu;
  std::condition_variable workerCv;
  zo::utt::MotionRequest request;
  zo::utt::MotionReply reply;
  bool workerStop = false;

  // --- The teeth stage's own: its thread's alone (the scheduler inline, teethThread staged).
  zo::utt::TeethOwn teethOwn;

  // --- The scheduler's own.
  struct Scheduler {
    uint64_t generationSeen = 0;
    int32_t current = 0;    // next idle or ramp frame; during speech the last speech frame
    int32_t direction = 1;  // of every engine reset
    bool inUtterance = false;
    bool ended = false;
    // Ended by the host's end call: what the host pushed after it waits for the next
    // utterance, where after a silence-decided end it joins this one.
    bool endCalled = false;
    bool spoke = false;
    int32_t speechCount = 0;
    double onsetPushMs = 0;
    int32_t rampLeft = 0;
    int32_t rampTotal = 0;
    zo::utt::Keypoints rampDelta{};
    zo::utt::Keypoints lastKp{};
    int32_t lastFrame = 0;
    bool inFlight = false;
    bool resetPending = false;
    bool finishSent = false;
    bool motionFailed = false;  // the engine failed a call of this utterance: it owes the backlog alone
    // An utterance whose engine failed before the host ended it: the audio the host
    // pushed before its end call, the silence time-out or an interruption is dropped,
    // also once the utterance has handed out its frames and closed.
    bool droppingAudio = false;
    uint64_t requestGeneration = 0;
    int32_t pulled = 0;
    int32_t backlog = 0;
    int32_t total = -1;
    int32_t hybridHigh = 0;
    int32_t lastEagerSent = 0;
    double nextPollMs = 0;  // an engine that answered with nothing is asked again from here
    zo::utt::CropRenderer* chunk = nullptr;  // the steady chunk renderer, once installed
    std::vector<float> pendingAudio;
    // Audio taken after a silence ended the utterance and not yet handed to the
    // engine: pendingAudio from lateFrom on (none at kNoLate), with its first push and
    // whether the host's end call followed it. It joins a working utterance; when the
    // engine fails before it is handed over, it opens the next utterance instead.
    static constexpr size_t kNoLate = static_cast<size_t>(-1);
    size_t lateFrom = kNoLate;
    double lateFirstPushMs = 0;
    bool lateEnded = false;
    zo::utt::FrameBuffer frames;
    std::vector<float> handOffCrop;  // the buffer the next hand-off copies its crop into
  } sched;

  // --- Threads, joined by shutdown in the order teeth stage, paste, scheduler,
  // loader, motion worker.
  std::thread teethThread, pasteThread, schedulerThread, loaderThread, workerThread;
};
