// The session loader: builds the motion engine and the steady chunk renderer, warms
// both directors up and installs them; and the render status every thread reports to.
#include <string_view>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "session/zo_utt_session.h"

namespace {

using zo::utt::CropRenderer;

constexpr std::string_view kCoremlNative = "coreml-native";

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// One frame on r from the idle loop's first source index, its first keypoint row as
// both source and driving keypoints: the first real render then pays no set-up.
void warmUp(CropRenderer& r, const zo::Drive& drive) {
  const int si = drive.si[0];
  r.render(&si, drive.xs.data(), drive.xs.data(), 1);
}

}  // namespace

void zo_utt::warm() {
  const zo::MotionSourceOps& ops = *settings.family->ops;
  void* handle = nullptr;
  try {
    handle = ops.create(settings.motionDir.c_str(), settings.engineThreads, settings.ep.c_str());
    if (handle == nullptr) {
      const char* why = ops.lastError();
      Lock lk(mu);
      failed = true;
      failure = why != nullptr ? why : "";
      return;
    }
    // Every pulled frame indexes the paste matrices, the identity and the cursor.
    const int32_t walked = settings.family->frames(handle);
    if (walked != nt) {
      ops.destroy(handle);
      handle = nullptr;
      throw std::runtime_error(zo::text::format(
          "the motion directory %s walks %d driver frames but the bundle has %d — refusing an engine whose frames "
          "index past the bundle's",
          zo::text::escapeControl(settings.motionDir).c_str(), walked, nt));
    }
    ops.setEager(handle, settings.hybrid ? 3 : settings.eager);

    std::unique_ptr<CropRenderer> chunk;
    if (settings.steadyKey != "-") {
      try {
        chunk = makeSteady(ctx, settings.steadyKey);
      } catch (...) {  // the session goes on without one, saying nothing
      }
    }
    const std::string directorEp = director->ep();
    if (chunk && startsWith(directorEp, kCoremlNative) && !startsWith(chunk->ep(), kCoremlNative)) {
      zo::log::line(zo::text::format(
          "[zo_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph runs on ep=%s while the "
          "chunk graph fell back to ep=%s"
          ". A chunk that gives up the bundle's own CoreML director costs MORE per frame than the per-frame path it was meant to amortize, and letting timing choose between two runtimes makes the delivered pixels depend on scheduling.",
          settings.steadyKey.c_str(), directorEp.c_str(), chunk->ep().c_str()));
      chunk.reset();
    }

    if (ctx.drive.frames >= 1) {
      for (CropRenderer* r : {director.get(), chunk.get()}) {
        if (r == nullptr) continue;
        try {
          warmUp(*r, ctx.drive);
        } catch (...) {
          noteRenderFail("warm-up", zo::capi::whatOf(std::current_exception()), false);
        }
      }
    }
    {
      Lock lk(mu);
      steady = std::move(chunk);
      engine = handle;
    }
    work.notify_all();
  } catch (...) {
    if (handle != nullptr) ops.destroy(handle);
    const char* why = zo::capi::whatOf(std::current_exception());
    Lock lk(mu);
    failed = true;
    failure = why;
  }
}

void zo_utt::noteRenderFail(const char* stageName, const char* what, bool fatal) noexcept {
  try {
    const std::string ep = director ? director->ep() : "unknown";
    const char* why = what != nullptr && *what != '\0' ? what : "unknown failure";
    Lock lk(mu);
    ++status.count;
    status.text = "ep=" + ep + " " + stageName + ": " + why;
    if (fatal) status.fatal = true;
  } catch (...) {  // no memory for the text: the count and the flag still tell
    Lock lk(mu);
    ++status.count;
    if (fatal) status.fatal = true;
  }
}
