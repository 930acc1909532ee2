// Creating and destroying a stream: its own context, its fca model and the target
// keypoints, all read from the one directory its context opened.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "audio/zo_fca_within.h"
#include "base/zo_file.h"
#include "bundle/zo_bundle.h"
#include "frame/zo_capi_ctx.h"
#include "session/zo_stream.h"

namespace zo::stream {
namespace {

constexpr char kRenderModel[] = "render";
constexpr char kFcaNetwork[] = "fca_stream.onnx";
constexpr char kTargetMember[] = "xs_target.bin";
constexpr char kTargetRefusal[] = "zo_stream_create: cannot read xs_target.bin (NT*63 f32)";

// Reads the first `bytes` of the regular file `name` of root, opened beneath it,
// into out; false when it cannot be opened there or ends sooner. A longer file is
// accepted.
bool readPrefix(const file::Root& root, const std::string& name, void* out, size_t bytes) {
  const file::Fd fd = file::openRegularBeneath(root, name);
  if (!fd.ok()) return false;
  auto* dst = static_cast<char*>(out);
  size_t got = 0;
  while (got < bytes) {
    const ssize_t r = ::read(fd.get(), dst + got, bytes - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

zo_stream* create(const char* bundleDir, const char* w2v, int threads, int skip, float scale) {
  capi::ErrorText& err = g_err();
  if (skip < 0) {
    err.set("zo_stream_create: skip must be 0 or more");
    return nullptr;
  }
  auto s = std::make_unique<zo_stream>();
  s->skip = skip;
  s->scale = scale;
  s->ctx.reset(zo_create(bundleDir, kRenderModel, threads, ""));
  if (!s->ctx) {
    err.set(zo_last_error());  // already "zo_create: " and the failure
    return nullptr;
  }
  s->NT = zo_nt(s->ctx.get());
  s->W = zo_width(s->ctx.get());
  s->H = zo_height(s->ctx.get());
  s->crop = zo_crop(s->ctx.get());
  // The directory the context read its manifest from (for a packed bundle, where it
  // was unpacked), whatever the bundle's name leads to by now.
  const file::Root& root = *s->ctx->manifest.root;
  s->fca.reset(fca::createWithin(w2v, root, kFcaNetwork, threads));
  if (!s->fca) {
    err.set(zo_fca_last_error());  // already "zo_fca_create: " and the failure
    return nullptr;
  }
  s->xsTarget.resize(static_cast<size_t>(s->NT) * kKp);
  if (!readPrefix(root, resolveMemberName(root, kTargetMember), s->xsTarget.data(),
                  s->xsTarget.size() * sizeof(float))) {
    err.set(kTargetRefusal);
    return nullptr;
  }
  return s.release();
}

}  // namespace

capi::ErrorText& g_err() {
  thread_local capi::ErrorText err;
  return err;
}

}  // namespace zo::stream

extern "C" {

zo_stream* zo_stream_create(const char* bundle_dir, const char* w2v_onnx, int threads, int skip, float scale) {
  return zo::capi::guarded(zo::stream::g_err(), "zo_stream_create", static_cast<zo_stream*>(nullptr),
                           [&] { return zo::stream::create(bundle_dir, w2v_onnx, threads, skip, scale); });
}

int zo_stream_width(const zo_stream* s) { return s ? s->W : 0; }
int zo_stream_height(const zo_stream* s) { return s ? s->H : 0; }

const char* zo_stream_last_error(void) { return zo::stream::g_err().get(); }

void zo_stream_destroy(zo_stream* s) { delete s; }

}  // extern "C"
