// The teeth pass's temporal side and composition: each frame is held back by one
// so that its successor's candidates can join its donor list, the previous frame's
// best donors are kept (hysteresis), and the blended donors are mixed into the
// frame's mouth window through the delivered mask.
#include <algorithm>
#include <array>
#include <cmath>

#include "teeth/zo_pass_internal.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::tessera {
namespace {

using pass::area;
using pass::kHeadInputChannels;

// Grains of the parallel loops over window rows.
constexpr size_t kTargetRowGrain = 8;
constexpr size_t kComposeRowGrain = 4;

bool contains(const std::vector<int32_t>& v, int32_t d) { return std::find(v.begin(), v.end(), d) != v.end(); }

// The first min(count, size) entries; a negative count takes none.
std::vector<int32_t> firstOf(const std::vector<int32_t>& v, int64_t count) {
  const size_t n = static_cast<size_t>(std::clamp<int64_t>(count, 0, static_cast<int64_t>(v.size())));
  return std::vector<int32_t>(v.begin(), v.begin() + static_cast<ptrdiff_t>(n));
}

}  // namespace

bool TeethPass::push(int frameIndex, const uint8_t* frame, const uint8_t* mask, const int* shift, FrameResult* out) {
  const size_t pixels = area(stamp.canvas_w, stamp.canvas_h);
  // The incoming frame takes the buffers of the frame held before the last one.
  Pending& p = scratch_.incoming;
  p.index = frameIndex;
  p.canvas.assign(frame, frame + pixels * 3);
  p.mask.assign(mask, mask + pixels);
  p.candidates.clear();
  p.row = p.col = 0;
  p.reason.clear();
  p.ok = deriveShift(p.mask.data(), shift, &p.row, &p.col, &p.reason);
  if (p.ok) p.candidates = retrieve(p.canvas.data(), p.mask.data(), p.row, p.col);
  const bool emitted = hasHeld;
  if (emitted) emit(held, p.ok ? &p.candidates : nullptr, out);
  std::swap(held, p);
  hasHeld = true;
  return emitted;
}

bool TeethPass::flush(FrameResult* out) {
  if (!hasHeld) return false;
  emit(held, nullptr, out);
  scratch_.incoming = std::move(held);
  held = Pending();
  hasHeld = false;
  return true;
}

std::vector<int32_t> TeethPass::temporalList(const Pending& held, const std::vector<int32_t>* next) const {
  const std::vector<int32_t> cur = firstOf(held.candidates, cfg.K);
  const std::vector<int32_t> la = next && cfg.temporal_merge ? firstOf(*next, cfg.lookahead) : std::vector<int32_t>();
  std::vector<int32_t> own;  // the frame's own candidates that the look-ahead does not bring
  for (int32_t d : cur)
    if (!contains(la, d)) own.push_back(d);
  std::vector<int32_t> list;
  // The retention holds only between consecutive frames (64 bits: no index wraps).
  if (!retained.empty() && int64_t{retainedFrame} == int64_t{held.index} - 1) {
    list = retained;
    for (int32_t d : la)
      if (!contains(retained, d)) list.push_back(d);
    for (int32_t d : own)
      if (!contains(retained, d)) list.push_back(d);
  } else {
    list = la;
    list.insert(list.end(), own.begin(), own.end());
  }
  if (list.size() > static_cast<size_t>(cfg.K)) list.resize(static_cast<size_t>(cfg.K));
  return list;
}

