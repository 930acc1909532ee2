/* The utterance session: real-time speech in, finished frames out.
 *
 * A host creates a session over a context (zo/zo.h), pushes 16 kHz mono speech as
 * 16-bit samples, ends or interrupts utterances, and pulls RGB24 frames of the
 * context's canvas size (W x H x 3 bytes). Between utterances the session plays
 * the bundle's idle loop (bare driver frames); during speech the face follows the
 * audio; after an utterance, and after an interruption, it eases back to the idle
 * loop over a few ramp frames. The host's pulling paces everything: at most 8
 * finished frames wait.
 *
 * The motion engine is chosen by the motion directory: the a2x engine when it holds
 * a2x_enc_stream.onnx, else the motion pipeline. It is built on a thread of the
 * session after zo_utt_create returns; frames can be pulled at once (idle), and
 * zo_utt_ready tells when speech can flow.
 *
 * Calling order: create, poll zo_utt_ready until 1, push audio / end / interrupt as
 * the conversation goes, pull frames at the display rate, destroy the session. A
 * context released first (zo_destroy) lives on until the session is destroyed.
 * While a session runs, the context's frame functions refuse, and a context
 * serves one session at a time.
 *
 * Threads: every function but zo_utt_destroy may be called from any thread, and at
 * the same time as the others: audio may arrive on one thread (push, end,
 * interrupt) while another pulls frames. zo_utt_destroy is the session's last call:
 * no other call on it may run alongside or after it.
 *
 * The end of an utterance: after zo_utt_end_utterance, once its audio has been
 * spoken, or silence_s after the latest push. Audio pushed after
 * zo_utt_end_utterance returns is the next utterance: it waits until the one ended
 * is over, its ramp included, and then opens with an onset of its own, also when
 * the engine failed the one ended. Audio pushed after a silence-decided end joins
 * the utterance while it is still being delivered, unless its engine failed. The
 * host sees the end in the frames it pulls: the last speech frame (kind 1) is
 * followed by the ramp (kind 2; none when the motion directory has no
 * xs_target.bin) and then by idle frames (kind 0); the first idle frame after
 * speech, like zo_utt_get_stats's state back at 0, says the utterance is over.
 * examples/live_session.c is such a host.
 *
 * No function lets an exception out. Failures leave a text for the calling thread
 * in zo_utt_last_error(). What the host passes stays the host's: audio is read
 * during the call, buffers are filled, nothing is kept.
 */
#ifndef ZO_UTT_H
#define ZO_UTT_H

#include <stdint.h>

#include "zo/zo.h"
#include "zo/zo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zo_utt zo_utt;

/* Read once by zo_utt_create; a field left at zero takes its default. */
typedef struct zo_utt_opts {
  const char* motion_dir;   /* required: the motion engine's directory, a path (not a member
                               name: for a packed bundle, the directory zo_bundle_resolve_handle
                               gives, then the member) */
  int threads;              /* engine intra-op threads; below 1: the context's */
  const char* ep;           /* provider text for the motion pipeline; NULL: "" */
  const char* steady_model; /* steady chunk renderer's model key; NULL or "": "b24_fp32"; "-": none.
                               ZO_STEADY_MODEL, when set, replaces it. A bundle without that
                               model renders frame by frame, without a message */
  int eager;                /* -2 hybrid eager; 1 or more sent to the engine as is; else unset
                               (hybrid when ZO_UTT_HYBRID is set, non-empty and not "0") */
  double silence_s;         /* an utterance ends this long after the latest push; 0: 0.6; negative: never */
  int ramp_frames;          /* ramp after an utterance; below 1: 6 */
  int interrupt_ramp_frames; /* ramp after an interruption; below 1: 4 */
} zo_utt_opts;

/* Filled by zo_utt_pull_frame. */
typedef struct zo_utt_frame_info {
  uint64_t seq;         /* order in which frames entered the output ring, from 0 */
  int32_t kind;         /* 0 idle (bare driver frame), 1 speech, 2 ramp */
  int32_t driver_frame; /* driver frame the frame was built on, in [0, NT) */
  int32_t onset;        /* speech: index within its utterance (0 first); else -1 */
} zo_utt_frame_info;

