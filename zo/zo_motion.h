/* The motion pipeline: streamed 16 kHz mono speech becomes one driven keypoint
 * frame per 640 samples (25 fps). A spectral front end and a student speech
 * encoder turn blocks of 5 frames into conditioning rows; a motion generator turns
 * windows of 80 rows into motion records, cross-faded, smoothed and bounded; each
 * pulled frame is stitched from its record and the driver frame's source record.
 *
 * A motion directory holds meta.json (nt, n_src, n_emo, s_bridge, delta_pitch),
 * eleven headerless float32 tables, xs_target.bin and the networks
 * hubert_student.onnx, lmdm.onnx and stitch.onnx. ZO_MOTION_DUMP names a directory
 * for float32 dumps of the intermediate results.
 *
 * The functions follow the motion-source call shape of the a2x engine: create, set
 * the eager value, then per utterance reset, push, finish, avail, pull, total. One
 * thread at a time drives a handle. A null handle is safe everywhere. No function
 * lets an exception out; failures leave a text for the calling thread in
 * zo_motion_last_error(). Pointers the caller passes stay the caller's.
 */
#ifndef ZO_MOTION_H
#define ZO_MOTION_H

#include <stdint.h>

#include "zo/zo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zo_motion zo_motion;

/* Builds the engine from motion_dir: every file read and checked, the networks
 * opened and run once. threads < 1 means the pool size; ep is the provider text
 * ("" or null: the CPU provider; "coreml" or "coreml:" + cpu, gpu or ane). Returns
 * a handle the caller owns (release it with zo_motion_destroy), or null with the
 * last error set. Both texts are borrowed for the call. */
ZO_API zo_motion* zo_motion_create(const char* motion_dir, int32_t threads, const char* ep);

/* Starts an utterance: pending audio and frames are dropped; driver frames walk
 * from start (clamped to 0 .. nt - 1) in direction dir (< 0 backwards, else
 * forwards), mode 0 back and forth, any other mode around. */
ZO_API void zo_motion_reset(zo_motion* m, int32_t start, int32_t dir, int32_t mode);

/* 0: frames come when whole generator windows are ready; v > 0: a speculative
 * advance after every v new audio frames; v < 0: the engine picks that step (1 to
 * 8) from what an advance costs. Kept across resets. */
ZO_API void zo_motion_set_eager(zo_motion* m, int32_t v);

/* Appends n samples (n = 0 accepted). Returns 1, or 0 for a null handle or
 * samples or n < 0. Samples pushed after zo_motion_finish join the utterance,
 * whose total is then unknown (-1) again until the next zo_motion_finish. No work
 * is done here. */
ZO_API int32_t zo_motion_push(zo_motion* m, const float* pcm, int32_t n);

/* No more audio comes for this utterance; a second call does nothing. */
ZO_API void zo_motion_finish(zo_motion* m);

/* Runs the work the audio allows and returns the frames ready to pull (0 on a
 * failure, with the last error set). */
ZO_API int32_t zo_motion_avail(zo_motion* m);

/* Pulls up to max frames in order, each once: idx[k] (idx may be null) the driver
 * frame, xs[63k ..] its target keypoints, xd[63k ..] the driven keypoints; the
 * arrays hold max frames. Returns the frames written. A failure sets the last
 * error and returns the frames written before it (0 when none); the frame that
 * failed is pulled again by the next call. */
ZO_API int32_t zo_motion_pull(zo_motion* m, int32_t* idx, float* xs, float* xd, int32_t max);

/* -1 until zo_motion_finish (and after a later push), then the utterance's frame
 * count; -1 for null. */
ZO_API int32_t zo_motion_total(const zo_motion* m);

/* Driver frames (nt of meta.json); 0 for null. */
ZO_API int32_t zo_motion_nt(const zo_motion* m);

/* The calling thread's last failure of a zo_motion_ function. Owned by the
 * library; valid until the next call on this thread that changes it. */
ZO_API const char* zo_motion_last_error(void);

/* Releases the engine; null is accepted. */
ZO_API void zo_motion_destroy(zo_motion* m);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZO_MOTION_H */
