// The teeth borrow's two conversions beside their yardsticks, each pair timed in
// the same iteration:
//   BM_BankDecode    a lossless yuv444p bank of 1024 donors of 128 x 80 decoded from
//                    memory on one thread into the donor-ordered RGB24 bank, against
//                    the ffmpeg tool decoding the same file with one thread into the
//                    null muxer (process start included), both by their processor
//                    time: "x_ffmpeg" = decode / tool.
//   BM_CropToBytes   a 512 crop's planar floats to the pass's interleaved bytes, on
//                    one thread (timed by its processor time) and on the pool (by the
//                    wall clock), against libswscale converting the same planes (as
//                    GBRPF32) to RGB24: "x_swscale" = ours / swscale.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_pool.h"
#include "bench/bench_timing.h"
#include "bundle/zo_ff_handles.h"
#include "teeth/zo_pass_internal.h"
#include "zo/zo_bankdec.hpp"
#include "zo/zo_pool.hpp"

namespace {

// A bank track written once per process by the ffmpeg tool, removed at exit.
struct BankClip {
  static constexpr int kDonors = 1024, kW = 128, kH = 80;
  std::string dir, path;
  std::vector<uint8_t> bytes;
  bool ok = false;
  BankClip() {
    char templ[] = "/tmp/zo_bench_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    path = dir + "/bank.mp4";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                            std::to_string(kW) + "x" + std::to_string(kH) + ":rate=25 -frames:v " +
                            std::to_string(kDonors) + " -c:v libx264 -preset veryfast -qp 0 -pix_fmt yuv444p '" + path +
                            "'";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream f(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    ok = !bytes.empty();
  }
  ~BankClip() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_BankDecode(benchmark::State& state) {
  static BankClip clip;
  if (!clip.ok) {
    state.SkipWithError("the ffmpeg tool could not write the bank track");
    return;
  }
  std::vector<int32_t> order(BankClip::kDonors);
  for (int i = 0; i < BankClip::kDonors; ++i) order[static_cast<size_t>(i)] = BankClip::kDonors - 1 - i;
  const std::vector<std::string> tool = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                                         "1",      "-i",       clip.path,      "-f",        "null",  "-"};
  const zo::bench::RowClock clock(1);
  double ours = 0, ffmpeg = 0;
  for (auto _ : state) {
    const double t = clock.time([&] {
      const std::vector<uint8_t> bank =
          zo::tessera::decodeBankTrack(clip.bytes.data(), static_cast<int64_t>(clip.bytes.size()), BankClip::kDonors,
                                       BankClip::kH, BankClip::kW, order);
      benchmark::DoNotOptimize(bank.data());
    });
    const zo::bench::ToolRun run = zo::bench::runTool(tool);
    if (!run.ok) {
      state.SkipWithError("the ffmpeg tool failed to decode the bank track");
      return;
    }
    ours += t;
    ffmpeg += run.seconds;
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations() * BankClip::kDonors);  // frames
  state.counters["MiB"] = static_cast<double>(clip.bytes.size()) / (1 << 20);
  state.counters["x_ffmpeg"] = ffmpeg > 0 ? ours / ffmpeg : 0;
}
BENCHMARK(BM_BankDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_CropToBytes(benchmark::State& state) {
  const bool oneThread = state.range(0) == 1;
  constexpr int kSide = 512;
  constexpr size_t kPlane = static_cast<size_t>(kSide) * kSide;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.05f, 1.05f);
  std::vector<float> crop(3 * kPlane);
  for (float& v : crop) v = u(rng);
  std::vector<uint8_t> ours(3 * kPlane), theirs(3 * kPlane);

  const zo::ff::ScalePtr sws(sws_getContext(kSide, kSide, AV_PIX_FMT_GBRPF32, kSide, kSide, AV_PIX_FMT_RGB24,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws) {
    state.SkipWithError("libswscale has no GBRPF32 to RGB24 conversion");
    return;
  }
  const auto* planes = reinterpret_cast<const uint8_t*>(crop.data());
  const uint8_t* src[4] = {planes + kPlane * sizeof(float), planes + 2 * kPlane * sizeof(float), planes, nullptr};  // G, B, R
  const int srcStride[4] = {kSide * static_cast<int>(sizeof(float)), kSide * static_cast<int>(sizeof(float)),
                            kSide * static_cast<int>(sizeof(float)), 0};
  uint8_t* dst[4] = {theirs.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {kSide * 3, 0, 0, 0};

  const auto convert = [&] {
    zo::tessera::pass::cropToCanvas(crop.data(), kPlane, ours.data());
    benchmark::ClobberMemory();
  };
  convert();  // builds the pool outside the timing
  // On one thread the whole row runs as one pool part, so its parallel ranges run inline.
  zo::bench::Sides sides;
  zo::bench::onOneThreadIf(oneThread, [&] {
    sides = zo::bench::inTurn(state, zo::bench::RowClock(oneThread ? 1 : zo::pool::threads()), convert, [&] {
      sws_scale(sws.get(), src, srcStride, 0, kSide, dst, dstStride);
      benchmark::ClobberMemory();
    });
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crop.size() * sizeof(float)));
  state.counters["threads"] = oneThread ? 1 : zo::pool::threads();
  state.counters["x_swscale"] = sides.ratio();
}
BENCHMARK(BM_CropToBytes)->ArgName("one_thread")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
