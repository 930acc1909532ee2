// One run of a stream: the clip's deltas at once, the driver-frame walk, and the
// producer thread that renders ahead while this thread pastes and calls back.
#include <exception>
#include <string>
#include <thread>

#include "frame/zo_capi_ctx.h"
#include "session/zo_stream.h"
#include "session/zo_stream_ring.h"

namespace zo::stream {
namespace {

constexpr char kRunFailed[] = "zo_stream_run: render/paste failed";

// Renders every crop of the walk into the ring, in order, until it is done or the
// run has failed. A failed render fails the run with the context's text for it.
void produce(zo_ctx* ctx, const Walk& walk, CropRing& ring) noexcept {
  try {
    for (int32_t j = 0; j < walk.count() && !ring.failed(); ++j) {
      const size_t row = static_cast<size_t>(j) * kKp;
      const float* crop = zo_render_kp_crop(ctx, walk.si[static_cast<size_t>(j)], &walk.xs[row], &walk.xd[row]);
      if (!crop) {
        ring.fail(zo_last_error());
        break;
      }
      if (!ring.put(crop)) break;
    }
  } catch (...) {
    ring.fail(capi::whatOf(std::current_exception()));
  }
  ring.finish();
}

// The producer thread of one run, always joined: should this thread leave early,
// the ring fails first so that a producer waiting for space wakes and ends.
class Producer {
 public:
  Producer(zo_ctx* ctx, const Walk& walk, CropRing& ring)
      : ring_(ring), thread_([ctx, &walk, &ring] { produce(ctx, walk, ring); }) {}
  ~Producer() {
    if (!thread_.joinable()) return;
    ring_.fail("the run was abandoned");
    thread_.join();
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  void join() { thread_.join(); }

 private:
  CropRing& ring_;
  std::thread thread_;
};

int run(zo_stream& s, const float* pcm, int n, zo_stream_frame_cb callback, void* user) {
  capi::ErrorText& err = g_err();
  const int64_t T = audioFrames(n);
  if (T > 0 && !pcm) {
    err.set("zo_stream_run: NULL pcm");
    return -1;
  }
  std::vector<float> deltas(static_cast<size_t>(T) * kKp, 0.0f);
  if (zo_fca_deltas(s.fca.get(), pcm, n, deltas.data(), static_cast<int32_t>(T)) != T) {
    err.set(std::string("zo_fca_deltas: ") + zo_fca_last_error());
    return -1;
  }
  if (T - s.skip <= 0) return 0;
  const Walk walk = walkDriverFrames(deltas.data(), T, s.xsTarget.data(), s.NT, s.skip, s.scale);
  return runWalk(s, walk, callback, user);
}

}  // namespace

int64_t audioFrames(int64_t n) { return n < 1 ? 0 : (n + kFrameSamples - 1) / kFrameSamples; }

Walk walkDriverFrames(const float* deltas, int64_t T, const float* xsTarget, int32_t NT, int32_t skip, float scale) {
  Walk w;
  const int64_t count = T - skip;
  if (count <= 0) return w;
  w.si.resize(static_cast<size_t>(count));
  w.xs.resize(static_cast<size_t>(count) * kKp);
  w.xd.resize(w.xs.size());
  int32_t d = 0;
  for (int64_t t = 0; t < T; ++t) {
    if (t >= skip) {
      const size_t j = static_cast<size_t>(t - skip);
      const float* target = xsTarget + static_cast<size_t>(d) * kKp;
      const float* delta = deltas + static_cast<size_t>(t) * kKp;
      w.si[j] = d;
      for (int k = 0; k < kKp; ++k) {
        const float moved = scale * delta[k];  // rounded before the addition
        w.xs[j * kKp + k] = target[k];
        w.xd[j * kKp + k] = moved + target[k];
      }
    }
    d = NT > 1 ? (d + 1) % NT : 0;
  }
  return w;
}

int runWalk(zo_stream& s, const Walk& walk, zo_stream_frame_cb callback, void* user) {
  zo_ctx* ctx = s.ctx.get();
  CropRing ring(static_cast<size_t>(s.crop) * static_cast<size_t>(s.crop) * 3);
  std::vector<uint8_t> frame(static_cast<size_t>(s.W) * static_cast<size_t>(s.H) * 3);
  int delivered = 0;
  {
    Producer producer(ctx, walk, ring);
    for (int32_t j = 0; j < walk.count(); ++j) {
      const float* crop = ring.take();
      if (!crop) break;
      if (zo_paste_crop(ctx, walk.si[static_cast<size_t>(j)], crop, frame.data(), frame.size()) != 1) {
        ring.fail(zo_last_error());
        break;
      }
      ring.release();
      // Outside the ring's lock, with the slot already free: the producer renders on.
      if (callback) callback(user, j, frame.data(), s.W, s.H);
      delivered += 1;
    }
    producer.join();
  }
  if (ring.failed()) {
    g_err().set(std::string(kRunFailed) + ": " + ring.cause());
    return -1;
  }
  return delivered;
}

}  // namespace zo::stream

extern "C" int zo_stream_run(zo_stream* s, const float* pcm, int n, zo_stream_frame_cb callback, void* user) {
  zo::capi::ErrorText& err = zo::stream::g_err();
  if (!s) {
    err.set("zo_stream_run: NULL stream");
    return -1;
  }
  return zo::capi::guarded(err, "zo_stream_run", -1, [&] { return zo::stream::run(*s, pcm, n, callback, user); });
}
