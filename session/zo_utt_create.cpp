// Creating a session, starting its threads, and shutting it down in the fixed order
// with the optional stage report.
#include <cstdlib>
#include <stdexcept>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "session/zo_utt_session.h"
#include "zo/zo_renderer.hpp"

namespace zo::utt {
namespace {

std::unique_ptr<CropRenderer> contextDirector(zo_ctx& ctx) { return borrowedRenderer(capi::ensureDirector(ctx)); }

std::unique_ptr<CropRenderer> steadyRenderer(zo_ctx& ctx, const std::string& key) {
  return ownedRenderer(std::make_unique<Renderer>(ctx.manifest, ctx.identity, key, ctx.threads, ctx.ep));
}

// Zero for an empty count, since 0.0 / 0 would print as nan in the report.
double average(double total, int64_t count) { return count > 0 ? total / static_cast<double>(count) : 0.0; }

}  // namespace

capi::ErrorText& g_err() {
  // Each thread has its own text, so ready() and renderStatus() copy a session thread's failure
  // into the calling thread's.
  thread_local capi::ErrorText err;
  return err;
}

double nowMs() {
  // Steady, so a change of the wall time cannot distort the silence measured between two pushes.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e6;
}

zo_utt* create(zo_ctx& ctx, const zo_utt_opts& opts, const Seams& seams) {
  // The options first: a create they refuse neither marks the context (the host's
  // frame calls would refuse meanwhile) nor builds anything.
  Settings settings = readSettings(ctx, opts, seams.engine);
  // The context's director, paste and cursor each serve one caller at a time: a
  // second session would race the first over all three.
  // The mark waits for a frame call still running on the context.
  auto mark = std::make_unique<capi::SessionMark>(ctx);
  if (!mark->alone()) {
    throw std::runtime_error(
        "a session is already running on this context; its director, paste and driver cursor serve one session "
        "at a time");
  }
  std::unique_ptr<CropRenderer> director = seams.director ? seams.director(ctx) : contextDirector(ctx);
  Seams chosen = seams;
  if (!chosen.steady) chosen.steady = steadyRenderer;
  auto u = std::make_unique<zo_utt>(ctx, std::move(settings), chosen, std::move(mark));
  // Set before the threads start: warm() uses the director without a null check and without the
  // mutex.
  u->director = std::move(director);
  u->startThreads();
  const std::string note = u->director->note();
  // Not fatal: the note raises the count and sets the text, but by itself leaves renderStatus()
  // returning 0.
  if (!note.empty()) u->noteRenderFail("director load", note.c_str(), false);
  return u.release();
}

std::string stageReport(const StageCounters& c, bool pipe) {
  if (c.jobsC == 0) {
    return text::format(
        "[zo_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter never advanced "
        "(pipe=%d jobsB=%lld jobsC=0, %lld"
        " speech frames delivered). stageA/stageB/stageC and the deliver latency are NOT reported rather than reported as zero: on this path the paste does not run through the counted queue.",
        pipe ? 1 : 0, static_cast<long long>(c.jobsB), static_cast<long long>(c.delivered));
  }
  // Stage A's work is its total less its wait: aTotal 120, aWait 20 and aCount 10 print 12.000,
  // 10.000 and 2.000.
  return text::format(
      "[zo_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f stageA_wait_ms=%.3f "
      "stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech frames",
      pipe ? 1 : 0, static_cast<long long>(c.jobsB), static_cast<long long>(c.jobsC), average(c.aTotal, c.aCount),
      average(c.aTotal - c.aWait, c.aCount), average(c.aWait, c.aCount), average(c.bTotal, c.jobsB),
      average(c.cTotal, c.jobsC), average(c.deliverTotal, c.delivered), static_cast<long long>(c.delivered));
}

}  // namespace zo::utt

using zo::utt::Settings;

zo_utt::zo_utt(zo_ctx& context, Settings s, const zo::utt::Seams& seams, std::unique_ptr<zo::capi::SessionMark> m)
    : mark(std::move(m)),
      ctx(context),
      settings(std::move(s)),
      nt(context.manifest.NT),
      frameBytes(static_cast<size_t>(context.manifest.W) * static_cast<size_t>(context.manifest.H) * 3),
      makeSteady(seams.steady),
      msClock(seams.clock ? seams.clock : std::function<double()>(zo::utt::nowMs)) {
  // The same value warm() gives the new engine through setEager, so the record matches the engine
  // from the start.
  sched.lastEagerSent = settings.hybrid ? 3 : settings.eager;
}

void zo_utt::startThreads() {
  // Should a later thread fail to start, the earlier ones are already running, and destroying a
  // joinable std::thread ends the process; so they are joined before the rethrow.
  try {
    schedulerThread = std::thread([this] { run(); });
    loaderThread = std::thread([this] { warm(); });
    workerThread = std::thread([this] { dispatchLoop(); });
    if (settings.pipeline) pasteThread = std::thread([this] { pasteLoop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(workerMu);
      workerStop = true;  // the scheduler must not wait for a worker that may not run
    }
    workerCv.notify_all();
    shutdown();
    throw;
  }
}

zo_utt::~zo_utt() {
  shutdown();
  // Only after the threads are joined, as they may still use the engine; it stays null when warm()
  // failed, which destroys any handle itself.
  if (engine != nullptr) settings.family->ops->destroy(engine);
  engine = nullptr;
  if (std::getenv("ZO_UTT_STAGE_REPORT") != nullptr) {
    zo::log::line(zo::utt::stageReport(stages, teethStaged));
  }
}

// Runs twice when startThreads() fails, from its handler and again from the destructor; the
// joinable() checks skip the joins already done.
void zo_utt::shutdown() {
  {
    // The flag changes under the mutex so that a thread between testing its condition and going to
    // sleep cannot miss the wake-up.
    Lock lk(mu);
    stop = true;
  }
  work.notify_all();
  {
    Lock lk(mu);
    pasteStop = true;
    teethStop = true;
  }
  stage.notify_all();
  pasteWork.notify_all();
  // The worker is left running until the scheduler is joined, since the scheduler may be waiting
  // for it. warm() does not look at stop, so joining the loader waits for its loading and warm-up
  // to finish.
  for (std::thread* t : {&teethThread, &pasteThread, &schedulerThread, &loaderThread}) {
    if (t->joinable()) t->join();
  }
  {
    std::lock_guard<std::mutex> lk(workerMu);
    workerStop = true;
  }
  workerCv.notify_all();
  if (workerThread.joinable()) workerThread.join();
}
