// The motion pipeline behind the motion-source call shape.
#include "audio/zo_motion_source.h"
#include "zo/zo_motion.h"

namespace zo {
namespace {

// Valid only for handles that this table's create returned, since the cast back from void* is
// unchecked.
zo_motion* engine(void* h) { return static_cast<zo_motion*>(h); }

// Entries are positional and must follow the field order of MotionSourceOps. avail and total share
// one signature, as do finish and destroy, so swapping either pair would still compile.
constexpr MotionSourceOps kMotion = {
    "zo_motion",
    [](const char* dir, int32_t threads, const char* ep) -> void* { return zo_motion_create(dir, threads, ep); },
    [](void* h, int32_t v) { zo_motion_set_eager(engine(h), v); },
    [](void* h, int32_t start, int32_t dir, int32_t mode) { zo_motion_reset(engine(h), start, dir, mode); },
    [](void* h, const float* s, int32_t n) { return zo_motion_push(engine(h), s, n); },
    [](void* h) { zo_motion_finish(engine(h)); },
    [](void* h) { return zo_motion_avail(engine(h)); },
    [](void* h, int32_t* idx, float* xs, float* xd, int32_t max) { return zo_motion_pull(engine(h), idx, xs, xd, max); },
    [](void* h) { return zo_motion_total(engine(h)); },
    [] { return zo_motion_last_error(); },
    [](void* h) { zo_motion_destroy(engine(h)); },
};

}  // namespace

// The table has static storage, so a MotionSource can keep its address for as long as it lives.
const MotionSourceOps& motionMotionSource() { return kMotion; }

}  // namespace zo
