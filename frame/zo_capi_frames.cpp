// The frame functions: a crop rendered from keypoints, pasted into its driver frame
// (RGB24 or RGBA), and the bare driver frame.
#include <cstddef>
#include <cstdint>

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
R refuse(ErrorText& err, const char* text, R failure) {
  err.set(text);
  return failure;
}

bool validSource(const zo_ctx& ctx, int si) { return si >= 0 && si < ctx.manifest.NT; }

size_t canvasPixels(const zo_ctx& ctx) {
  return static_cast<size_t>(ctx.manifest.W) * static_cast<size_t>(ctx.manifest.H);
}

// Blends crop into frame (already holding driver frame si) through si's paste matrix.
void compositeAt(zo_ctx& ctx, int si, const float* crop, uint8_t* frame) {
  ctx.paste->composite(crop, kCropScale, ctx.identity.M(si), frame, ctx.manifest.W, ctx.manifest.H);
}

// The RGBA step after a successful render: zo_paste_last of si, widened.
int pasteToRGBA(zo_ctx* ctx, int si, uint8_t* out, size_t cap) {
  ErrorText& err = g_err();
  return guarded(err, "zo_render_*_rgba", 0, [&] {
    const size_t pixels = canvasPixels(*ctx);
    if (!out || cap < pixels * 4) return refuse(err, "zo_render_*_rgba: out buffer too small", 0);
    const uint8_t* rgb = zo_paste_last(ctx, si);
    if (!rgb) return 0;
    for (size_t p = 0; p < pixels; ++p) {
      out[4 * p + 0] = rgb[3 * p + 0];
      out[4 * p + 1] = rgb[3 * p + 1];
      out[4 * p + 2] = rgb[3 * p + 2];
      out[4 * p + 3] = 255;
    }
    return 1;
  });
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
    if (!call.admitted()) return refuse(err, "zo_render_kp_crop: a session is running on this context", none);
    const float* crop = zo::capi::ensureDirector(*ctx).render(&si, xs, xd, 1);
    ctx->lastCrop.store(crop, std::memory_order_release);
    return crop;
  });
}

const float* zo_render_drive_crop(zo_ctx* ctx, int f) {
  ErrorText& err = g_err();
  const float* const none = nullptr;
  return guarded(err, "zo_render_drive_crop", none, [&] {
    err.clear();
    if (!ctx || f < 0 || f >= ctx->drive.frames) return refuse(err, "zo_render_drive_crop: bad frame index", none);
    const size_t row = static_cast<size_t>(f) * kKpFloats;
    return zo_render_kp_crop(ctx, ctx->drive.si[static_cast<size_t>(f)], ctx->drive.xs.data() + row,
                             ctx->drive.xd.data() + row);
  });
}

int zo_paste_crop(zo_ctx* ctx, int si, const float* crop, uint8_t* out, size_t cap) {
  ErrorText& err = g_err();
  return guarded(err, "zo_paste_crop", 0, [&] {
    err.clear();
    if (!ctx || !crop || !out || !validSource(*ctx, si) || cap < canvasPixels(*ctx) * 3)
      return refuse(err, "zo_paste_crop: bad args / out too small", 0);
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, "zo_paste_crop: a session is running on this context", 0);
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
    const float* crop = ctx ? ctx->lastCrop.load(std::memory_order_acquire) : nullptr;
    if (!crop || !validSource(*ctx, si)) return refuse(err, "zo_paste_last: bad args / no prior render", none);
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, "zo_paste_last: a session is running on this context", none);
    uint8_t* frame = ctx->frame.data();
    ctx->cursor->pullAt(si, frame);
    compositeAt(*ctx, si, crop, frame);
    return static_cast<const uint8_t*>(frame);
  });
}

int zo_render_kp_rgba(zo_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out, size_t cap) {
  if (!ctx || !zo_render_kp_crop(ctx, si, xs, xd)) return 0;
  return pasteToRGBA(ctx, si, out, cap);
}

int zo_render_drive_rgba(zo_ctx* ctx, int f, uint8_t* out, size_t cap) {
  if (!ctx || !zo_render_drive_crop(ctx, f)) return 0;
  return pasteToRGBA(ctx, ctx->drive.si[static_cast<size_t>(f)], out, cap);
}

const uint8_t* zo_target_frame(zo_ctx* ctx, int si) {
  ErrorText& err = g_err();
  const uint8_t* const none = nullptr;
  return guarded(err, "zo_target_frame", none, [&] {
    err.clear();
    if (!ctx || !validSource(*ctx, si)) return refuse(err, "zo_target_frame: bad args", none);
    const FrameCall call(*ctx);
    if (!call.admitted()) return refuse(err, "zo_target_frame: a session is running on this context", none);
    int got = -1;
    return ctx->cursor->pullAt(si, &got);
  });
}

}  // extern "C"
