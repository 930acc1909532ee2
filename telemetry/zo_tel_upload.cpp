/*
 * Sends the queued snapshots as one JSON batch and removes them once the server answers 200. A
 * flush first checks a copy of the settings, then queues a fresh snapshot and copies the queue
 * under the state lock, and posts with both mutexes released, so recording can go on during a slow
 * transfer. Any other outcome leaves the queue in place, and a later flush sends it again.
 */
#include "telemetry/zo_tel_upload.h"

#include <cstring>
#include <memory>

#include "base/zo_log.h"
#include "telemetry/zo_tel_json.h"
#include "telemetry/zo_tel_snapshot.h"

namespace zo::tel {

namespace {

// Also the value of a successful flush, so a caller cannot tell "uploads off" from "sent" by the
// result.
constexpr int32_t kOff = 0;
constexpr int32_t kNotConfigured = -1;
constexpr int32_t kPostFailed = -2;
constexpr int32_t kRefusedStatus = -3;
constexpr int32_t kStatusOk = 200;

// What a flush needs of the settings, copied under their mutex.
struct UploadSettings {
  Uploads uploads = Uploads::NotConfigured;
  std::string token;
  bool base_allowed = false;
};

UploadSettings copy_upload_settings(Settings& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  // Only the verdict on the base is kept; do_post reads the address itself later.
  return UploadSettings{s.uploads, s.token, server_base_allowed(s.server_base)};
}

// The queued snapshots, oldest first, and the number of the newest among them.
struct Batch {
  std::string json;
  uint64_t last_seq = 0;
};

Batch queue_and_collect(TelState& st, Settings& s) {
  // One lock spans building, queueing and copying, so last_seq belongs to exactly the snapshots in
  // the batch.
  std::lock_guard<std::mutex> lock(st.mu);
  enqueue(st, build_snapshot(st, s));
  Batch batch;
  // Two brackets plus a comma per entry, one more than needed: entries of 10 and 20 bytes reserve
  // 34 for 33 written.
  size_t bytes = 2;
  for (const Pending& p : st.queue) bytes += p.json.size() + 1;
  batch.json.reserve(bytes);
  batch.json += '[';
  for (const Pending& p : st.queue) {
    if (batch.json.size() > 1) batch.json += ',';
    batch.json += p.json;
  }
  batch.json += ']';
  // The queue cannot be empty here, since a snapshot was just added.
  batch.last_seq = st.queue.back().seq;
  return batch;
}

// The token is escaped as a string, but the batch is already a JSON array and goes in raw. The
// fixed text and quotes take 21 of the 32 spare bytes.
std::string upload_body(const std::string& token, const std::string& batch) {
  std::string body;
  body.reserve(batch.size() + token.size() + 32);
  body += "{\"token\":";
  append_string(body, token);
  body += ",\"batch\":";
  body += batch;
  body += '}';
  return body;
}

}  // namespace

int32_t do_post(Settings& s, const std::string& path, const std::string& aux, const std::string& body,
                std::string& response) {
  // Copied out so the transport runs without s.mu; a callback that needs the settings mutex would
  // otherwise deadlock.
  zo_tel_transport_fn transport = nullptr;
  void* user = nullptr;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    transport = s.transport;
    user = s.user;
    url = s.server_base;
  }
  if (!transport) return kPostFailed;
  // Checked again here: the flush checked the base it read, this may be newer.
  if (!server_base_allowed(url)) return kPostFailed;
  url += path;
  constexpr size_t kCapacity = ZO_TEL_RESPONSE_CAPACITY;
  const std::unique_ptr<char[]> buffer(new char[kCapacity]());
  const int32_t status = transport(user, url.c_str(), aux.c_str(), body.c_str(), buffer.get(), kCapacity);
  // On a failed post the caller's response keeps its earlier content.
  if (status < 0) return kPostFailed;
  // A reply that fills the buffer need not end in a NUL.
  response.assign(buffer.get(), ::strnlen(buffer.get(), kCapacity));
  return status;
}

int32_t transport_post(Settings& s, const std::string& path, const std::string& aux, const std::string& body,
                       std::string& response) {
  return do_post(s, path, aux, body, response);
}

int32_t flush(TelState& st, Settings& s) {
  const UploadSettings set = copy_upload_settings(s);
  // These tests come before the snapshot is queued, so a flush that may not send does not grow the
  // queue.
  if (set.uploads == Uploads::NotConfigured) return kNotConfigured;
  if (set.uploads == Uploads::Off) return kOff;
  if (set.token.empty()) return kNotConfigured;
  if (!set.base_allowed) {
    // The value itself is not printed: a refused base may carry user info.
    zo::log::once("tel-server-base",
                  "[zo] telemetry: uploads refused: ZO_TEL_SERVER_BASE must be an https:// address, "
                  "or http:// to the loopback address");
    return kNotConfigured;
  }

  const Batch batch = queue_and_collect(st, s);
  const std::string body = upload_body(set.token, batch.json);
  std::string response;
  const int32_t status = transport_post(s, kIngestPath, std::string(), body, response);
  // Both failures return before the removal, so nothing sent without a 200 is lost from the queue,
  // except by its capacity limit.
  if (status < 0) return kPostFailed;
  if (status != kStatusOk) return kRefusedStatus;
  // Goes by number, not by count: the queue may have grown or dropped entries during the post.
  remove_sent(st, batch.last_seq);
  return 0;
}

}  // namespace zo::tel
