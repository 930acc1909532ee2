// The paste of a 512 crop into a 1920x1080 frame (Lanczos 8 x 8, unsharp ksize 13)
// on one and on four pool threads against libswscale's planar GBRP Lanczos scale of
// 512x512 to 1920x1080 on one thread, timed side by side in each iteration, with the
// goal beside it; the same paste taken apart (unsharp, rows, the rest, and what four
// threads lose against a quarter of one); and the Lanczos row kernel and the unsharp
// kernel pinned to each compiled target against their scalar references. Counters:
// "x_swscale" paste time / swscale time and "goal" its target (at most), "x_scalar"
// target time / scalar time (below 1: faster), the breakdown's shares of the
// one-thread paste and "x_quarter" four-thread time / (one-thread time / 4). Rows on
// one thread are timed by its processor time, the four-thread rows and x_quarter by
// the wall clock.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_pool.h"
#include "bench/bench_timing.h"
#include "frame/zo_paste_simd.h"
#include "frame/zo_paste_tables.h"
#include "frame/zo_paste_unsharp_simd.h"
#include "zo/zo_paste.hpp"
#include "zo/zo_pool.hpp"

namespace {

using zo::bench::RowClock;

constexpr int kSide = 512, kW = 1920, kH = 1080;
constexpr size_t kPlane = static_cast<size_t>(kSide) * kSide;

// The face a little larger than the crop, slightly turned, in the upper middle.
const float kM[6] = {1.297f, -0.091f, 640.0f, 0.091f, 1.297f, 170.0f};
const RowClock kOneThread(1);
const RowClock kWall(4);  // the four threads' clock

// Smooth planes with some texture, 0..1.
std::vector<float> makeCrop() {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> crop(3 * kPlane);
  for (size_t c = 0; c < 3; ++c) {
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const float v = 0.5f + 0.4f * std::sin(0.013f * x * (c + 1)) * std::cos(0.021f * y) + noise(rng);
        crop[c * kPlane + static_cast<size_t>(y) * kSide + x] = std::fmin(std::fmax(v, 0.0f), 1.0f);
      }
    }
  }
  return crop;
}

// 255 inside, a ramp to 0 over the outer 32 pixels.
std::vector<uint8_t> makeMask() {
  std::vector<uint8_t> m(kPlane);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const int edge = std::min(std::min(x, y), std::min(kSide - 1 - x, kSide - 1 - y));
      m[static_cast<size_t>(y) * kSide + x] = static_cast<uint8_t>(std::min(255, edge * 8));
    }
  }
  return m;
}

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

void BM_paste1080pVsSwscale(benchmark::State& state) {
  const bool oneThread = state.range(0) == 1;
  const std::vector<float> crop = makeCrop();
  zo::Paste paste(makeMask(), kSide, {0.5f, 2.0f, 13});
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3, 90), base = frame;

  std::vector<uint8_t> src(3 * kPlane), dst(3 * static_cast<size_t>(kW) * kH);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(crop[i] * 255.0f);
  std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(kSide, kSide, AV_PIX_FMT_GBRP, kW, kH, AV_PIX_FMT_GBRP, SWS_LANCZOS, nullptr, nullptr, nullptr));
  if (!sws) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* srcPlanes[3] = {src.data() + kPlane, src.data() + 2 * kPlane, src.data()};  // G, B, R
  const int srcStride[3] = {kSide, kSide, kSide};
  uint8_t* dstPlanes[3] = {dst.data(), dst.data() + static_cast<size_t>(kW) * kH,
                           dst.data() + 2 * static_cast<size_t>(kW) * kH};
  const int dstStride[3] = {kW, kW, kW};

  const RowClock clock(oneThread ? 1 : zo::pool::threads());
  const auto pasteOnce = [&] {
    return zo::bench::timeOnRow(clock, [&] {
      paste.composite(crop.data(), 255.0f, kM, frame.data(), kW, kH);
      benchmark::ClobberMemory();
    });
  };
  pasteOnce();  // builds the pool and prints the executor line outside the timing
  double pasteSeconds = 0, swsSeconds = 0;
  for (auto _ : state) {
    frame = base;
    const double t = pasteOnce();
    swsSeconds += clock.time([&] {
      sws_scale(sws.get(), srcPlanes, srcStride, 0, kSide, dstPlanes, dstStride);
      benchmark::ClobberMemory();
    });
    pasteSeconds += t;
    state.SetIterationTime(t);
  }
  state.counters["threads"] = oneThread ? 1 : zo::pool::threads();
  state.counters["x_swscale"] = swsSeconds > 0 ? pasteSeconds / swsSeconds : 0;
  state.counters["goal"] = oneThread ? 1.5 : 0.6;
}

