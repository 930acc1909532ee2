/* The context and frame functions: one open bundle as a host sees it.
 *
 * A context (zo_ctx) holds a bundle's manifest, identity, idle-loop keypoints,
 * paste and driver-video cursor, and builds its director (the network that draws
 * a face crop from keypoints) on the first render. The host renders a crop from
 * keypoints of its own or from the idle loop's, pastes a crop into the matching
 * driver frame (RGB24, or RGBA with A = 255) and reads bare driver frames.
 *
 * The bundle and prior functions resolve a bundle path (a directory or a packed
 * .wqx container, unpacked once beside itself) and its member names, and read the
 * bundle's streamed warp prior frame by frame without a context.
 *
 * Formats:
 *   keypoints  ZO_HOST_KP_ROWS (21) rows of x, y, z: 63 floats per frame
 *   crop       three planes (R, G, B) of crop x crop floats in 0..1
 *   frame      W x H x 3 bytes of RGB24, row-major (RGBA: W x H x 4)
 *   si         a source frame index in [0, NT): it picks the driver frame, the
 *              paste matrix and the identity's features
 *   f          an idle-loop frame index in [0, zo_drive_frames)
 *
 * No function lets an exception out. A failure returns NULL, 0 or -1 and leaves a
 * text for the calling thread in zo_last_error(): a refusal names the function
 * called; a failed step names the step, whichever function reached it (the
 * director's build or render "zo_render_kp_crop: ...", the paste of the last crop
 * "zo_paste_last: ..."). Texts the caller passes are borrowed for the call;
 * buffers the caller passes are filled, never kept.
 * Returned crops and frames are the context's, borrowed as each function says.
 *
 * Threads: one thread at a time calls the frame functions of a context, except
 * that zo_render_kp_crop on one thread and zo_paste_crop on another may overlap.
 * The director is built once, by whichever render or zo_utt_create needs it
 * first; a call that meets the build waits for it. It renders one call at a time:
 * a render that meets another on the same context is refused with "<function>:
 * another thread is rendering on this context, whose director renders one call at
 * a time", naming the function called. While an utterance session runs on a context, the
 * functions that render, paste or read frames refuse with "<function>: a session
 * is running on this context", naming the function called; the size accessors
 * keep working. zo_utt_create on another thread waits for a frame function still
 * running on the context, so a session never starts under a host's call, and one
 * refused on its options never makes a frame function refuse.
 *
 * Members: a context maps its per-frame priors (pooled64.f16, and P.f16 and
 * fs_red.f16 when present) read-only for its whole life, so that their gigabytes
 * are paged in as frames use them rather than copied; every other member is read
 * into memory when the context is made, or read as it plays. A bundle's members
 * must therefore not change while a context on it is open: a mapped member
 * truncated or rewritten in place makes the next render that reads it end the
 * process (SIGBUS). Renaming a new file over a member is safe (the context keeps
 * the file it opened); to take new members, open a new context. A context opens
 * its bundle's directory once, when it is made, and every member it reads later
 * (a frame file as the idle loop plays, the director's model on the first render,
 * a streamed prior on first use) is opened beneath that directory: renaming the
 * bundle, or exchanging it with another, changes nothing the context reads. A
 * prior handle, a stream and a teeth member set hold their bundle the same way.
 */
#ifndef ZO_H
#define ZO_H

#include <stddef.h>
#include <stdint.h>

#include "zo/zo_export.h"

/* Keypoint rows of every keypoint frame the host feeds a director. */
#define ZO_HOST_KP_ROWS 21

#ifdef __cplusplus
namespace zo {
inline constexpr int kHostKpRows = ZO_HOST_KP_ROWS;
}  // namespace zo

extern "C" {
#endif

typedef struct zo_ctx zo_ctx;
typedef struct zo_prior zo_prior;

/* Opens the bundle at bundle_dir (a directory or a packed container) for the
 * director "model_" + model_key + ".onnx". threads above 0 is the director's
 * intra-op thread count; 0 or less takes the worker pool's size (and the
 * director then uses at most 2 of it unless ep names a provider). ep: NULL or ""
 * for the automatic choice, else a provider text ("coreml", "neon", ...).
 * Returns a context the caller owns (release it with zo_destroy), or NULL. */
ZO_API zo_ctx* zo_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);

