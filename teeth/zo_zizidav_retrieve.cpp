// Retrieval of a frame's candidate donors: the query window and its weights, the
// pooled distance of every donor against the binary16 index, the exact distance of
// the shortlist through the difference table, and the aperture-gated selection.
// Every distance has its binary16 roundings at fixed points and sums in a fixed
// order, so targets and thread counts give the same bits.
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "teeth/zo_pass_internal.h"
#include "teeth/zo_pass_simd.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::tessera {
namespace {

using pass::area;
using pass::kIndexPool;

// A pooled weight sum below this is taken as this: an empty query mask divides
// every coarse term (then 0) by it instead of by zero.
constexpr float kMinPooledWeightSum = 0.0001f;
// Donors per part of the coarse stage: the batch kernel takes them four at a time.
constexpr size_t kCoarseGrain = 16;

const float* buildDifferenceTable() {
  float h[256];
  for (int x = 0; x < 256; ++x) h[x] = pass::roundHalf(static_cast<float>(x) / 255.0f);
  // Kept for the life of the process; the pointer keeps it reachable.
  float* t = new float[256 * 256];
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) t[a * 256 + b] = std::fabs(pass::roundHalf(h[b] - h[a]));
  return t;
}

}  // namespace

const float* TeethPass::dTable() {
  static const float* const table = buildDifferenceTable();
  return table;
}

void TeethPass::retrievePrepare(const uint8_t* frame, const uint8_t* mask, int row, int col, RetrieveWork* work) {
  if (!(std::abs(int64_t{row}) <= stamp.pad && std::abs(int64_t{col}) <= stamp.pad)) {
    throw std::out_of_range("teeth: retrieval shift (" + std::to_string(row) + ", " + std::to_string(col) +
                            ") exceeds pad " + std::to_string(stamp.pad));
  }
  RetrieveWork& w = *work;
  const size_t hw = area(H, W);
  w.row0 = stamp.window_y0 + row;
  w.col0 = stamp.window_x0 + col;

  // The query planes and the teeth map: mouth pixels bright and grey enough.
  std::vector<float>& query = scratch_.query;
  query.resize(3 * hw);
  std::vector<float>& qm = w.queryMask;
  qm.assign(hw, 0.0f);
  const float lumaMin = static_cast<float>(cfg.luma_min), rgMax = static_cast<float>(cfg.rg_max);
  const std::array<float, 256>& unit = pass::unitValues();
  float teethSum = 0.0f;
  for (int i = 0; i < H; ++i) {
    const size_t at = area(w.row0 + i, stamp.canvas_w) + static_cast<size_t>(w.col0);
    const uint8_t* px = frame + at * 3;
    const uint8_t* m = mask + at;
    for (int j = 0; j < W; ++j, px += 3) {
      const size_t k = area(i, W) + static_cast<size_t>(j);
      const float R = px[0], G = px[1], B = px[2];
      query[k] = unit[px[0]];
      query[hw + k] = unit[px[1]];
      query[2 * hw + k] = unit[px[2]];
      const bool inMouth = unit[m[j]] > 0.5f;
      const bool teeth = inMouth && 0.299f * R + 0.587f * G + 0.114f * B >= lumaMin && std::fabs(G - R) < rgMax;
      qm[k] = teeth ? 1.0f : 0.0f;
      teethSum += qm[k];
    }
  }
  // Too few teeth pixels: the whole mouth weighs.
  if (static_cast<float>(cfg.min_teeth_px) > teethSum) {
    for (int i = 0; i < H; ++i) {
      const uint8_t* m = mask + area(w.row0 + i, stamp.canvas_w) + static_cast<size_t>(w.col0);
      for (int j = 0; j < W; ++j) qm[area(i, W) + static_cast<size_t>(j)] = unit[m[j]] > 0.5f ? 1.0f : 0.0f;
    }
  }
  if (prevMaskSet) {
    const float decay = static_cast<float>(cfg.decay);
    for (size_t k = 0; k < hw; ++k) qm[k] = std::max(qm[k], decay * prevMask[k]);
  }
  prevMask.assign(qm.begin(), qm.end());
  prevMaskSet = true;

  float sum = 0.0f;
  for (float v : qm) sum += v;
  w.maskSum = sum < 1.0f ? 1.0f : sum;
  w.spanR0 = 0;
  w.spanR1 = H;
  int first = -1, last = -1;
  for (int i = 0; i < H; ++i) {
    const float* line = qm.data() + area(i, W);
    if (std::any_of(line, line + W, [](float v) { return v != 0.0f; })) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first >= 0) {
    w.spanR0 = first;
    w.spanR1 = last + 1;
  }

  const size_t plane = area(Hq, Wq);
  std::vector<float>& pooled = scratch_.pooled;
  pooled.resize(3 * plane);
  pass::avgPool(query.data(), 3, H, W, kIndexPool, pooled.data());
  w.pooledQuery.resize(3 * plane);
  zo::simd::f32ToF16(pooled.data(), w.pooledQuery.data(), pooled.size());
  pass::avgPool(qm.data(), 1, H, W, kIndexPool, pooled.data());
  w.pooledW.resize(plane);
  zo::simd::f32ToF16(pooled.data(), w.pooledW.data(), plane);
  float pooledSum = 0.0f;
  for (uint16_t v : w.pooledW) pooledSum += half::toFloat(v);
  w.pooledWSum = pooledSum < kMinPooledWeightSum ? kMinPooledWeightSum : pooledSum;
}

