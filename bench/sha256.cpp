// SHA-256 on each build of its compression function, pinned, against the system's
// sha256sum on a file of the same 128 MiB in the same iteration: the portable build,
// the vectorised schedule on every instruction-set target this processor runs, the
// hash instructions where it has them, and the build the library chooses ("chosen: "
// and its name), so a processor with hash instructions still measures the others.
// Counters (medians over the iterations, each iteration timing both sides):
//   x_sha256sum  our throughput / sha256sum's on the same bytes (above 1: faster)
//   MiB_per_s    our throughput
// Each side is timed by the processor time it took (ours the thread's, the tool's its
// user and system time, which include its start and its reading of the file), so a
// busy machine that takes the processor away from either does not move the ratio
// (bench/bench_timing.h). The context names the build type, the processor's flags
// that decide the builds and the builds it cannot run.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "graph/zo_sha256_blocks.h"
#include "zo/zo_graph.hpp"

namespace {

using zo::bench::median;
using zo::bench::threadSeconds;

constexpr size_t kBytes = size_t{128} << 20;

// The bytes, and a file holding them for the tool; removed at exit.
struct Input {
  std::vector<uint8_t> bytes;
  std::string path;
  bool ok = false;

  Input() : bytes(kBytes) {
    std::mt19937_64 rng(9);
    for (size_t i = 0; i < kBytes; i += 8) {
      const uint64_t v = rng();
      for (size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    char name[] = "/tmp/zo_bench_sha256_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    path = name;
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ok = close(fd) == 0 && written == bytes.size();
  }
  ~Input() {
    if (!path.empty()) unlink(path.c_str());
  }
};

const Input& input() {
  static const Input in;
  return in;
}

const char* nameOf(zo::sha256::BlocksFn fn) {
  for (const auto& path : zo::sha256::blockPaths())
    if (path.blocks == fn) return path.name;
  return "?";
}

// pin: the build to run (null: the library's choice); target: the instruction-set
// target of the vectorised schedule (0: Highway's choice).
void BM_Sha256(benchmark::State& state, zo::sha256::BlocksFn pin, int64_t target) {
  const Input& in = input();
  if (!in.ok) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  zo::sha256::useBlocksForTest(pin);
  if (target != 0) hwy::SetSupportedTargetsForTest(target);
  std::vector<double> ratios, ours;
  bool same = true;
  for (auto _ : state) {
    const double t0 = threadSeconds();
    const std::string hex = zo::sha256Hex(in.bytes.data(), in.bytes.size());
    ours.push_back(threadSeconds() - t0);
    const zo::bench::ToolRun tool = zo::bench::runTool({"sha256sum", in.path});
    same = same && tool.ok && tool.out.substr(0, 64) == hex;
    ratios.push_back(ours.back() > 0 ? tool.seconds / ours.back() : 0);
  }
  zo::sha256::useBlocksForTest(nullptr);
  hwy::SetSupportedTargetsForTest(0);
  if (!same) {
    state.SkipWithError("the digest differs from sha256sum's");
    return;
  }
  std::string label = pin ? nameOf(pin) : std::string("chosen: ") + nameOf(zo::sha256::bestBlocks());
  if (target != 0) label += std::string(" ") + hwy::TargetName(target);
  state.SetLabel(label);
  const double mine = median(ours);
  state.counters["x_sha256sum"] = median(ratios);
  state.counters["MiB_per_s"] = mine > 0 ? static_cast<double>(kBytes >> 20) / mine : 0;
}

void registerBuilds() {
  const auto reg = [](const std::string& name, zo::sha256::BlocksFn pin, int64_t target) {
    benchmark::RegisterBenchmark(name.c_str(), BM_Sha256, pin, target)->Iterations(5)->Unit(benchmark::kMillisecond);
  };
  for (const auto& path : zo::sha256::blockPaths()) {
    if (!path.supported()) continue;
    if (path.blocks == zo::sha256::scheduledBlocks) {
      for (int64_t target : hwy::SupportedAndGeneratedTargets())
        reg(std::string("BM_Sha256/") + path.name + "/" + hwy::TargetName(target), path.blocks, target);
    } else {
      reg(std::string("BM_Sha256/") + path.name, path.blocks, 0);
    }
  }
  reg("BM_Sha256/chosen", nullptr, 0);
}

// The flags of /proc/cpuinfo that decide which builds run here.
std::string processorFlags() {
  static const std::set<std::string> wanted = {"sha_ni", "avx512f", "avx512vl", "avx2",  "bmi2",
                                               "ssse3",  "sha2",    "asimd",    "sve",   "sve2"};
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> found;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;)
      if (wanted.count(w)) found.insert(w);
    break;
  }
  std::string text;
  for (const std::string& w : found) text += (text.empty() ? "" : " ") + w;
  return text.empty() ? "(none of " + std::to_string(wanted.size()) + " looked for)" : text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerBuilds();
  benchmark::AddCustomContext("processor flags", processorFlags());
  std::string missing;
  for (const auto& path : zo::sha256::blockPaths())
    if (!path.supported()) missing += (missing.empty() ? "" : ", ") + std::string(path.name);
  benchmark::AddCustomContext("builds this processor cannot run", missing.empty() ? "none" : missing);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
