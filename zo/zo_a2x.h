/* The a2x engine: streamed 16 kHz mono speech becomes one keypoint frame per 640
 * samples (25 fps) for one bundle. Each frame carries the driver frame it is
 * rendered on, that frame's source keypoints (its row of the motion directory's
 * xs_target.bin) and the driven keypoints (source plus a 63-float expression
 * delta computed from the audio).
 *
 * A motion directory holds a2x_meta.json, a2x_pos.f32, a2x_norm.f32,
 * xs_target.bin, a2x_enc_stream.onnx and a2x_dec.onnx. The large speech encoder
 * is shared by every engine of the process: W2V_ONNX names its file, and the
 * optional short-window pair is looked for beside it (or named by
 * ZO_A2X_W2V_WIN_ONNX and ZO_A2X_W2V_HEAD_ONNX).
 *
 * One thread at a time drives an engine; several engines may live in one process.
 * No function lets an exception out. Failures leave a text for the calling thread
 * in zo_a2x_last_error(). Pointers the caller passes stay the caller's: audio is
 * read during the call, output arrays are filled, nothing is kept.
 */
#ifndef ZO_A2X_H
#define ZO_A2X_H

#include <stdint.h>

#include "zo/zo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zo_a2x zo_a2x;

/* Loads the shared 8 s speech encoder from path (null or empty: $W2V_ONNX) unless
 * one is loaded already. Returns 1 when an encoder is loaded, 0 with the last
 * error set. path is borrowed for the call. */
ZO_API int32_t zo_a2x_preload_w2v(const char* path);

/* Returns 1; the encoder is loaded when an engine first needs it anyway. */
ZO_API int32_t zo_a2x_w2v8_lazy(void);

/* Creates an engine over the motion directory dir (a packed container is
 * unpacked first); threads <= 0 or above the pool size means the pool size.
 * Returns an engine the caller owns (release it with zo_a2x_destroy), or null
 * with the last error set. dir is borrowed for the call. */
ZO_API zo_a2x* zo_a2x_create(const char* dir, int32_t threads);

/* Releases an engine; null is accepted. The shared encoders stay loaded. */
ZO_API void zo_a2x_destroy(zo_a2x* a);

/* The calling thread's last failure of a zo_a2x_ function ("" before the first).
 * Owned by the library; valid until the next failure on this thread. */
ZO_API const char* zo_a2x_last_error(void);

/* Rows of xs_target.bin (driver frames); 0 for null. */
ZO_API int32_t zo_a2x_nt(const zo_a2x* a);

/* 1 when the engine's encoder has the second (wn, width) output, else 0. */
ZO_API int32_t zo_a2x_width(const zo_a2x* a);

/* Records the session's eager value; decoding is the same for every value. */
ZO_API void zo_a2x_set_eager(zo_a2x* a, int32_t value);

/* Begins an utterance: pending audio and frames are dropped and the decoder
 * starts from its silence-primed (or zero) state. Driver frames walk from start
 * (start < 0: where the previous walk would have gone next) in direction dir
 * (< 0 backwards, else forwards), mode 0 back and forth over the frames, any
 * other mode around. */
ZO_API void zo_a2x_reset(zo_a2x* a, int32_t start, int32_t dir, int32_t mode);

/* Appends n samples (n < 1: none). Returns 1. No inference happens here. */
ZO_API int32_t zo_a2x_push(zo_a2x* a, const float* samples, int32_t n);

/* No more audio comes for this utterance: the last partial frame counts. */
ZO_API void zo_a2x_finish(zo_a2x* a);

/* -1 until zo_a2x_finish, then the utterance's frame count, floor((S + 639) / 640)
 * for S samples pushed since the reset. */
ZO_API int32_t zo_a2x_total(const zo_a2x* a);

/* Decodes ahead by one step and returns the frames ready to pull. When that step
 * fails, the last error "zo_a2x extend: ..." is set and the count still holds the
 * frames decoded before the failure; the next call tries the step again. */
ZO_API int32_t zo_a2x_avail(zo_a2x* a);

/* Hands out up to max frames in order, each once: idx[k] the driver frame,
 * xs[63k .. 63k + 62] the source and xd[63k .. 63k + 62] the driven keypoints.
 * The arrays must hold max frames. Returns the frames written. When none were
 * waiting and decoding them fails, the last error "zo_a2x extend: ..." is set and
 * the frames decoded before the failure are the ones written. */
ZO_API int32_t zo_a2x_pull(zo_a2x* a, int32_t* idx, float* xs, float* xd, int32_t max);

/* As zo_a2x_pull, and wn[k] the frame's width value (0 without a wn output). */
ZO_API int32_t zo_a2x_pull_wn(zo_a2x* a, int32_t* idx, float* xs, float* xd, float* wn, int32_t max);

/* A whole clip of n samples in one call, through the shared 8 s encoder, leaving
 * the streaming state alone: writes 63 floats per frame to out (room for max
 * frames) and returns the frame count T = floor((n + 639) / 640); 0 when n < 1,
 * -2 when T > max (nothing written), -1 on a failure (last error set). */
ZO_API int32_t zo_a2x_deltas(zo_a2x* a, const float* pcm, int32_t n, float* out, int32_t max);

/* As zo_a2x_deltas, and one wn value per frame into wn (room for max values);
 * -3 when the encoder has no wn output. */
ZO_API int32_t zo_a2x_deltas_wn(zo_a2x* a, const float* pcm, int32_t n, float* out, float* wn, int32_t max);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZO_A2X_H */