std::vector<float> TeethPass::coarseDistances(const RetrieveWork& work) const {
  const size_t plane = area(Hq, Wq);
  // Positions of zero weight add h(0 x m) = +0 (m, a distance of finite binary16
  // features, is finite), which leaves every sum as it is: only the positions from
  // the first non-zero weight to the last are summed.
  const auto zero = [&](size_t i) { return (work.pooledW[i] & 0x7FFF) == 0; };
  size_t first = 0, last = plane;
  while (first < last && zero(first)) ++first;
  while (last > first && zero(last - 1)) --last;
  std::vector<float> coarse(static_cast<size_t>(nDonors));
  zo::pool::parallelRange(coarse.size(), kCoarseGrain, [&](size_t begin, size_t end) {
    zo::simd::retrieveTermPooledBatch(index.data() + begin * 3 * plane, 3 * plane, end - begin, work.pooledQuery.data(),
                                      work.pooledW.data(), plane, first, last, coarse.data() + begin);
    for (size_t d = begin; d < end; ++d) coarse[d] = pass::roundHalf(coarse[d]) / work.pooledWSum;
  });
  return coarse;
}

std::vector<float> TeethPass::exactDistances(const std::vector<float>& coarse, const uint8_t* frame,
                                             const RetrieveWork& work) const {
  if (coarse.size() != static_cast<size_t>(nDonors)) throw std::invalid_argument("teeth: coarse distances of another bank");
  const std::vector<int32_t> order = pass::stableArgsort(coarse);
  const size_t m = static_cast<size_t>(std::min(cfg.kshort, nDonors));
  std::vector<float> exact(coarse.size(), 0.0f);
  zo::pool::parallelRange(m, 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const int d = order[k];
      exact[static_cast<size_t>(d)] = exactTermFromBand(d, frame, work.row0, work.col0, stamp.canvas_w,
                                                        work.queryMask.data(), work.spanR0, work.spanR1) /
                                      work.maskSum;
    }
  });
  return exact;
}

float TeethPass::exactTermFromBand(int donor, const uint8_t* frame, int row0, int col0, int stride, const float* mask,
                                   int r0, int r1) const {
  checkDonor(donor);
  const pass::Placement place = pass::placeDonor(stamp, rowOff[donor], colOff[donor], 0, 0);
  const uint8_t* patch = bank.data() + static_cast<size_t>(donor) * area(place.storedH, place.storedW) * 3;
  float total = 0.0f;
  for (int i = std::max(r0, 0); i < std::min(r1, H); ++i) {
    const uint8_t* px = frame + (area(row0 + i, stride) + static_cast<size_t>(col0)) * 3;
    const float* weights = mask + area(i, W);
    // Columns [c0, c1) show the donor's run, the others black; the row's pixels
    // add to the total in column order across the three pieces.
    int c0 = W, c1 = W;
    int64_t sr = 0, sc = 0;
    const uint8_t* run = nullptr;
    if (place.row(i, W, &c0, &c1, &sr, &sc)) {
      run = patch + (area(sr, place.storedW) + static_cast<size_t>(sc)) * 3;
    } else {
      c0 = c1 = W;
    }
    pass::exactRowTerm(px, nullptr, weights, static_cast<size_t>(c0), &total);
    pass::exactRowTerm(px + 3 * static_cast<size_t>(c0), run, weights + c0, static_cast<size_t>(c1 - c0), &total);
    pass::exactRowTerm(px + 3 * static_cast<size_t>(c1), nullptr, weights + c1, static_cast<size_t>(W - c1), &total);
  }
  return total;
}

std::vector<int32_t> TeethPass::retrieveSelect(const std::vector<float>& coarse, const std::vector<float>& exact) const {
  if (coarse.size() != static_cast<size_t>(nDonors) || exact.size() != coarse.size()) {
    throw std::invalid_argument("teeth: distances of another bank");
  }
  const std::vector<int32_t> order = pass::stableArgsort(coarse);
  const int m = std::min(nDonors, cfg.kshort);
  std::vector<float> ex(static_cast<size_t>(m));
  for (int k = 0; k < m; ++k) ex[k] = exact[static_cast<size_t>(order[k])];
  const std::vector<int32_t> order2 = pass::stableArgsort(ex);
  const int32_t best = order[order2[0]];
  const double apBest = aperture[best];
  const double tolerance = cfg.aperture_tol * (apBest >= 1e-6 ? apBest : 1e-6);
  const size_t K = static_cast<size_t>(cfg.K);
  std::vector<int32_t> result;
  for (int k = 0; k < std::min(cfg.cut, m); ++k) {
    if (result.size() >= K) break;
    const int32_t d = order[order2[k]];
    if (std::fabs(aperture[d] - apBest) <= tolerance) result.push_back(d);
  }
  if (result.empty()) result.push_back(best);
  while (result.size() < K) result.push_back(result.back());
  return result;
}

std::vector<int32_t> TeethPass::retrieve(const uint8_t* frame, const uint8_t* mask, int row, int col) {
  RetrieveWork& work = scratch_.work;
  retrievePrepare(frame, mask, row, col, &work);
  const std::vector<float> coarse = coarseDistances(work);
  return retrieveSelect(coarse, exactDistances(coarse, frame, work));
}

}  // namespace zo::tessera
