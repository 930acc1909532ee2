/* The fca model: a whole 16 kHz mono speech clip becomes one 63-float keypoint
 * delta per 640-sample frame (25 fps) in one call. Two networks of its own: an
 * audio encoder over 8 s windows ("input_values" [1, 128000] -> "audio_emb", at
 * least 10 layers x 200 frames x 768) and the autoregressive fca network ("cond"
 * [1, 5376], "prev" [1, 63], "h" [1, 1, 384] -> "m" [63], "hn" [384]).
 *
 * It keeps no streaming state. One thread at a time uses a handle; both networks
 * run on the calling thread. No function lets an exception out; failures leave a
 * text for the calling thread in zo_fca_last_error(). Pointers the caller passes
 * stay the caller's: they are read or filled during the call, never kept.
 */
#ifndef ZO_FCA_H
#define ZO_FCA_H

#include <stdint.h>

#include "zo/zo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zo_fca zo_fca;

/* Loads the audio encoder from w2v_onnx and the fca network from fca_onnx (a null
 * path counts as empty); threads <= 0 means the pool size. Returns a handle the
 * caller owns (release it with zo_fca_destroy), or null with the last error set.
 * Both paths are borrowed for the call. */
ZO_API zo_fca* zo_fca_create(const char* w2v_onnx, const char* fca_onnx, int32_t threads);

/* Turns the n samples of pcm into T = floor((n + 639) / 640) deltas of 63 floats
 * written to out, which holds max frames. Returns T; 0 when n < 1; -1 when T > max
 * (nothing written, last error unchanged) or on a failure (last error set; frames
 * computed before it may stand in out). f must not be null. */
ZO_API int32_t zo_fca_deltas(zo_fca* f, const float* pcm, int32_t n, float* out, int32_t max);

/* The calling thread's last zo_fca failure ("" before the first). Owned by the
 * library; valid until the next failure on this thread. */
ZO_API const char* zo_fca_last_error(void);

/* Releases a handle; null is accepted. */
ZO_API void zo_fca_destroy(zo_fca* f);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZO_FCA_H */
