// The bundle and prior functions: bundle paths and member names resolved for the
// host, and the streamed warp prior read through a cursor of its own.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/zo_file.h"
#include "base/zo_text.h"
#include "bundle/zo_member_io.h"
#include "bundle/zo_wqx.h"
#include "frame/zo_capi_ctx.h"

// Fields in this order, destroyed in reverse: backend, cursor (its producer thread
// stopped and joined), manifest.
struct zo_prior {
  zo::Manifest manifest;
  std::unique_ptr<zo::DriverCursor> cursor;
  std::string backend;  // the cursor's source name
};

namespace {

using zo::capi::ErrorText;
using zo::capi::g_err;
using zo::capi::guarded;

// Prior cursor geometry when the caller leaves it open.
constexpr int kDefaultLookAhead = 2;
constexpr int kDefaultHistory = 0;

// More frames decoded ahead, or kept behind, than the prior holds add nothing but
// memory: whatever the host asks for, neither exceeds the prior's frame count.
int boundByFrames(int frames, int nt) { return std::min(frames, nt); }

// Copies s and its terminating zero into out when they fit in cap bytes.
bool copyOut(const std::string& s, char* out, size_t cap) {
  if (s.size() >= cap) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

extern "C" {

int zo_bundle_resolve_handle(const char* path, char* out, size_t cap) {
  ErrorText& err = g_err();
  return guarded(err, "zo_bundle_resolve_handle", -1, [&] {
    err.clear();
    if (!out || cap == 0 || !path) return -1;
    out[0] = '\0';
    if (!copyOut(zo::resolveBundlePath(path), out, cap)) {
      err.set("zo_bundle_resolve_handle: buffer too small");
      return -1;
    }
    return 1;
  });
}

int zo_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) {
  ErrorText& err = g_err();
  return guarded(err, "zo_bundle_resolve_member", -1, [&] {
    if (!bundle || !member || !out || cap == 0) return -1;
    out[0] = '\0';
    // The container's own rule for member paths: nothing that leaves the bundle.
    if (!zo::wqx::isSafeMemberName(member)) {
      err.set("zo_bundle_resolve_member: the member name must be a relative path inside the bundle");
      return -1;
    }
    // The bundle opened once: the member is chosen and opened in that one directory.
    const zo::file::Root root = zo::resolveBundleRoot(bundle);
    const std::string name = zo::resolveMemberName(root, member);
    if (!copyOut(root.pathOf(name), out, cap)) return -1;
    // Opened as every reader opens a member: a link that leads out of the bundle is
    // refused, not reported as a member that is there, and a FIFO, a directory or a
    // device is no member a reader could read (it is told from its kind, unopened).
    zo::file::Failure why;
    if (zo::file::openRegularBeneath(root, name, &why).ok()) return 1;
    if (!why.outside) return 0;
    out[0] = '\0';
    err.set("zo_bundle_resolve_member: " + zo::member::outsideRefusal(root, name));
    return -1;
  });
}

zo_prior* zo_prior_open(const char* bundle_dir, int lookAhead, int history) {
  ErrorText& err = g_err();
  return guarded(err, "zo_prior_open", static_cast<zo_prior*>(nullptr), [&]() -> zo_prior* {
    err.clear();
    if (!bundle_dir) {
      err.set("zo_prior_open: NULL bundle_dir");
      return nullptr;
    }
    auto p = std::make_unique<zo_prior>();
    p->manifest = zo::loadManifest(bundle_dir);
    const int nt = p->manifest.NT;
    p->cursor = zo::DriverCursor::openPrior(p->manifest, boundByFrames(lookAhead > 0 ? lookAhead : kDefaultLookAhead, nt),
                                            boundByFrames(history >= 0 ? history : kDefaultHistory, nt));
    p->backend = p->cursor->name;
    return p.release();
  });
}

size_t zo_prior_row_bytes(const zo_prior* p) { return p ? p->cursor->frameBytes : 0; }

int zo_prior_row(zo_prior* p, int si, uint8_t* out, size_t cap) {
  ErrorText& err = g_err();
  return guarded(err, "zo_prior_row", 0, [&] {
    err.clear();
    if (!p || !out) {
      err.set("zo_prior_row: NULL prior/out");
      return 0;
    }
    const size_t n = p->cursor->frameBytes;
    if (cap < n) {
      err.set(zo::text::format("zo_prior_row: cap %zu < row bytes %zu", cap, n));
      return 0;
    }
    if (si < 0 || si >= p->manifest.NT) {
      err.set("zo_prior_row: si outside [0, NT)");
      return 0;
    }
    p->cursor->pullAt(si, out);
    return 1;
  });
}

const char* zo_prior_backend(const zo_prior* p) { return p ? p->backend.c_str() : ""; }

void zo_prior_close(zo_prior* p) { delete p; }

}  // extern "C"
