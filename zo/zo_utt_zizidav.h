/* Teeth borrow on an utterance session: frames whose mouth interior is borrowed
 * from a donor bank.
 *
 * The host loads a bundle's teeth members (zo/zo_zizidav.h), decodes the bank track
 * into donor order and hands the fields to zo_utt_zizidav_attach, which checks them
 * and plugs the teeth pass in between rendering and paste. From then on every
 * speech and ramp frame gets its mouth window from the pass, one frame later than
 * it would come without it. When the stage fails (a frame the pass skips, a failed
 * call) it trips: the session delivers no frame until the next attach, and
 * zo_utt_render_status reports the failure as fatal. One frame is lost, the one
 * the stage held when it failed; the frames after it come once an attach does.
 *
 * These functions keep no last-error text: the attach copies a refusal into the
 * caller's buffer err of capacity errlen (nothing for a null err or errlen < 1,
 * else at most errlen - 1 bytes and zeros to the end), and the reports copy their
 * texts by the same rule. Everything passed in is read during the call and stays
 * the caller's. */
#ifndef ZO_UTT_ZIZIDAV_H
#define ZO_UTT_ZIZIDAV_H

#include <stdint.h>

#include "zo/zo_export.h"
#include "zo/zo_utt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Arms (or re-arms) the session's teeth borrow from the loaded members' fields:
 * the donor-ordered bank (n_donors x stored_h x stored_w x 3 bytes), cent (2 x
 * n_donors doubles, x then y), c_canon (2), aperture (n_donors), stamp (12 int32),
 * head_pt (head_pt_len bytes), head_json and the bundle's manifest_json
 * (NUL-terminated). A re-attach replaces the borrow and clears the counters and a
 * trip; the frame the stage holds is finished with the borrow it went into and
 * delivered. Returns 0 when armed, 1 when refused (the session is then
 * unchanged). */
ZO_API int zo_utt_zizidav_attach(zo_utt* u, const uint8_t* bank, int n_donors, const double* cent,
                                 const double* c_canon, const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, int head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int errlen);

/* Frames composed and frames skipped since the latest attach (each pointer may be
 * NULL), and the latest skip reason or failure text into reason (cap bytes; may be
 * NULL). Returns 0 without a borrow (or for NULL u), 1 armed, -1 tripped. */
ZO_API int zo_utt_zizidav_stats(zo_utt* u, uint64_t* composed, uint64_t* skipped, char* reason, int cap);

/* The pass's synthesis weights: their mean, their largest value and the frames
 * they were taken over (each pointer may be NULL). Returns 1 once at least one
 * frame was measured, else 0 with nothing written. */
ZO_API int zo_utt_zizidav_synth_w(zo_utt* u, double* mean, double* max, uint64_t* frames);

/* The name of the mouth geometry chosen at the latest attach into text (cap
 * bytes). Returns 1 when a borrow is attached, else 0 (also for NULL u or text or
 * cap < 1, which write nothing). */
ZO_API int zo_utt_zizidav_geometry(zo_utt* u, char* text, int cap);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZO_UTT_ZIZIDAV_H */
