/* The offline stream runner: one whole 16 kHz mono speech clip becomes finished
 * video frames, handed to a callback in order.
 *
 * A stream opens a bundle (a directory or a packed .wqx container) as a context
 * of its own with the director "model_render.onnx", an fca model on the bundle's
 * fca_stream.onnx with the audio encoder the caller names, and the bundle's
 * target keypoints xs_target.bin. A run turns the clip into one keypoint delta
 * per 640-sample frame (25 fps) at once, walks the driver frames from frame 0,
 * renders the face crops on a producer thread of its own up to 4 frames ahead and
 * pastes each one into its driver frame on the calling thread, then calls the
 * callback. There are no idle frames, ramps or real-time pacing: a run delivers
 * exactly the clip's frames, as fast as the director and the paste allow.
 *
 * Formats: pcm holds float samples (16 kHz mono); a frame is W x H x 3 bytes of
 * RGB24, row-major.
 *
 * No function lets an exception out. Failures return NULL or -1 and leave a text
 * for the calling thread in zo_stream_last_error(), which no stream function
 * clears: it keeps the last failure's text also after later successful calls.
 * Texts and samples the caller passes are borrowed for the call. One thread at a
 * time uses a stream, and runs on one stream do not overlap.
 */
#ifndef ZO_STREAM_H
#define ZO_STREAM_H

#include <stdint.h>

#include "zo/zo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zo_stream zo_stream;

/* Called on the thread that runs zo_stream_run, once per delivered frame in order:
 * index counts delivered frames from 0; frame (W x H x 3 bytes of RGB24) is
 * borrowed for the call only. */
typedef void (*zo_stream_frame_cb)(void* user, int index, const uint8_t* frame, int w, int h);

/* Opens bundle_dir for streaming with the fca audio encoder at w2v_onnx. threads
 * above 0 is the intra-op thread count of the director and the fca networks; 0 or
 * less takes the worker pool's size (the director then uses at most 2). skip: the
 * leading audio frames that are computed but not delivered (0 or more). scale
 * multiplies every fca delta. Returns a stream the caller owns (release it with
 * zo_stream_destroy), or NULL. */
ZO_API zo_stream* zo_stream_create(const char* bundle_dir, const char* w2v_onnx, int threads, int skip, float scale);

/* Renders the n samples of pcm: T = (n + 639) / 640 audio frames, of which the
 * last T - skip are pasted and handed to callback (NULL: rendered and pasted
 * only) with user. Output frame j shows driver frame (j + skip) mod NT. Returns
 * the frames delivered, 0 for an empty clip or one no longer than skip, or -1 (the
 * frames delivered before a failure stay delivered). */
ZO_API int zo_stream_run(zo_stream* s, const float* pcm, int n, zo_stream_frame_cb callback, void* user);

/* Frame width W and height H; 0 for NULL. */
ZO_API int zo_stream_width(const zo_stream* s);
ZO_API int zo_stream_height(const zo_stream* s);

/* The calling thread's last stream failure ("" when none). Owned by the library;
 * valid until the next failing stream call on this thread. */
ZO_API const char* zo_stream_last_error(void);

/* Releases a stream, its fca model and its context; NULL is ignored. */
ZO_API void zo_stream_destroy(zo_stream* s);

#ifdef __cplusplus
}
#endif

#endif
