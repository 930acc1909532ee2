// yuv420RowToRgb24 over a 1920x1080 yuv420p frame against libswscale's
// yuv420p -> rgb24 of the same frame on one thread, timed side by side in each
// iteration by the thread's processor time. Counter "x_swscale": kernel time /
// swscale time (below 1: faster).
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/bench_timing.h"
#include "zo/zo_yuv2rgb_simd.hpp"

namespace {

constexpr int kW = 1920, kH = 1080;

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

void BM_yuv420ToRgb24_1080p(benchmark::State& state) {
  std::vector<uint8_t> y(kW * kH), u(kW / 2 * kH / 2), v(kW / 2 * kH / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7u + (i >> 11));
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 13u), v[i] = static_cast<uint8_t>(i * 29u + 5u);
  std::vector<uint8_t> rgb(kW * kH * 3), rgbSws(kW * kH * 3);
  std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
  if (!sws) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* srcPlanes[3] = {y.data(), u.data(), v.data()};
  const int srcStride[3] = {kW, kW / 2, kW / 2};
  uint8_t* dstPlanes[1] = {rgbSws.data()};
  const int dstStride[1] = {kW * 3};
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(1),
      [&] {
        for (int r = 0; r < kH; ++r) {
          zo::simd::yuv420RowToRgb24(y.data() + r * kW, u.data() + (r >> 1) * (kW / 2), v.data() + (r >> 1) * (kW / 2),
                                     kW, 1, rgb.data() + static_cast<size_t>(r) * kW * 3);
        }
        benchmark::ClobberMemory();
      },
      [&] {
        sws_scale(sws.get(), srcPlanes, srcStride, 0, kH, dstPlanes, dstStride);
        benchmark::ClobberMemory();
      });
  state.SetItemsProcessed(state.iterations());  // frames
  state.counters["x_swscale"] = sides.ratio();
}

}  // namespace

BENCHMARK(BM_yuv420ToRgb24_1080p)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