/* Releases the caller's context; NULL is ignored. With no session open on it,
 * the context and everything it holds are freed at once. A session still open
 * keeps it: the context is freed when the last session on it is destroyed
 * (zo_utt_destroy, on any thread, also at the same time as this call). The
 * handle is no longer the caller's either way. No other call on this context may
 * overlap zo_destroy: every call on it must have returned before it starts.
 * (A stream, zo/zo_stream.h, opens and frees a context of its own.) */
ZO_API void zo_destroy(zo_ctx* ctx);

/* The calling thread's last failure of these functions ("" when none). Owned by
 * the library; valid until the next call on this thread that changes it. */
ZO_API const char* zo_last_error(void);

/* Source frames NT, canvas width W and height H, crop side, idle-loop frames;
 * 0 for NULL. */
ZO_API int zo_nt(const zo_ctx* ctx);
ZO_API int zo_width(const zo_ctx* ctx);
ZO_API int zo_height(const zo_ctx* ctx);
ZO_API int zo_crop(const zo_ctx* ctx);
ZO_API int zo_drive_frames(const zo_ctx* ctx);

/* ZO_HOST_KP_ROWS. */
ZO_API int zo_host_kp_rows(void);

/* Renders the crop of source frame si from source keypoints xs and driven
 * keypoints xd (63 floats each, borrowed for the call). Returns the crop,
 * borrowed until the next render on this context, or NULL. */
ZO_API const float* zo_render_kp_crop(zo_ctx* ctx, int si, const float* xs, const float* xd);

/* zo_render_kp_crop with idle-loop frame f's source index and keypoints. */
ZO_API const float* zo_render_drive_crop(zo_ctx* ctx, int f);

/* Writes driver frame si into out (cap bytes, at least W x H x 3) and blends
 * crop (borrowed for the call) into it through frame si's paste matrix.
 * Returns 1, or 0. */
ZO_API int zo_paste_crop(zo_ctx* ctx, int si, const float* crop, uint8_t* out, size_t cap);

/* Pastes the crop of the last successful zo_render_kp_crop into driver frame si
 * (a session on the context since then leaves that crop as it was). Returns the
 * RGB24 frame, borrowed until the next call that writes it on this context, or
 * NULL. */
ZO_API const uint8_t* zo_paste_last(zo_ctx* ctx, int si);

/* Render, then paste into out as RGBA (cap bytes, at least W x H x 4). Return 1,
 * or 0; NULL ctx returns 0 without a text. A too small out fails after the
 * render, whose crop a following zo_paste_last pastes. */
ZO_API int zo_render_kp_rgba(zo_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out, size_t cap);
ZO_API int zo_render_drive_rgba(zo_ctx* ctx, int f, uint8_t* out, size_t cap);

/* The bare driver frame si, borrowed until the next call that reads frames
 * through this context, or NULL. */
ZO_API const uint8_t* zo_target_frame(zo_ctx* ctx, int si);

/* Writes the directory a bundle path resolves to (a packed container is unpacked
 * first) into out (cap bytes, with its terminating zero). Returns 1, or -1;
 * NULL arguments or cap 0 return -1 without a text. */
ZO_API int zo_bundle_resolve_handle(const char* path, char* out, size_t cap);

/* Writes the path of member (legacy or canonical name; a relative path that
 * stays inside the bundle) of bundle into out. Returns 1 when that file opens
 * for reading, 0 when it does not (the path is written either way), -1 on a
 * failure. Does not clear the last error; NULL arguments, cap 0 and a too small
 * out return -1 without a text. */
ZO_API int zo_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap);

/* Opens the bundle's streamed warp prior with its own decoding cursor:
 * lookAhead frames ahead (0 or less: 2) and history frames kept behind (below 0:
 * 0). Returns a handle the caller owns (release it with zo_prior_close), or
 * NULL. One thread at a time uses a handle. */
ZO_API zo_prior* zo_prior_open(const char* bundle_dir, int lookAhead, int history);

/* Bytes of one prior frame (three planes of crop x crop binary16); 0 for NULL. */
ZO_API size_t zo_prior_row_bytes(const zo_prior* p);

/* Copies prior frame si (in [0, NT)) into out (cap bytes). Returns 1, or 0. */
ZO_API int zo_prior_row(zo_prior* p, int si, uint8_t* out, size_t cap);

/* The prior source's name, borrowed until zo_prior_close; "" for NULL. */
ZO_API const char* zo_prior_backend(const zo_prior* p);

/* Releases a prior handle; NULL is ignored. */
ZO_API void zo_prior_close(zo_prior* p);

#ifdef __cplusplus
}
#endif

#endif
