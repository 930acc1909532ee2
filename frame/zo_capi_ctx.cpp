// Creating and releasing a context, its sizes, its director on first need, who
// uses it, and the family's last-error text.
#include <algorithm>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "frame/zo_capi_ctx.h"
#include "frame/zo_capi_events.h"
#include "frame/zo_paste_mask.h"
#include "zo/zo_pool.hpp"

namespace {

// The driver cursor of a context: two frames decoded ahead for the next paste, and
// the last eleven kept so that re-reading a recent frame costs no decode.
constexpr int kDriverLookAhead = 2;
constexpr int kDriverHistory = 11;

// A director whose caller chose no threads shares the pool with a session's paste
// and teeth threads: two intra-op threads leave them room.
constexpr int32_t kUnchosenIntraOp = 2;

zo::Unsharp unsharpOf(const zo::Manifest& man) { return {man.amount, man.sigma, man.ksize}; }

// A session renders on the director and overwrites its output, where the host's last
// crop may be: that crop (three planes of crop x crop) moves to the context's copy.
void keepLastCrop(zo_ctx& ctx) {
  const float* crop = ctx.lastCrop.load(std::memory_order_acquire);
  if (!crop || crop == ctx.keptCrop.data()) return;
  const size_t side = static_cast<size_t>(ctx.manifest.crop);
  ctx.keptCrop.assign(crop, crop + 3 * side * side);
  ctx.lastCrop.store(ctx.keptCrop.data(), std::memory_order_release);
}

}  // namespace

zo_ctx::zo_ctx(const std::string& bundleDir, const std::string& modelKey, int intraThreads,
               const std::string& provider, bool chosen)
    : manifest(zo::loadManifest(bundleDir)),
      identity(manifest),
      drive(zo::loadDrive(manifest)),
      paste(std::make_unique<zo::Paste>(zo::readFeatherMask(manifest), manifest.crop, unsharpOf(manifest))),
      threads(intraThreads),
      ep(provider),
      threadsChosen(chosen),
      model_key(modelKey),
      cursor(zo::DriverCursor::open(manifest, kDriverLookAhead, kDriverHistory)),
      frame(static_cast<size_t>(manifest.W) * static_cast<size_t>(manifest.H) * 3, 0) {}

namespace zo::capi {

ErrorText& g_err() {
  thread_local ErrorText err;
  return err;
}

namespace {

// Two first renders, or a render and a session's creation, must not both build: the
// second assignment would free the director the first renders on.
std::unique_lock<std::mutex> lockDirector(zo_ctx& ctx) {
  std::unique_lock<std::mutex> build(ctx.directorBuild, std::try_to_lock);
  if (!build.owns_lock()) {
    noteContextEvent(ContextEvent::directorBuildMet, ctx);
    build.lock();
  }
  return build;
}

// The director, built now when there is none; under the build lock.
Renderer& builtDirector(zo_ctx& ctx) {
  if (ctx.renderer) return *ctx.renderer;
  noteContextEvent(ContextEvent::directorBuilds, ctx);
  int32_t intra = ctx.threads;
  if (!ctx.threadsChosen && ctx.ep.empty()) {
    intra = std::min(ctx.threads, kUnchosenIntraOp);
    log::line(text::format("[zo] director intra-op %d of pool %d: the caller did not choose, the core sized it "
                           "for the zo_utt pipeline",
                           intra, ctx.threads));
  }
  ctx.renderer = std::make_unique<Renderer>(ctx.manifest, ctx.identity, ctx.model_key, intra, ctx.ep);
  return *ctx.renderer;
}

}  // namespace

Renderer& ensureDirector(zo_ctx& ctx) {
  const std::unique_lock<std::mutex> build = lockDirector(ctx);
  return builtDirector(ctx);
}

DirectorTurn::DirectorTurn(zo_ctx& ctx) : ctx_(ctx) {
  {
    // Taken before the build lock is let go, so that a caller that waited for the
    // build finds the turn of the one that built.
    const std::unique_lock<std::mutex> build = lockDirector(ctx);
    director_ = &builtDirector(ctx);
    taken_ = !ctx.directorBusy.exchange(true, std::memory_order_acquire);
  }
  if (taken_) noteContextEvent(ContextEvent::directorRenders, ctx);
}

DirectorTurn::~DirectorTurn() {
  if (taken_) ctx_.directorBusy.store(false, std::memory_order_release);
}

FrameCall::FrameCall(zo_ctx& ctx) : ctx_(ctx) {
  {
    const std::lock_guard<std::mutex> lk(ctx_.useMu);
    admitted_ = ctx_.sessions == 0;
    if (admitted_) ++ctx_.callsInFlight;
  }
  if (admitted_) noteContextEvent(ContextEvent::callAdmitted, ctx_);
}

FrameCall::~FrameCall() {
  if (!admitted_) return;
  const std::lock_guard<std::mutex> lk(ctx_.useMu);
  if (--ctx_.callsInFlight == 0) ctx_.callsEnded.notify_all();
}

SessionMark::SessionMark(zo_ctx& ctx) : ctx_(ctx) {
  std::unique_lock<std::mutex> lk(ctx_.useMu);
  alone_ = ctx_.sessions == 0;
  ++ctx_.sessions;
  // From here no frame call is admitted; the ones already running end first.
  while (ctx_.callsInFlight > 0) {
    lk.unlock();
    noteContextEvent(ContextEvent::markWaitsForCalls, ctx_);
    lk.lock();
    ctx_.callsEnded.wait(lk, [&] { return ctx_.callsInFlight == 0; });
  }
  if (alone_) keepLastCrop(ctx_);
}

SessionMark::~SessionMark() {
  bool last = false;
  {
    const std::lock_guard<std::mutex> lk(ctx_.useMu);
    last = --ctx_.sessions == 0 && !ctx_.hostHolds;
  }
  if (last) delete &ctx_;
}

}  // namespace zo::capi

using zo::capi::g_err;
using zo::capi::guarded;

extern "C" {

zo_ctx* zo_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  zo::capi::ErrorText& err = g_err();
  return guarded(err, "zo_create", static_cast<zo_ctx*>(nullptr), [&]() -> zo_ctx* {
    err.clear();
    if (!bundle_dir || !model_key) {
      err.set("zo_create: NULL bundle_dir/model_key");
      return nullptr;
    }
    const bool chosen = threads > 0;
    return new zo_ctx(bundle_dir, model_key, chosen ? threads : zo::pool::threads(), ep ? ep : "", chosen);
  });
}

void zo_destroy(zo_ctx* ctx) {
  if (!ctx) return;
  bool last = false;
  {
    const std::lock_guard<std::mutex> lk(ctx->useMu);
    ctx->hostHolds = false;
    last = ctx->sessions == 0;
  }
  // A session still open keeps the context; its SessionMark deletes it.
  if (last) delete ctx;
}

const char* zo_last_error(void) { return g_err().get(); }

int zo_nt(const zo_ctx* ctx) { return ctx ? ctx->manifest.NT : 0; }
int zo_width(const zo_ctx* ctx) { return ctx ? ctx->manifest.W : 0; }
int zo_height(const zo_ctx* ctx) { return ctx ? ctx->manifest.H : 0; }
int zo_crop(const zo_ctx* ctx) { return ctx ? ctx->manifest.crop : 0; }
int zo_drive_frames(const zo_ctx* ctx) { return ctx ? ctx->drive.frames : 0; }
int zo_host_kp_rows(void) { return zo::kHostKpRows; }

}  // extern "C"
