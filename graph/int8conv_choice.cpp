// The choice among an Int8ConvVNNI kernel's row-sum builds, and its seams for tests
// and benchmarks: the timer and the observer of every choice.
#include "graph/int8conv_choice.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "compute/zo_pool_here.h"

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

double timeCall(const DotPath& build, const std::function<void()>& call) {
  if (const BuildTimer t = choiceTimer().load(std::memory_order_acquire)) return t(build, call);
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t firstEightBit(const std::vector<const DotPath*>& builds) {
  for (size_t i = 0; i < builds.size(); ++i)
    if (builds[i]->layout.elementBytes == 1) return i;
  return 0;
}

}  // namespace

void observeChoices(void (*o)(const BuildChoice&)) { choiceObserver().store(o, std::memory_order_release); }

void useBuildTimerForTest(BuildTimer t) { choiceTimer().store(t, std::memory_order_release); }

BuildChooser::BuildChooser(std::vector<const DotPath*> builds)
    : builds_(std::move(builds)), suggested_(firstEightBit(builds_)) {}

void BuildChooser::run(const Shape& shape, const std::function<void(size_t)>& call) {
  if (const DotPath* pin = pinnedDotPath())
    for (size_t i = 0; i < builds_.size(); ++i)
      if (builds_[i] == pin) return call(i);
  if (builds_.size() == 1) return call(0);
  const Key key = {shape[0], shape[1], shape[2], shape[3], pool::threadsHere()};
  size_t build = suggested_;
  bool timed = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = shapes_.find(key);
    if (it == shapes_.end() && shapes_.size() < kRememberedShapes) {
      it = shapes_.emplace(key, Shaped{}).first;
      it->second.least.assign(builds_.size(), std::numeric_limits<double>::infinity());
      it->second.chosen = suggested_;
    }
    if (it != shapes_.end()) {
      std::tie(build, timed) = next(it->second);
    } else if (lastChosen_ != kNone) {
      build = lastChosen_;
    }
  }
  if (!timed) return call(build);
  double seconds = std::numeric_limits<double>::infinity();  // a call that throws gives no time
  try {
    seconds = timeCall(*builds_[build], [&] { call(build); });
  } catch (...) {
    const std::lock_guard<std::mutex> lock(mutex_);
    finish(key, shapes_.at(key), build, seconds);
    throw;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  finish(key, shapes_.at(key), build, seconds);
}

std::pair<size_t, bool> BuildChooser::next(Shaped& s) {
  const int count = static_cast<int>(builds_.size());
  if (s.phase == Phase::kFirstChoice && ++s.callsOnChoice >= kRecheckAfter) {
    s.phase = Phase::kRecheck;
    s.handedOut = s.finished = 0;
    s.seconds = 0.0;
  }
  const int rounds = s.phase == Phase::kFirstRounds ? kFirstRounds : s.phase == Phase::kRecheck ? kRecheckRounds : 0;
  if (s.handedOut >= rounds * count) return {s.chosen, false};  // settled, or the last timed calls still running
  // Round r runs the builds from the r-th after the suggested one on, so that none
  // always follows another; a kernel's first call runs the suggested build.
  const int slot = s.handedOut++, round = slot / count;
  return {(suggested_ + static_cast<size_t>(slot + round)) % builds_.size(), true};
}

void BuildChooser::finish(const Key& key, Shaped& s, size_t build, double seconds) {
  s.least[build] = std::min(s.least[build], seconds);
  if (seconds < std::numeric_limits<double>::infinity()) s.seconds += seconds;
  const int rounds = s.phase == Phase::kFirstRounds ? kFirstRounds : kRecheckRounds;
  if (++s.finished < rounds * static_cast<int>(builds_.size())) return;
  s.chosen = fastest(s.least);
  lastChosen_ = s.chosen;
  s.phase = s.phase == Phase::kFirstRounds ? Phase::kFirstChoice : Phase::kSettled;
  BuildChoice report{{key[0], key[1], key[2], key[3]}, static_cast<int>(key[4]), builds_[s.chosen], {}, s.seconds,
                     s.phase == Phase::kSettled};
  for (size_t i = 0; i < builds_.size(); ++i) report.times.emplace_back(builds_[i], s.least[i]);
  if (const auto o = choiceObserver().load(std::memory_order_acquire)) o(report);
}

size_t BuildChooser::fastest(const std::vector<double>& least) const {
  size_t best = suggested_;
  for (size_t i = 0; i < least.size(); ++i)
    if (least[i] < least[best]) best = i;
  return least[best] < least[suggested_] * (1.0 - kMargin) ? best : suggested_;
}

}  // namespace zo::int8conv