void TeethPass::emit(const Pending& held, const std::vector<int32_t>* next, FrameResult* out) {
  out->window.clear();
  out->skipped = false;
  out->reason.clear();
  if (!held.ok) {
    out->skipped = true;
    out->reason = held.reason;
    out->donors = 0;
    return;
  }
  const std::vector<int32_t> list = temporalList(held, next);
  const size_t n = list.size();
  const size_t hw = area(H, W);
  const size_t php = area(H / pass::kHeadPool, W / pass::kHeadPool);
  const size_t canvasW = static_cast<size_t>(stamp.canvas_w);
  // Canvas offset of window pixel (r, c) at the stamp's window position.
  const auto at = [&](int r, int c) { return area(stamp.window_y0 + r, canvasW) + static_cast<size_t>(stamp.window_x0 + c); };
  Scratch& s = scratch_;
  const std::array<float, 256>& unit = pass::unitValues();

  // The band, and above it the mouth pixels that every donor's patch reaches.
  s.cover.assign(bandMask.begin(), bandMask.end());
  std::vector<pass::Placement> placed;
  for (int32_t d : list) placed.push_back(pass::placeDonor(stamp, rowOff[d], colOff[d], held.row, held.col));
  for (int r = 0; r < stamp.band_r0; ++r) {
    for (int c = stamp.band_c0; c < stamp.band_c1; ++c) {
      if (held.mask[at(r, c)] == 0) continue;
      if (std::all_of(placed.begin(), placed.end(), [&](const pass::Placement& p) { return p.covers(r, c); }))
        s.cover[area(r, W) + static_cast<size_t>(c)] = 1;
    }
  }

  // The frame's own window, not shifted (the donors are), and its half resolution.
  s.target.resize(3 * hw);
  zo::pool::parallelRange(static_cast<size_t>(H), kTargetRowGrain, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r)
      for (int c = 0; c < W; ++c) {
        const uint8_t* px = held.canvas.data() + at(static_cast<int>(r), c) * 3;
        const size_t k = r * static_cast<size_t>(W) + static_cast<size_t>(c);
        for (size_t ch = 0; ch < 3; ++ch) s.target[ch * hw + k] = unit[px[ch]];
      }
  });
  s.pooledTarget.resize(3 * php);
  pass::avgPool(s.target.data(), 3, H, W, pass::kHeadPool, s.pooledTarget.data());

  // The donors moved onto this frame's mouth, as planes on the 0..1 scale, and the
  // head's input made from them.
  s.cand.resize(n * 3 * hw);
  s.input.resize(n * kHeadInputChannels * php);
  zo::pool::parallelRange(n, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      float* planes = s.cand.data() + i * 3 * hw;
      donorPlanes(list[i], held.row, held.col, planes);
      headImage(planes, s.pooledTarget.data(), s.input.data() + i * kHeadInputChannels * php);
    }
  });
  headFromInput(s.cand, static_cast<int>(n), s.target, s.cover, &s.blend, &s.weights);
  const std::vector<uint8_t>& cover = s.cover;
  const std::vector<float>& target = s.target;
  const std::vector<float>& blend = s.blend;
  const std::vector<float>& weights = s.weights;

  // Synthesis statistics over the cover mask.
  const float* synth = weights.data() + n * hw;
  double count = 0.0, sum = 0.0, maximum = 0.0;
  for (size_t k = 0; k < hw; ++k) {
    if (cover[k] == 0) continue;
    count += 1.0;
    sum += synth[k];
    maximum = std::max(maximum, static_cast<double>(synth[k]));
  }
  if (count > 0.0) {
    out->synthMean = static_cast<float>(sum / count);
    out->synthMax = static_cast<float>(maximum);
    synthFrames += 1;
    synthMeanSum += sum / count;
    synthMaxAll = std::max(synthMaxAll, maximum);
  }

  // The donors that carried the most weight stay for the next frame.
  std::vector<float>& totals = s.totals;
  totals.resize(n);
  zo::pool::parallelRange(n, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      float sum = 0.0f;
      for (size_t k = 0; k < hw; ++k) sum += weights[i * hw + k];
      totals[i] = -sum;
    }
  });
  const std::vector<int32_t> order = pass::stableArgsort(totals);
  retained.clear();
  const size_t keep = static_cast<size_t>(std::clamp<int64_t>(cfg.hysteresis, 0, static_cast<int64_t>(n)));
  for (size_t i = 0; i < keep; ++i) retained.push_back(list[static_cast<size_t>(order[i])]);
  retainedFrame = held.index;

  // The delivered mask mixes the blend into the frame. A mask byte of 0 keeps the
  // frame's byte as it is: for a finite blend the formula gives that byte anyway,
  // and a head whose output is not finite must not reach pixels the mask leaves.
  out->window.resize(hw * 3);
  zo::pool::parallelRange(static_cast<size_t>(H), kComposeRowGrain, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r)
      for (int c = 0; c < W; ++c) {
        const size_t px = at(static_cast<int>(r), c);
        const size_t k = r * static_cast<size_t>(W) + static_cast<size_t>(c);
        if (held.mask[px] == 0) {
          std::copy_n(held.canvas.data() + px * 3, 3, out->window.data() + k * 3);
          continue;
        }
        const float a = unit[held.mask[px]];
        for (size_t ch = 0; ch < 3; ++ch) {
          const float v = (1.0f - a) * target[ch * hw + k] + a * blend[ch * hw + k];
          out->window[k * 3 + ch] = pass::unitToByte(v);
        }
      }
  });
  out->donors = static_cast<int32_t>(n);
}

}  // namespace zo::tessera