// The rows of the paste box above, with interleaved crop pixels and the column steps
// of the inverse matrix as the paste computes them.
struct RowInputs {
  std::vector<float> rgba4 = std::vector<float>(4 * kPlane);
  std::vector<uint8_t> mask = makeMask();
  std::vector<float> lanczos = zo::paste::lanczosTable();
  std::vector<float> bilinear = zo::paste::bilinearTable();
  std::vector<int> colX, colY, rowX, rowY;
  int x0 = 0, x1 = -1;
  std::vector<uint8_t> frame = std::vector<uint8_t>(static_cast<size_t>(kW) * kH * 3, 90);

  RowInputs() {
    const std::vector<float> crop = makeCrop();
    for (size_t i = 0; i < kPlane; ++i) {
      for (size_t c = 0; c < 3; ++c) rgba4[4 * i + c] = crop[c * kPlane + i] * 255.0f;
    }
    const double det = static_cast<double>(kM[0]) * kM[4] - static_cast<double>(kM[1]) * kM[3];
    const double ia = kM[4] / det, ib = -kM[1] / det, ic = -kM[3] / det, id = kM[0] / det;
    const double itx = -(kM[2] * ia + kM[5] * ib), ity = -(kM[2] * ic + kM[5] * id);
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (const double x : {-4.0, kSide + 3.0}) {
      for (const double y : {-4.0, kSide + 3.0}) {
        minX = std::min(minX, kM[0] * x + kM[1] * y + kM[2]), maxX = std::max(maxX, kM[0] * x + kM[1] * y + kM[2]);
        minY = std::min(minY, kM[3] * x + kM[4] * y + kM[5]), maxY = std::max(maxY, kM[3] * x + kM[4] * y + kM[5]);
      }
    }
    x0 = std::max(0, static_cast<int>(std::floor(minX))), x1 = std::min(kW - 1, static_cast<int>(std::ceil(maxX)));
    const int y0 = std::max(0, static_cast<int>(std::floor(minY)));
    const int y1 = std::min(kH - 1, static_cast<int>(std::ceil(maxY)));
    for (int X = x0; X <= x1; ++X) {
      colX.push_back(static_cast<int>(std::nearbyint(X * ia * 1024)));
      colY.push_back(static_cast<int>(std::nearbyint(X * ic * 1024)));
    }
    for (int Y = y0; Y <= y1; ++Y) {
      rowX.push_back(zo::simd::pasteRowStart(Y, ib, itx));
      rowY.push_back(zo::simd::pasteRowStart(Y, id, ity));
    }
    firstRow = y0;
  }
  int firstRow = 0;

  template <class Row>
  void run(Row row) {
    for (size_t r = 0; r < rowX.size(); ++r) {
      row(rgba4.data(), kSide, mask.data(), lanczos.data(), bilinear.data(), colX.data(), colY.data(), rowX[r], rowY[r],
          x0, x1, frame.data() + 3 * static_cast<size_t>(kW) * (firstRow + r));
    }
  }
};

void BM_lanczosRowVsScalar(benchmark::State& state, int64_t target) {
  static RowInputs in;
  hwy::SetSupportedTargetsForTest(target);
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, kOneThread,
      [&] {
        in.run(zo::simd::pasteLanczos8Row);
        benchmark::ClobberMemory();
      },
      [&] {
        in.run(zo::simd::ref::pasteLanczos8Row);
        benchmark::ClobberMemory();
      });
  hwy::SetSupportedTargetsForTest(0);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.rowX.size() * in.colX.size()));  // pixels
  state.counters["x_scalar"] = sides.ratio();
}

