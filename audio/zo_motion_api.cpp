// The zo_motion functions of an utterance: reset, eager setting, push, finish,
// avail, pull and total, each guarding its body.
#include <algorithm>
#include <exception>

#include "audio/zo_motion_dump.h"
#include "audio/zo_motion_engine.h"

using namespace zo::motion;

void zo_motion::reset(int32_t start, int32_t dir, int32_t mode) {
  pcm.clear();  // keeps its capacity for the next utterance
  finished = false;
  total = -1;
  next_block = 0;
  cond.clear();
  cond_rows = 0;
  motion.clear();
  motion_rows = 0;
  chunks = 0;
  prev_motion = init_motion;
  final_ready = false;
  final_motion.clear();
  emitted = 0;
  have_ref_exp = false;
  pending_rows = 0;
  restore_pending = false;
  saved_rows = 0;
  eager_frames = 0;
  eager_limit = 0;
  chunk_ran = false;
  walk_idx = std::min(std::max(start, 0), nt - 1);
  walk_dir = dir < 0 ? -1 : 1;
  walk_mode = mode;
}

void zo_motion::dump(const char* name, const float* values, size_t n, bool append) const {
  if (dump_dir.empty()) return;
  dumpFloats(dump_dir, name, values, n, append ? DumpMode::append : DumpMode::replace);
}

extern "C" {

void zo_motion_reset(zo_motion* m, int32_t start, int32_t dir, int32_t mode) {
  if (m) m->reset(start, dir, mode);
}

void zo_motion_set_eager(zo_motion* m, int32_t v) {
  if (m) m->eager = v;
}

int32_t zo_motion_push(zo_motion* m, const float* pcm, int32_t n) {
  g_err().clear();
  if (!m || !pcm || n < 0) {
    g_err().set("zo_motion_push: bad args");  // a push after finish is taken (below)
    return 0;
  }
  return zo::capi::guarded(g_err(), "zo_motion_push", 0, [&] {
    m->pcm.insert(m->pcm.end(), pcm, pcm + n);
    // Audio after finish joins the utterance, as the a2x engine takes it: the
    // total is unknown again until the next finish.
    if (n > 0 && m->finished) m->reopen();
    return 1;
  });
}

void zo_motion_finish(zo_motion* m) {
  if (!m || m->finished) return;
  m->finish();
  if (m->dump_dir.empty()) return;
  // With dumps on, the remaining work runs now, so that cond.bin holds every row.
  zo::capi::guarded(g_err(), "zo_motion_finish", 0, [&] {
    m->catchUp(false);
    m->dump("/cond.bin", m->cond.data(), m->cond.size(), false);
    return 0;
  });
}

int32_t zo_motion_avail(zo_motion* m) {
  g_err().clear();
  if (!m) return 0;
  return zo::capi::guarded(g_err(), "zo_motion_avail", 0, [&] {
    m->catchUp(true);
    return m->readyCount();
  });
}

int32_t zo_motion_pull(zo_motion* m, int32_t* idx, float* xs, float* xd, int32_t max) {
  g_err().clear();
  if (!m || !xs || !xd || max < 1) {
    g_err().set("zo_motion_pull: bad args");
    return 0;
  }
  std::exception_ptr failed;
  const int32_t n = zo::capi::guarded(g_err(), "zo_motion_pull", 0, [&] { return m->pull(idx, xs, xd, max, &failed); });
  if (failed) {
    try {
      g_err().fail("zo_motion_pull", zo::capi::whatOf(failed));
    } catch (...) {  // no memory for the text: the count still says what was pulled
    }
  }
  return n;
}

int32_t zo_motion_total(const zo_motion* m) { return m ? m->total : -1; }

}  // extern "C"
