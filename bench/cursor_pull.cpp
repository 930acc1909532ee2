// Sequential pulls through the driver cursor against calling the source's `next`
// directly, for a source that writes every byte of a frame (a decode's memory
// traffic without its arithmetic). Counter "x_next": cursor time / direct time for
// the same number of frames, both in each iteration; the cursor overlaps the
// producer's writing with the caller's reading, so it may come out below 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

#include "zo/zo_driver.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPulls = 64;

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

void BM_cursorPull(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto cursor = zo::DriverCursor::over(std::make_unique<FillSource>(w, h), 2, 11);
  FillSource direct(w, h);
  std::vector<uint8_t> frame(direct.frameBytes());
  double cursorSeconds = 0, directSeconds = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kPulls; ++k) {
      int got = 0;
      const uint8_t* p = cursor->pull(&got);
      sink += touch(p, cursor->frameBytes);
    }
    const auto t1 = Clock::now();
    for (int k = 0; k < kPulls; ++k) {
      direct.next(frame.data());
      sink += touch(frame.data(), frame.size());
    }
    const auto t2 = Clock::now();
    const double c = std::chrono::duration<double>(t1 - t0).count();
    cursorSeconds += c;
    directSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(c);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * kPulls);  // frames
  state.counters["x_next"] = directSeconds > 0 ? cursorSeconds / directSeconds : 0;
}

}  // namespace

// The canvas (1920x1080) and a small frame, where the hand-off itself dominates.
BENCHMARK(BM_cursorPull)->Args({1920, 1080})->Args({64, 48})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
