// The frame functions: a crop rendered from keypoints, pasted into its driver frame
// (RGB24 or RGBA), and the bare driver frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/zo_capi_ctx.h"

namespace {

using zo::capi::ErrorText;
using zo::capi::FrameCall;
using zo::capi::g_err;
using zo::capi::guarded;

// The crop's planar floats are on the 0..1 scale; the paste works in 0..255.
constexpr float kCropScale = 255.0f;
constexpr size_t kKpFloats = 3 * zo::kHostKpRows;

// Stores a fixed refusal text and gives the function's failure value.
template <class R>
R refuse(ErrorText& err, const std::string& text, R failure) {
  err.set(text);
  return failure;
}

// The refusal of function fn while a session holds the context.
std::string sessionRefusal(const char* fn) { return std::string(fn) + ": a session is running on this context"; }

// The refusal of function fn while another frame call renders on the director.
std::string overlapRefusal(const char* fn) {
  return std::string(fn) + ": another thread is rendering on this context, whose director renders one call at a time";
}

bool validSource(const zo_ctx& ctx, int si) { return si >= 0 && si < ctx.manifest.NT; }
bool validDriveFrame(const zo_ctx& ctx, int f) { return f >= 0 && f < ctx.drive.frames; }

size_t canvasPixels(const zo_ctx& ctx) {
  return static_cast<size_t>(ctx.manifest.W) * static_cast<size_t>(ctx.manifest.H);
}

// Blends crop into frame (already holding driver frame si) through si's paste matrix.
void compositeAt(zo_ctx& ctx, int si, const float* crop, uint8_t* frame) {
  ctx.paste->composite(crop, kCropScale, ctx.identity.M(si), frame, ctx.manifest.W, ctx.manifest.H);
}

// The steps below run inside an admitted FrameCall of the function that was called.
// Their failures carry the step's name whichever function reached it: a director
// that cannot be built or render is zo_render_kp_crop's failure, a paste of the last
// crop zo_paste_last's. Their refusals name the function called (fn).

// Renders si from xs and xd on the director (built on first need); the crop becomes
// the last crop. A render that meets another on the context is refused.
const float* renderStep(zo_ctx& ctx, const char* fn, int si, const float* xs, const float* xd) {
  ErrorText& err = g_err();
  const float* const none = nullptr;
  return guarded(err, "zo_render_kp_crop", none, [&] {
    const zo::capi::DirectorTurn turn(ctx);
    if (!turn.taken()) return refuse(err, overlapRefusal(fn), none);
    const float* crop = turn.director().render(&si, xs, xd, 1);
    ctx.lastCrop.store(crop, std::memory_order_release);
    return crop;
  });
}

// Pastes the last crop into driver frame si in the context's frame.
const uint8_t* pasteLastStep(zo_ctx& ctx, int si) {
  ErrorText& err = g_err();
  const uint8_t* const none = nullptr;
  return guarded(err, "zo_paste_last", none, [&] {
    const float* crop = ctx.lastCrop.load(std::memory_order_acquire);
    if (!crop) return refuse(err, "zo_paste_last: bad args / no prior render", none);
    uint8_t* frame = ctx.frame.data();
    ctx.cursor->pullAt(si, frame);
    compositeAt(ctx, si, crop, frame);
    return static_cast<const uint8_t*>(frame);
  });
}

// The RGBA functions (fn) after their argument check: the render of si, then
// zo_paste_last of si widened into out, in one frame call.
int renderToRGBA(zo_ctx& ctx, const char* fn, int si, const float* xs, const float* xd, uint8_t* out, size_t cap) {
  ErrorText& err = g_err();
  const FrameCall call(ctx);
  if (!call.admitted()) return refuse(err, sessionRefusal(fn), 0);
  if (!renderStep(ctx, fn, si, xs, xd)) return 0;
  const size_t pixels = canvasPixels(ctx);
  if (!out || cap < pixels * 4) return refuse(err, "zo_render_*_rgba: out buffer too small", 0);
  const uint8_t* rgb = pasteLastStep(ctx, si);
  if (!rgb) return 0;
  for (size_t p = 0; p < pixels; ++p) {
    out[4 * p + 0] = rgb[3 * p + 0];
    out[4 * p + 1] = rgb[3 * p + 1];
    out[4 * p + 2] = rgb[3 * p + 2];
    out[4 * p + 3] = 255;
  }
  return 1;
}

// Idle-loop frame f's source index and keypoints.
struct DriveFrame {
  int si;
  const float* xs;
  const float* xd;
};
DriveFrame driveFrame(const zo_ctx& ctx, int f) {
  const size_t row = static_cast<size_t>(f) * kKpFloats;
  return {ctx.drive.si[static_cast<size_t>(f)], ctx.drive.xs.data() + row, ctx.drive.xd.data() + row};
}

}  // namespace