/* Filled by zo_utt_get_stats. */
typedef struct zo_utt_stats {
  uint64_t frames_pulled;
  uint64_t speech_frames_pulled;
  uint64_t onsets;               /* utterances whose first speech frame entered the ring */
  double last_onset_latency_ms;  /* first push of the latest such utterance to that frame */
  double render_ema_ms;          /* moving average of a speech frame's render and hand-off */
  int32_t state;                 /* scheduler: 0 idle, 1 starting, 2 speaking, 3 ramping */
} zo_utt_stats;

/* Creates a session over ctx, building the context's director first when it has
 * none. The session holds ctx until zo_utt_destroy, so zo_destroy may come first:
 * the context is freed when the last of the two is released. opts is read first,
 * during the call: a create refused on its options leaves the context as it was.
 * Returns a session the caller owns (release it with zo_utt_destroy), or NULL. */
ZO_API zo_utt* zo_utt_create(zo_ctx* ctx, const zo_utt_opts* opts);

/* zo_utt_create with every option zero but motion_dir (a NULL ctx is refused as
 * "zo_utt_open: NULL ctx"). */
ZO_API zo_utt* zo_utt_open(zo_ctx* ctx, const char* motion_dir);

/* 1 once the engine is built; 0 while it loads; -1 when it failed (the failure's
 * text is then the calling thread's last error) or for NULL. */
ZO_API int zo_utt_ready(zo_utt* u);

/* Appends n samples (each read as value / 32768) to the current utterance; n = 0
 * only marks a push. Returns 1, or 0 for NULL arguments or n < 0. Audio pushed
 * before zo_utt_ready is 1 is dropped. */
ZO_API int zo_utt_push_audio(zo_utt* u, const int16_t* samples, int n);

/* The current utterance ends once its audio has been spoken: the audio pushed up to
 * this call is its last, what is pushed after it opens the next. NULL is ignored. */
ZO_API void zo_utt_end_utterance(zo_utt* u);

/* Drops the pushed audio not yet spoken and every finished frame waiting; the face
 * eases back from the last frame pulled. Audio pushed after this call starts the
 * next utterance. NULL is ignored. */
ZO_API void zo_utt_interrupt(zo_utt* u);

/* Finished frames waiting to be pulled; 0 for NULL. */
ZO_API int zo_utt_frames_available(zo_utt* u);

/* Copies the oldest finished frame (W x H x 3 bytes) into buf (cap bytes) and
 * fills info when it is not NULL. Returns 1; 0 when no frame waits (no error
 * text), for NULL arguments, or for a too small cap (the frame stays). */
ZO_API int zo_utt_pull_frame(zo_utt* u, uint8_t* buf, uint64_t cap, zo_utt_frame_info* info);

/* Copies the counters and the scheduler state; nothing for NULL arguments. */
ZO_API void zo_utt_get_stats(zo_utt* u, zo_utt_stats* out);

/* Render and frame failures of the session, its motion engine's among them (audio
 * it refused; a call that failed, which ends the utterance with the frames it
 * gave: the audio pushed until the host ends that utterance, by its end call, the
 * silence time-out or an interruption, is dropped, and the engine is asked again
 * for the next one): their count through count (when not NULL) and the latest
 * one's text into text (at most cap - 1 bytes and a zero; nothing for NULL or
 * cap < 1). Returns -1 once a failure was fatal (the text is then also the calling
 * thread's last error), else 0; 0 for NULL. */
ZO_API int zo_utt_render_status(zo_utt* u, char* text, int cap, int64_t* count);

/* The calling thread's last failure of these functions ("" when none). Owned by
 * the library; valid until the next call on this thread that changes it. */
ZO_API const char* zo_utt_last_error(void);

/* Stops the session's threads, waiting for an engine still loading, and frees it.
 * No other call on u may run while it does, nor after. NULL is ignored. */
ZO_API void zo_utt_destroy(zo_utt* u);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZO_UTT_H */
