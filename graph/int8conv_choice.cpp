// The choice among an Int8ConvVNNI kernel's row-sum builds, and its seams for tests
// and benchmarks: the timer and the observer of every choice.
#include "graph/int8conv_choice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace zo::int8conv {

namespace {

std::atomic<BuildTimer>& choiceTimer() {
  static std::atomic<BuildTimer> t{nullptr};
  return t;
}

std::atomic<void (*)(const BuildChoice&)>& choiceObserver() {
  static std::atomic<void (*)(const BuildChoice&)> o{nullptr};
  return o;
}

double leastOfRuns(const std::function<double()>& estimate) {
  double least = std::numeric_limits<double>::infinity();
  for (int i = 0; i < kChoiceRepetitions; ++i) least = std::min(least, estimate());
  return least;
}

}  // namespace

double timeBuild(const DotPath& build, const std::function<double()>& estimate) {
  if (const BuildTimer t = choiceTimer().load(std::memory_order_acquire)) return t(build, estimate);
  return leastOfRuns(estimate);
}

void observeChoices(void (*o)(const BuildChoice&)) { choiceObserver().store(o, std::memory_order_release); }

void reportChoice(const BuildChoice& choice) {
  if (const auto o = choiceObserver().load(std::memory_order_acquire)) o(choice);
}

void useBuildTimerForTest(BuildTimer t) { choiceTimer().store(t, std::memory_order_release); }

size_t BuildChooser::buildFor(const Shape& shape, const std::function<double(size_t)>& estimate) {
  const size_t kept = known(shape);
  return kept != kNone ? kept : choose(shape, estimate);
}

size_t BuildChooser::known(const Shape& shape) {
  if (const DotPath* pin = pinnedDotPath())
    for (size_t i = 0; i < builds_.size(); ++i)
      if (builds_[i] == pin) return i;
  if (builds_.size() == 1) return 0;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = chosen_.find(shape); it != chosen_.end()) return it->second;
  if (chosen_.size() >= kRememberedShapes) return lastChosen_;
  return kNone;
}

size_t BuildChooser::choose(const Shape& shape, const std::function<double(size_t)>& estimate) {
  const auto start = std::chrono::steady_clock::now();
  BuildChoice report{shape, nullptr, {}, 0.0};
  size_t fastest = kNone;
  double least = 0.0;
  for (size_t i = 0; i < builds_.size(); ++i) {
    const double t = timeBuild(*builds_[i], [&] { return estimate(i); });
    report.times.emplace_back(builds_[i], t);
    if (fastest == kNone || t < least) {
      fastest = i;
      least = t;
    }
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto [it, inserted] = chosen_.emplace(shape, fastest);
    lastChosen_ = it->second;
    if (!inserted) return it->second;  // an overlapping first call chose first
  }
  report.chosen = builds_[fastest];
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reportChoice(report);
  return fastest;
}

}  // namespace zo::int8conv
