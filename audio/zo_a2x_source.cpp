// The a2x engine behind the motion-source call shape.
#include "audio/zo_a2x_engine.h"
#include "audio/zo_motion_source.h"
#include "zo/zo_a2x.h"

namespace zo {
namespace {

zo_a2x* engine(void* h) { return static_cast<zo_a2x*>(h); }

// The engine's text outlives a success; the session reads it after each avail and
// pull, so each starts without one and what is left afterwards is that call's.
void freshError() { a2x::g_err().clear(); }

constexpr MotionSourceOps kA2x = {
    "zo_a2x",
    [](const char* dir, int32_t threads, const char*) -> void* { return zo_a2x_create(dir, threads); },
    [](void* h, int32_t v) { zo_a2x_set_eager(engine(h), v); },
    [](void* h, int32_t start, int32_t dir, int32_t mode) { zo_a2x_reset(engine(h), start, dir, mode); },
    [](void* h, const float* s, int32_t n) { return zo_a2x_push(engine(h), s, n); },
    [](void* h) { zo_a2x_finish(engine(h)); },
    [](void* h) {
      freshError();
      return zo_a2x_avail(engine(h));
    },
    [](void* h, int32_t* idx, float* xs, float* xd, int32_t max) {
      freshError();
      return zo_a2x_pull(engine(h), idx, xs, xd, max);
    },
    [](void* h) { return zo_a2x_total(engine(h)); },
    [] { return zo_a2x_last_error(); },
    [](void* h) { zo_a2x_destroy(engine(h)); },
};

}  // namespace

const MotionSourceOps& a2xMotionSource() { return kA2x; }

}  // namespace zo
