// Sequential pulls through the driver cursor against calling the source's `next`
// directly, both in each iteration, by the wall clock (the cursor's producer thread
// works beside the caller). Counter "x_next": cursor time / direct time for the same
// number of frames. Two sources: one that only writes every byte of a frame
// (the hand-off and the ring's memory traffic, nothing to overlap), and the 1080p
// H.264 driver source, whose decode the cursor runs ahead of the caller's work.
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "bench/bench_clip.h"
#include "bench/bench_timing.h"
#include "bundle/zo_driver_ff.h"
#include "zo/zo_driver.hpp"

namespace {

constexpr int kPulls = 64;
constexpr int kThreads = 2;  // the caller and the cursor's producer

class FillSource : public zo::driver::Source {
 public:
  FillSource(int w, int h) : w_(w), h_(h) {}
  int NT() const override { return 250; }
  int W() const override { return w_; }
  int H() const override { return h_; }
  bool next(uint8_t* dst) override {
    std::memset(dst, pos_ & 0xFF, frameBytes());
    pos_ = (pos_ + 1) % 250;
    return true;
  }
  void rewind() override { pos_ = 0; }
  void seek(int i) override { pos_ = i; }
  std::string name() const override { return "fill"; }
  size_t residentBytes() const override { return 0; }

 private:
  int w_, h_, pos_ = 0;
};

// The caller's share of the work: read the frame once, as the paste would.
uint64_t touch(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; i += 64) sum += p[i];
  return sum;
}

// The caller's work on a frame besides reading it, standing in for the paste: a
// pass over every byte.
void callerWork(const uint8_t* p, size_t n, uint64_t& sink) {
  uint32_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc = acc * 31u + p[i];
  sink += acc;
}

template <bool kWithWork>
void pullsAgainstNext(benchmark::State& state, zo::DriverCursor& cursor, zo::driver::Source& direct) {
  std::vector<uint8_t> frame(direct.frameBytes());
  uint64_t sink = 0;
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(kThreads),
      [&] {
        for (int k = 0; k < kPulls; ++k) {
          int got = 0;
          const uint8_t* p = cursor.pull(&got);
          if (kWithWork) callerWork(p, cursor.frameBytes, sink);
          else sink += touch(p, cursor.frameBytes);
        }
      },
      [&] {
        for (int k = 0; k < kPulls; ++k) {
          if (!direct.next(frame.data())) direct.rewind(), direct.next(frame.data());
          if (kWithWork) callerWork(frame.data(), frame.size(), sink);
          else sink += touch(frame.data(), frame.size());
        }
      });
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * kPulls);  // frames
  state.counters["x_next"] = sides.ratio();
}

void BM_cursorPull(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto cursor = zo::DriverCursor::over(std::make_unique<FillSource>(w, h), 2, 11);
  FillSource direct(w, h);
  pullsAgainstNext<false>(state, *cursor, direct);
}

void BM_cursorPullDecoded1080p(benchmark::State& state) {
  static zo::bench::Clip1080p clip;
  if (!clip.ok) {
    state.SkipWithError("the ffmpeg tool could not write the 1080p clip");
    return;
  }
  using C = zo::bench::Clip1080p;
  auto cursor = zo::DriverCursor::over(zo::driver::openMp4(clip.path, C::kFrames, C::kW, C::kH), 2, 11);
  auto direct = zo::driver::openMp4(clip.path, C::kFrames, C::kW, C::kH);
  pullsAgainstNext<true>(state, *cursor, *direct);
}

}  // namespace

// The canvas (1920x1080) and a small frame, where the hand-off itself dominates.
BENCHMARK(BM_cursorPull)->Args({1920, 1080})->Args({64, 48})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cursorPullDecoded1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