extern "C" {

const float* zo_render_kp_crop(zo_ctx* ctx, int si, const float* xs, const float* xd) {
  ErrorText& err = g_err();
  const float* const none = nullptr;
  return guarded(err, "zo_render_kp_crop", none, [&] {
    err.clear();
    if (!ctx || !xs || !xd || !validSource(*ctx, si)) return refuse(err, "zo_render_kp_crop: bad args", none);
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, sessionRefusal("zo_render_kp_crop"), none);
    return renderStep(*ctx, "zo_render_kp_crop", si, xs, xd);
  });
}

const float* zo_render_drive_crop(zo_ctx* ctx, int f) {
  ErrorText& err = g_err();
  const float* const none = nullptr;
  return guarded(err, "zo_render_drive_crop", none, [&] {
    err.clear();
    if (!ctx || !validDriveFrame(*ctx, f)) return refuse(err, "zo_render_drive_crop: bad frame index", none);
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, sessionRefusal("zo_render_drive_crop"), none);
    const DriveFrame d = driveFrame(*ctx, f);
    return renderStep(*ctx, "zo_render_drive_crop", d.si, d.xs, d.xd);
  });
}

int zo_paste_crop(zo_ctx* ctx, int si, const float* crop, uint8_t* out, size_t cap) {
  ErrorText& err = g_err();
  return guarded(err, "zo_paste_crop", 0, [&] {
    err.clear();
    if (!ctx || !crop || !out || !validSource(*ctx, si) || cap < canvasPixels(*ctx) * 3)
      return refuse(err, "zo_paste_crop: bad args / out too small", 0);
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, sessionRefusal("zo_paste_crop"), 0);
    ctx->cursor->pullAt(si, out);
    compositeAt(*ctx, si, crop, out);
    return 1;
  });
}

const uint8_t* zo_paste_last(zo_ctx* ctx, int si) {
  ErrorText& err = g_err();
  const uint8_t* const none = nullptr;
  return guarded(err, "zo_paste_last", none, [&] {
    err.clear();
    if (!ctx || !validSource(*ctx, si)) return refuse(err, "zo_paste_last: bad args / no prior render", none);
    // A session says so before a missing render does: it is why no render could run.
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, sessionRefusal("zo_paste_last"), none);
    return pasteLastStep(*ctx, si);
  });
}

int zo_render_kp_rgba(zo_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out, size_t cap) {
  if (!ctx) return 0;
  ErrorText& err = g_err();
  return guarded(err, "zo_render_kp_rgba", 0, [&] {
    err.clear();
    if (!xs || !xd || !validSource(*ctx, si)) return refuse(err, "zo_render_kp_rgba: bad args", 0);
    return renderToRGBA(*ctx, "zo_render_kp_rgba", si, xs, xd, out, cap);
  });
}

int zo_render_drive_rgba(zo_ctx* ctx, int f, uint8_t* out, size_t cap) {
  if (!ctx) return 0;
  ErrorText& err = g_err();
  return guarded(err, "zo_render_drive_rgba", 0, [&] {
    err.clear();
    if (!validDriveFrame(*ctx, f)) return refuse(err, "zo_render_drive_rgba: bad frame index", 0);
    const DriveFrame d = driveFrame(*ctx, f);
    return renderToRGBA(*ctx, "zo_render_drive_rgba", d.si, d.xs, d.xd, out, cap);
  });
}

const uint8_t* zo_target_frame(zo_ctx* ctx, int si) {
  ErrorText& err = g_err();
  const uint8_t* const none = nullptr;
  return guarded(err, "zo_target_frame", none, [&] {
    err.clear();
    if (!ctx || !validSource(*ctx, si)) return refuse(err, "zo_target_frame: bad args", none);
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, sessionRefusal("zo_target_frame"), none);
    int got = -1;
    return ctx->cursor->pullAt(si, &got);
  });
}

}  // extern "C"
