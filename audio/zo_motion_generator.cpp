// The generator stage: windows of 80 conditioning rows become motion records,
// cross-faded over their 10 shared frames and smoothed in the pose channels; the
// catch-up step that runs what the audio allows, the speculative advance of eager
// mode and its undoing, the final motion, and how many frames are ready.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "audio/zo_motion_engine.h"

using namespace zo::motion;

namespace {

constexpr int32_t kNoEnd = INT32_MAX;
constexpr double kFrameMs = 40.0;  // one frame of audio
constexpr int32_t kMaxEagerNeed = 8;

float* recordAt(std::vector<float>& v, int64_t r) { return &v[static_cast<size_t>(r) * kRecord]; }
const float* recordAt(const std::vector<float>& v, int64_t r) { return &v[static_cast<size_t>(r) * kRecord]; }

// Channel by channel: below lo becomes lo, then above hi becomes hi.
void bound(float* record, const float* lo, const float* hi) {
  for (int c = 0; c < kRecord; ++c) {
    if (record[c] < lo[c]) record[c] = lo[c];
    if (record[c] > hi[c]) record[c] = hi[c];
  }
}

// The 3-frame mean of the pose channels: sum of the rows in order over their count.
void poseMean(const float* before, const float* at, const float* after, float* out) {
  const float n = static_cast<float>(1 + (before != nullptr) + (after != nullptr));
  for (int c = 0; c < kPose; ++c) {
    float s = before ? before[c] + at[c] : at[c];
    if (after) s = s + after[c];
    out[c] = s / n;
  }
}

}  // namespace

namespace zo::motion {

double steadyMs() {
  using std::chrono::nanoseconds;
  const auto ns = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e6;
}

void smoothPose(float* records, int32_t rows, int32_t from, int32_t to) {
  const int32_t lo = std::max(from, 0), hi = std::min(to, rows);
  if (lo >= hi) return;
  // Row r reads rows r - 1 and r + 1 as they were: r - 1 is kept aside before it
  // is overwritten, r + 1 is still untouched.
  std::array<float, kPose> before{}, at{};
  if (lo > 0) std::copy_n(records + static_cast<size_t>(lo - 1) * kRecord, kPose, before.begin());
  for (int32_t r = lo; r < hi; ++r) {
    float* rec = records + static_cast<size_t>(r) * kRecord;
    std::copy_n(rec, kPose, at.begin());
    const float* after = r + 1 < rows ? rec + kRecord : nullptr;
    poseMean(r > 0 ? before.data() : nullptr, at.data(), after, rec);
    before = at;
  }
}

}  // namespace zo::motion

int32_t zo_motion::audioFrames() const {
  return static_cast<int32_t>((static_cast<int64_t>(pcm.size()) + kFrameSamples - 1) / kFrameSamples);
}

bool zo_motion::blockDue(int32_t w) const {
  if (static_cast<int64_t>(pcm.size()) >= int64_t{kFrameSamples} * w + kBlockReach) return true;
  return finished && w < total;
}

bool zo_motion::windowDue(int32_t k) const {
  const int64_t start = int64_t{kWindowHop} * k;
  if (finished) return start < std::min(total, cond_rows);
  return cond_rows - pending_rows >= start + kWindowRows;
}

void zo_motion::dropPendingRows() {
  if (pending_rows <= 0) return;
  cond_rows -= pending_rows;
  cond.resize(static_cast<size_t>(cond_rows) * kCondRow);
  pending_rows = 0;
}

void zo_motion::restoreSpeculation() {
  if (!restore_pending) return;
  motion.resize(static_cast<size_t>(saved_rows) * kRecord, 0.0f);
  motion_rows = saved_rows;
  if (saved_rows >= 1) std::copy(saved_carry.begin(), saved_carry.end(), recordAt(motion, saved_rows - kCarry));
  restore_pending = false;
}

void zo_motion::smooth(int32_t from, int32_t to) { smoothPose(motion.data(), motion_rows, from, to); }

void zo_motion::runChunk(int32_t start, int32_t end, float* prev) {
  const int32_t last = std::min(std::min(cond_rows, end) - start, kWindowRows) - 1;
  if (last < 0) throw std::logic_error("zo_motion: a generator window without conditioning rows");
  for (int i = 0; i < kWindowRows; ++i) {
    std::copy_n(&cond[static_cast<size_t>(start + std::min(i, last)) * kCondRow], kCondRow,
                &cond_window[static_cast<size_t>(i) * kCondRow]);
  }
  if (chunks == 0) {
    dump("/lmdm0_kp.bin", prev, kRecord, false);
    dump("/lmdm0_aud.bin", cond_window.data(), cond_window.size(), false);
  }
  lmdm.run({prev, cond_window.data()}, {kRecord, cond_window.size()}, lmdm_out.data(), lmdm_out.size(),
           {1, kWindowRows, kRecord});
  if (chunks == 0) dump("/lmdm0_pred.bin", lmdm_out.data(), lmdm_out.size(), false);
  const int32_t m = motion_rows;
  if (m > 0) {
    for (int i = 0; i < kCarry; ++i) {
      const float w = static_cast<float>(i) / 10.0f;  // the new window's weight
      float* carried = recordAt(motion, m - kCarry + i);
      const float* fresh = recordAt(lmdm_out, i);
      for (int c = 0; c < kRecord; ++c) carried[c] = (1.0f - w) * carried[c] + w * fresh[c];
    }
    motion.insert(motion.end(), recordAt(lmdm_out, kCarry), recordAt(lmdm_out, 0) + lmdm_out.size());
    motion_rows = m + kWindowHop;
    smooth(m - kCarry, m + 1);
  } else {
    motion.assign(lmdm_out.begin(), lmdm_out.end());
    motion_rows = kWindowRows;
    smooth(0, kWindowRows);
  }
  std::copy(init_motion.begin(), init_motion.end(), prev);
  std::copy_n(recordAt(motion, motion_rows - kCarry - 1), kPose, prev);
}