// The unsharp of one 512 plane (ksize 13, as the paste above) by each target
// against the scalar reference.
void BM_unsharpVsScalar(benchmark::State& state, int64_t target) {
  static const std::vector<float> crop = makeCrop();
  static const std::vector<float> gauss = zo::paste::gaussTaps(13, 2.0f);
  std::vector<float> out(kPlane), scratch(zo::simd::unsharpScratchFloats(kSide, 13));
  hwy::SetSupportedTargetsForTest(target);
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, kOneThread,
      [&] {
        zo::simd::unsharpRows(crop.data(), 255.0f, kSide, gauss.data(), 13, 0.5f, 0, kSide, scratch.data(), out.data());
        benchmark::ClobberMemory();
      },
      [&] {
        zo::simd::ref::unsharpRows(crop.data(), 255.0f, kSide, gauss.data(), 13, 0.5f, 0, kSide, out.data());
        benchmark::ClobberMemory();
      });
  hwy::SetSupportedTargetsForTest(0);
  state.counters["x_scalar"] = sides.ratio();
}

// Where the time of the one-thread paste goes, each part timed in the same
// iteration as the whole: the unsharp of the three planes and their interleaving
// ("sharpen"), the row kernel over the paste box ("rows"), the rest (box, column
// steps, calls), by the thread's processor time; and the four-thread paste against a
// quarter of the one-thread one, both by the wall clock ("x_quarter": 1 would be a
// perfect split, the excess is the fork and join, the imbalance and the threads the
// machine did not give).
void BM_paste1080pBreakdown(benchmark::State& state) {
  const std::vector<float> crop = makeCrop();
  const std::vector<float> gauss = zo::paste::gaussTaps(13, 2.0f);
  zo::Paste paste(makeMask(), kSide, {0.5f, 2.0f, 13});
  static RowInputs rows;
  std::vector<float> planes(3 * kPlane), scratch(zo::simd::unsharpScratchFloats(kSide, 13));
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3, 90), base = frame;
  paste.composite(crop.data(), 255.0f, kM, frame.data(), kW, kH);  // the pool, outside the timing
  double sharpen = 0, row = 0, one = 0, oneWall = 0, four = 0;
  for (auto _ : state) {
    sharpen += kOneThread.time([&] {
      for (size_t c = 0; c < 3; ++c) {
        zo::simd::unsharpRows(crop.data() + c * kPlane, 255.0f, kSide, gauss.data(), 13, 0.5f, 0, kSide, scratch.data(),
                              planes.data() + c * kPlane);
      }
      for (size_t i = 0; i < kPlane; ++i) {
        for (size_t c = 0; c < 3; ++c) rows.rgba4[4 * i + c] = planes[c * kPlane + i];
      }
      benchmark::ClobberMemory();
    });
    row += kOneThread.time([&] {
      rows.run(zo::simd::pasteLanczos8Row);
      benchmark::ClobberMemory();
    });
    frame = base;
    double t = 0;
    oneWall += kWall.time([&] {
      t = zo::bench::timeOnRow(kOneThread, [&] {
        paste.composite(crop.data(), 255.0f, kM, frame.data(), kW, kH);
        benchmark::ClobberMemory();
      });
    });
    one += t;
    frame = base;
    four += kWall.time([&] {
      paste.composite(crop.data(), 255.0f, kM, frame.data(), kW, kH);
      benchmark::ClobberMemory();
    });
    state.SetIterationTime(t);
  }
  if (one <= 0 || oneWall <= 0) return;
  state.counters["sharpen"] = sharpen / one;
  state.counters["rows"] = row / one;
  state.counters["rest"] = 1.0 - (sharpen + row) / one;
  state.counters["x_quarter"] = four / (oneWall / 4);
}

}  // namespace

int main(int argc, char** argv) {
  // Four pool workers, as labelled, whatever the caller's environment says.
  setenv("ZO_CORE_THREADS", "4", 1);
  benchmark::RegisterBenchmark("BM_paste1080pVsSwscale/threads:1", BM_paste1080pVsSwscale)
      ->Arg(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_paste1080pVsSwscale/threads:4", BM_paste1080pVsSwscale)
      ->Arg(4)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_paste1080pBreakdown", BM_paste1080pBreakdown)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    benchmark::RegisterBenchmark((std::string("BM_lanczosRowVsScalar/") + hwy::TargetName(target)).c_str(),
                                 BM_lanczosRowVsScalar, target)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    benchmark::RegisterBenchmark((std::string("BM_unsharpVsScalar/") + hwy::TargetName(target)).c_str(),
                                 BM_unsharpVsScalar, target)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
