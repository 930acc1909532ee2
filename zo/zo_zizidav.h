/* Teeth borrow: the member slots of a bundle, the carriage (which teeth members a
 * bundle has and where), and the loaded, checked members with one accessor per
 * field, the reordering of a decoded bank from track order to donor order, and the
 * one-shot run of the teeth pass over a whole clip.
 *
 * No function throws or keeps a last-error text. Functions that can fail copy
 * their message into the caller's buffer err of capacity errlen: nothing is
 * written when err is null or errlen is 0 or less, else at most errlen - 1
 * characters, the rest of the buffer zero. Handles are opaque; close accepts
 * null. Pointers an accessor returns point into the handle (or static storage),
 * must not be freed and stay valid until the handle is closed, except the text of
 * zo_zizidav_carriage_path, which its next call on the same handle replaces.
 * Calls on one handle may overlap only when none of them is a close or
 * zo_zizidav_carriage_path. Everything passed in stays the caller's. */
#ifndef ZO_ZIZIDAV_H
#define ZO_ZIZIDAV_H

#include <stdint.h>

#include "zo/zo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zo_zizidav_carriage zo_zizidav_carriage;
typedef struct zo_zizidav_members zo_zizidav_members;

/* ---- slots: "bank_track", "bank_sidecar", "head_weights", "head_config" */

/* 4. */
ZO_API int zo_zizidav_slot_count(void);
/* The slot key at index (static text); null for an index outside 0..3. */
ZO_API const char* zo_zizidav_slot_key(int index);

/* ---- carriage */

/* A new handle for the bundle directory or packed container bundle_dir (borrowed
 * for the call); null only for a null path or when memory runs out. A bundle that
 * cannot be resolved gives a handle with nothing usable: complete 0 and all four
 * slots missing, with empty paths. */
ZO_API zo_zizidav_carriage* zo_zizidav_carriage_open(const char* bundle_dir);
ZO_API void zo_zizidav_carriage_close(zo_zizidav_carriage* c);
/* 1 when all four members open for reading; 0 otherwise or for null. */
ZO_API int zo_zizidav_carriage_complete(const zo_zizidav_carriage* c);
/* 1 when the bundle manifest declares a "zizidav" object; 0 otherwise or for null. */
ZO_API int zo_zizidav_carriage_declared(const zo_zizidav_carriage* c);
/* The slot's path, copied into the handle's text (empty for a text that is no
 * slot key, or a slot refused for its name or links); the static empty text for a
 * null handle or key. */
ZO_API const char* zo_zizidav_carriage_path(zo_zizidav_carriage* c, const char* slot);
/* Missing members, 0 to 4; 0 for null. */
ZO_API int zo_zizidav_carriage_missing_count(const zo_zizidav_carriage* c);
/* The slot key of the index-th missing member, slot order; null for a null
 * handle or an index outside 0 .. count - 1. */
ZO_API const char* zo_zizidav_carriage_missing(const zo_zizidav_carriage* c, int index);

/* ---- members */

/* Loads and checks the four teeth members of bundle_dir (borrowed). Null on any
 * failure, with the message in err; err is not touched on success. */
ZO_API zo_zizidav_members* zo_zizidav_members_open(const char* bundle_dir, char* err, int errlen);
ZO_API void zo_zizidav_members_close(zo_zizidav_members* m);
/* Copies each stored patch of the track-ordered bank `track` (read) to its donor
 * position in `donor` (written); both hold zo_zizidav_members_band_bytes bytes
 * and must not overlap. 0 on success, 1 on failure with the message in err. */
ZO_API int zo_zizidav_members_reorder(const zo_zizidav_members* m, const uint8_t* track, uint8_t* donor, char* err,
                                      int errlen);
/* n_donors x band_h x band_w x 3, in 64 bits; 0 for null. */
ZO_API int64_t zo_zizidav_members_band_bytes(const zo_zizidav_members* m);

/* Field accessors; each gives 0, null or the empty text for a null handle. */
ZO_API int zo_zizidav_members_n_donors(const zo_zizidav_members* m);
/* 2 x n_donors doubles, x then y per donor. */
ZO_API const double* zo_zizidav_members_cent(const zo_zizidav_members* m);
/* 2 doubles, x then y. */
ZO_API const double* zo_zizidav_members_c_canon(const zo_zizidav_members* m);
/* n_donors doubles. */
ZO_API const double* zo_zizidav_members_aperture(const zo_zizidav_members* m);
/* 12 int32: canvas_w, canvas_h, window_x0, window_y0, window_w, window_h, pad,
 * band_r0, band_r1, band_c0, band_c1, shift_margin. */
ZO_API const int32_t* zo_zizidav_members_stamp(const zo_zizidav_members* m);
/* The head-weights member's bytes; null when it is empty. */
ZO_API const uint8_t* zo_zizidav_members_head_pt(const zo_zizidav_members* m);
ZO_API int zo_zizidav_members_head_pt_len(const zo_zizidav_members* m);
ZO_API const char* zo_zizidav_members_head_json(const zo_zizidav_members* m);
ZO_API const char* zo_zizidav_members_manifest_json(const zo_zizidav_members* m);
ZO_API const char* zo_zizidav_members_bank_track_path(const zo_zizidav_members* m);
ZO_API const char* zo_zizidav_members_bank_container(const zo_zizidav_members* m);
ZO_API const char* zo_zizidav_members_bank_codec(const zo_zizidav_members* m);
ZO_API const char* zo_zizidav_members_bank_pix_fmt(const zo_zizidav_members* m);
ZO_API const char* zo_zizidav_members_bank_packing(const zo_zizidav_members* m);
/* The stored patch's width and height in pixels. */
ZO_API int zo_zizidav_members_band_w(const zo_zizidav_members* m);
ZO_API int zo_zizidav_members_band_h(const zo_zizidav_members* m);

/* ---- one-shot run */

/* Runs the teeth pass once over a clip of n canvases and returns every frame's
 * mouth window. Inputs (read, borrowed for the call) are the fields of the loaded
 * members: the donor-ordered bank (n_donors x band_h x band_w x 3 bytes, as the
 * bank track decoder gives it), cent (2 x n_donors doubles, x then y), c_canon (2),
 * aperture (n_donors), stamp (12 int32), head_pt (head_pt_len bytes) and head_json
 * (NUL-terminated); frames (n x canvas_h x canvas_w x 3 bytes, RGB), masks (n x
 * canvas_h x canvas_w bytes, each canvas's delivered mouth mask) and shifts (n
 * (row, column) int32 pairs; a pair whose row is -10000, or a null shifts, derives
 * the frame's shift from its mask). Outputs (written): out_windows (n x window_h x
 * window_w x 3 bytes) and out_flags (n int32): flag i is 0 when window i holds
 * frame i's window, 1 when frame i was skipped (its window untouched). Returns 0
 * when every frame produced its result, 1 on failure with the message in err
 * (windows and flags written before it stay written). */
ZO_API int zo_zizidav_run_shift(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                                const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                                const char* head_json, const uint8_t* frames, const uint8_t* masks,
                                const int32_t* shifts, int n, uint8_t* out_windows, int32_t* out_flags, char* err,
                                int errlen);
/* zo_zizidav_run_shift with every shift derived from its mask. */
ZO_API int zo_zizidav_run(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                          const char* head_json, const uint8_t* frames, const uint8_t* masks, int n,
                          uint8_t* out_windows, int32_t* out_flags, char* err, int errlen);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