void zo_motion::buildFinal() {
  motion_rows = std::min(total, motion_rows);
  motion.resize(static_cast<size_t>(motion_rows) * kRecord);
  dump("/res_post.bin", motion.data(), motion.size(), false);
  // The last smoothing works on the copy: the records stay as the windows left
  // them, for audio pushed after finish.
  final_motion = motion;
  smoothPose(final_motion.data(), motion_rows, 0, motion_rows);
  for (int32_t r = 0; r < motion_rows; ++r) bound(recordAt(final_motion, r), v_min.data(), v_max.data());
  final_ready = true;
  dump("/final.bin", final_motion.data(), final_motion.size(), false);
}

void zo_motion::eagerAdvance() {
  const double t0 = now_ms();
  const int32_t F = audioFrames();
  dropPendingRows();
  // Blocks past the real ones run on zero-padded audio; next_block stays.
  for (int32_t w = next_block; w < F; w += kBlockFrames) {
    processWindow(w);
    pending_rows += kBlockFrames;
  }
  restoreSpeculation();
  if (F > int64_t{kWindowHop} * chunks) {
    saved_rows = motion_rows;
    restore_pending = true;
    if (motion_rows >= 1) std::copy_n(recordAt(motion, motion_rows - kCarry), saved_carry.size(), saved_carry.begin());
    std::array<float, kRecord> p = prev_motion;
    for (int64_t s = int64_t{kWindowHop} * chunks; s < F; s += kWindowHop) runChunk(static_cast<int32_t>(s), F, p.data());
  }
  eager_frames = F;
  chunk_ran = false;
  eager_limit = std::max(F - 1, eager_limit);
  // The first measurement seeds the cost; later ones weigh 0.3.
  const double d = now_ms() - t0;
  eager_cost_ms = eager_cost_ms == 0.0 ? d : 0.7 * eager_cost_ms + 0.3 * d;
}

int32_t zo_motion::eagerNeed() const {
  if (eager > 0) return eager;
  if (emitted == 0) return 1;
  const double need = eager_cost_ms / kFrameMs + 0.999;
  return std::clamp(static_cast<int32_t>(std::min(need, double{kMaxEagerNeed})), 1, kMaxEagerNeed);
}

void zo_motion::catchUp(bool speculate) {
  while (blockDue(next_block)) {
    dropPendingRows();
    processWindow(next_block);
    next_block += kBlockFrames;
  }
  if (finished) {
    dropPendingRows();
    if (cond_rows > total) {
      cond_rows = total;
      cond.resize(static_cast<size_t>(cond_rows) * kCondRow);
    }
  }
  while (windowDue(chunks)) {
    restoreSpeculation();
    runChunk(kWindowHop * chunks, kNoEnd, prev_motion.data());
    ++chunks;
    chunk_ran = true;
  }
  if (finished && !final_ready && int64_t{kWindowHop} * chunks >= total) buildFinal();
  if (!speculate || finished || eager == 0) return;
  const int32_t F = audioFrames();
  if (chunk_ran || (F > eager_frames && (emitted == 0 || F - eager_frames >= eagerNeed()))) eagerAdvance();
}

int32_t zo_motion::readyCount() const {
  if (final_ready) return std::max(0, motion_rows - emitted);
  if (eager == 0) {
    // Eager mode may have been left with a speculation in place: only real rows
    // and records count, and frames it released early are not released again.
    const int32_t rows = cond_rows - pending_rows;
    const int32_t records = restore_pending ? saved_rows : motion_rows;
    return std::max(0, std::min(rows - 1, records - kCarry - 1) - emitted);
  }
  return std::max(0, std::min(motion_rows - 1, eager_limit) - emitted);
}

void zo_motion::finish() {
  RealWork& w = before_finish;
  w.next_block = next_block;
  w.chunks = chunks;
  w.prev_motion = prev_motion;
  w.motion_rows = restore_pending ? saved_rows : motion_rows;
  if (w.motion_rows >= kCarry) {
    if (restore_pending) {
      w.carry = saved_carry;
    } else {
      std::copy_n(recordAt(motion, motion_rows - kCarry), w.carry.size(), w.carry.begin());
    }
  }
  finished = true;
  total = audioFrames();
}

void zo_motion::reopen() {
  const RealWork& w = before_finish;
  finished = false;
  total = -1;
  final_ready = false;
  final_motion.clear();
  // Rows past the real blocks came from speculation or from blocks run on
  // zero-padded audio; records past the real windows likewise.
  pending_rows = 0;
  restore_pending = false;
  next_block = w.next_block;
  cond_rows = w.next_block;
  cond.resize(static_cast<size_t>(cond_rows) * kCondRow);
  chunks = w.chunks;
  prev_motion = w.prev_motion;
  motion_rows = w.motion_rows;
  motion.resize(static_cast<size_t>(motion_rows) * kRecord, 0.0f);
  if (motion_rows >= kCarry) std::copy(w.carry.begin(), w.carry.end(), recordAt(motion, motion_rows - kCarry));
}

void zo_motion::frameRecord(int32_t e, float* record) const {
  if (final_ready) {
    std::copy_n(recordAt(final_motion, e), kRecord, record);
    return;
  }
  const float* at = recordAt(motion, e);
  std::copy_n(at, kRecord, record);
  const float* before = e > 0 ? recordAt(motion, e - 1) : nullptr;
  const float* after = e + 1 < motion_rows ? recordAt(motion, e + 1) : nullptr;
  poseMean(before, at, after, record);
  bound(record, v_min.data(), v_max.data());
}
