// The streamed warp prior through zo::Identity::P, which copies each frame under the
// cursor's lock into the caller's own buffer, against borrowing the cursor's ring
// slot (pullAt without a copy), both followed by the renderer's widening of the
// frame to float. Counter "x_borrow": Identity::P time / borrowed-slot time for the
// same frames. Two walks: frames still in the ring (no decode, the copy's worst
// case: the caller's work alone, timed by its processor time) and a sequential walk
// that decodes every frame (the cursors' producers beside the caller: the wall clock).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "bundle/zo_bundle.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_identity.hpp"

namespace {

constexpr int kCrop = 512, kNT = 24;

// A bundle holding only what a streamed-prior identity needs, written once.
struct PriorBundle {
  std::string dir;
  bool ok = false;
  PriorBundle() {
    char templ[] = "/tmp/zo_bench_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    std::ofstream(dir + "/manifest.json")
        << "{\"format\": \"zo-bundle-v0\", \"agent\": \"bench\", \"NT\": " << kNT << ", \"H\": 64, \"W\": 64, \"crop\": "
        << kCrop << ", \"amount\": 0, \"sigma\": 1, \"ksize\": 3, \"frames\": 0, \"M_src_w\": 64, \"M_src_h\": 64, "
        << "\"P_hevc\": \"P_hevc.mov\"}";
    zeros("pooled64.f16", 131072u * kNT);  // 65536 binary16 values per frame
    zeros("M.f32", 24u * kNT);             // six floats per frame
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=512x512:rate=25 "
                            "-frames:v " + std::to_string(kNT) +
                            " -c:v libx265 -x265-params log-level=error -pix_fmt yuv444p '" + dir + "/P_hevc.mov'";
    ok = std::system(cmd.c_str()) == 0;
  }
  void zeros(const std::string& name, uintmax_t bytes) const {
    std::ofstream(dir + "/" + name).close();
    std::filesystem::resize_file(dir + "/" + name, bytes);
  }
  ~PriorBundle() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

template <bool kInRing>
void BM_priorFrames(benchmark::State& state) {
  static PriorBundle bundle;
  if (!bundle.ok) {
    state.SkipWithError("the ffmpeg tool could not write the prior video");
    return;
  }
  const zo::Manifest man = zo::loadManifest(bundle.dir);
  zo::Identity id(man);
  auto cursor = zo::DriverCursor::openPrior(man, 2, 11);
  std::vector<float> widened(3u * kCrop * kCrop);
  // In the ring: eight frames taken once, then read again and again.
  auto frameAt = [](int k) { return kInRing ? k % 8 : k % kNT; };
  for (int k = 0; k < 8; ++k) {
    id.P(k);
    int got = 0;
    cursor->pullAt(k, &got);
  }
  constexpr int kFrames = 16;
  // Each side walks the same frames from the ninth on.
  int copyStep = 8, borrowStep = 8;
  const zo::bench::Sides sides = zo::bench::inTurn(
      state, zo::bench::RowClock(kInRing ? 1 : 2),
      [&] {
        for (int k = 0; k < kFrames; ++k) zo::halfToFloat(id.P(frameAt(copyStep + k)), widened.data(), widened.size());
        copyStep += kFrames;
      },
      [&] {
        for (int k = 0; k < kFrames; ++k) {
          int got = 0;
          const auto* p = reinterpret_cast<const uint16_t*>(cursor->pullAt(frameAt(borrowStep + k), &got));
          zo::halfToFloat(p, widened.data(), widened.size());
        }
        borrowStep += kFrames;
      });
  benchmark::DoNotOptimize(widened.data());
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["x_borrow"] = sides.ratio();
}

void BM_priorInRing(benchmark::State& state) { BM_priorFrames<true>(state); }
void BM_priorDecoded(benchmark::State& state) { BM_priorFrames<false>(state); }

}  // namespace

BENCHMARK(BM_priorInRing)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_priorDecoded)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
