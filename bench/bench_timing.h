// How every benchmark times its figures. A figure is a ratio to a yardstick timed in
// the same run. A row whose work runs on the calling thread alone times both sides
// by that thread's processor time, so a busy machine that takes the processor away
// from either side does not move the ratio. A row whose work runs on several
// threads times them by the wall clock (the time the caller waits is what counts),
// each side run in turn in every iteration so that a change of load meets both
// alike. A tool run as a child process is timed by the processor time of all its
// threads. Each benchmark names the build type that ran and this rule in its context.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

extern char** environ;

namespace zo::bench {

inline double secondsOf(const timespec& t) {
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
inline double secondsOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

// The calling thread's processor time (user and system).
inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return secondsOf(t);
}

// The processor time of every thread of the process.
inline double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return secondsOf(t);
}

inline double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The clock of one row: the calling thread's processor time when the row's work runs
// on that thread alone, the wall clock when it runs on `threads` of them.
class RowClock {
 public:
  explicit RowClock(int threads) : oneThread_(threads <= 1) {}
  bool oneThread() const { return oneThread_; }
  double now() const { return oneThread_ ? threadSeconds() : wallSeconds(); }

  // Seconds fn took.
  template <class Fn>
  double time(Fn&& fn) const {
    const double t0 = now();
    fn();
    return now() - t0;
  }

  // Seconds one call of fn takes, over `calls` calls in a row.
  template <class Fn>
  double each(Fn&& fn, int calls) const {
    const double t0 = now();
    for (int k = 0; k < calls; ++k) fn();
    return (now() - t0) / calls;
  }

  // How many calls of fn in a row take at least 200 us: reading the processor time is
  // a system call of up to a microsecond, which a shorter span would feel.
  template <class Fn>
  int callsPerSpan(Fn&& fn) const {
    constexpr double kSpan = 2e-4;
    const double once = std::max(time(fn), 1e-9);
    return static_cast<int>(std::clamp(std::ceil(kSpan / once), 1.0, 1e6));
  }

 private:
  bool oneThread_;
};

// The totals of a row's two sides over its iterations.
struct Sides {
  double ours = 0, yardstick = 0;
  double ratio() const { return yardstick > 0 ? ours / yardstick : 0; }
};

// Times ours, then the yardstick, in every iteration of the row on its clock (on one
// thread each side in runs of calls long enough to time); the iteration's time is
// ours.
template <class Ours, class Yardstick>
Sides inTurn(benchmark::State& state, const RowClock& clock, Ours&& ours, Yardstick&& yardstick) {
  const int oursCalls = clock.oneThread() ? clock.callsPerSpan(ours) : 1;
  const int yardstickCalls = clock.oneThread() ? clock.callsPerSpan(yardstick) : 1;
  Sides sides;
  for (auto _ : state) {
    const double t = clock.each(ours, oursCalls);
    sides.ours += t;
    sides.yardstick += clock.each(yardstick, yardstickCalls);
    state.SetIterationTime(t);
  }
  return sides;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A tool run as a child process: whether it ran and exited with 0, what it wrote to
// its standard output, and the processor time of all its threads (its start and its
// reading of files included).
struct ToolRun {
  bool ok = false;
  std::string out;
  double seconds = 0;
};

inline ToolRun runTool(std::vector<std::string> argv) {
  ToolRun run;
  int out[2];
  if (argv.empty() || pipe(out) != 0) return run;
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char chunk[256];
  for (ssize_t n; spawned == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0;)
    run.out.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.seconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
  return run;
}

inline const bool kTimingNamed = [] {
  benchmark::AddCustomContext("build_type", ZO_BUILD_TYPE);
  benchmark::AddCustomContext("timing",
                              "rows on one thread by its processor time, rows on several threads by the wall clock "
                              "with their sides in turn, tools by their processor time");
  return true;
}();

}  // namespace zo::bench
