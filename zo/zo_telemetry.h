/* Telemetry: usage values the host records by name, a JSON snapshot of device
 * facts and those values, a queue of at most 256 pending snapshots, and their
 * upload through a POST callback that the host installs. The library opens no
 * connection and starts no thread for this; every call runs on the caller's
 * thread and may come from any thread at any time.
 *
 * Upload settings come from the environment, read at every flush (and the
 * version text at every snapshot):
 *   ZO_TEL_UPLOADS      "1" uploads on, "0" off; unset (or anything else): not
 *                       configured, and zo_tel_flush returns -1
 *   ZO_TEL_TOKEN        credential sent in every upload body; none built in
 *   ZO_TEL_SERVER_BASE  put in front of "/v1/telemetry/ingest"; none built in;
 *                       must be https://, or http:// to the loopback address
 *   ZO_TEL_VERSION      written as "sdk_version" in every snapshot
 */
#ifndef ZO_TELEMETRY_H
#define ZO_TELEMETRY_H

#include <stddef.h>
#include <stdint.h>

#include "zo/zo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the reply buffer handed to the transport. */
#define ZO_TEL_RESPONSE_CAPACITY 65536

/* The host's POST: performs one request and returns the reply's status code
 * (0 or more), or a negative number when the request failed.
 *   user      the pointer given to zo_tel_set_transport, handed back unchanged
 *   url       borrowed for the call: server base + "/v1/telemetry/ingest"
 *   aux       borrowed for the call: always the empty text for uploads
 *   body      borrowed for the call: the JSON request body, NUL-terminated
 *   response  borrowed for the call: capacity bytes, zero-filled; the callback
 *             may write the reply's text there (the library reads at most
 *             capacity bytes, so a terminating NUL is optional)
 * It runs with no library lock held and may call telemetry functions itself. */
typedef int32_t (*zo_tel_transport_fn)(void* user, const char* url, const char* aux,
                                       const char* body, char* response, size_t capacity);

/* Installs (or, with null, removes) the upload callback and its user pointer,
 * replacing earlier ones. user stays the host's; it is only handed back. */
ZO_API void zo_tel_set_transport(zo_tel_transport_fn transport, void* user);

/* Stores value under name; the last value recorded under a name wins. name is
 * borrowed for the call (copied); a null or empty name is ignored. */
ZO_API void zo_tel_record(const char* name, double value);

/* Stores text under name (an empty text too). Both are borrowed for the call
 * (copied); a null or empty name, or a null text, is ignored. */
ZO_API void zo_tel_record_str(const char* name, const char* text);

/* The pending report {"queued":N,"snapshot":{...}} with a fresh snapshot, which
 * is not queued. The text is owned by the library for the calling thread and
 * stays valid until the next call on that thread or the thread's end; null
 * only when memory ran out. */
ZO_API const char* zo_tel_pending_json(void);

/* Queues a snapshot and uploads the queue through the transport. Returns
 *    0  uploads switched off (nothing queued or sent), or status 200 (the
 *       snapshots it sent are removed from the queue)
 *   -1  settings not supplied, no token, or a refused server base (nothing queued)
 *   -2  no transport, or the transport failed (queue kept)
 *   -3  any status other than 200 (queue kept) */
ZO_API int32_t zo_tel_flush(void);

#ifdef __cplusplus
} /* extern "C" */

#include <string>

namespace zo::tel {

/* A fresh snapshot text; nothing is queued. Throws std::bad_alloc only. */
ZO_API std::string snapshot_json();

}  // namespace zo::tel
#endif

#endif
