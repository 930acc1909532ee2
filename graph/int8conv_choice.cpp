// The choice among an Int8ConvVNNI kernel's row-sum builds, and its seams for tests
// and benchmarks: the timer and the observer of every choice.
#include "graph/int8conv_choice.h"

#include <algorithm>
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

// The middle value, or the mean of the middle two.
double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::infinity();
  std::sort(v.begin(), v.end());
  const size_t half = v.size() / 2;
  return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2.0;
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
  Slot slot{suggested_, kUntimed};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = shapes_.find(key);
    if (it == shapes_.end() && shapes_.size() < kRememberedShapes) {
      it = shapes_.emplace(key, Shaped{}).first;
      it->second.chosen = suggested_;
    }
    if (it != shapes_.end()) {
      slot = next(it->second);
    } else if (lastChosen_ != kNone) {
      slot.build = lastChosen_;
    }
  }
  if (slot.round == kUntimed) return call(slot.build);
  double seconds = std::numeric_limits<double>::infinity();  // a call that throws gives no time
  try {
    seconds = timeCall(*builds_[slot.build], [&] { call(slot.build); });
  } catch (...) {
    const std::lock_guard<std::mutex> lock(mutex_);
    finish(key, shapes_.at(key), slot, seconds);
    throw;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  finish(key, shapes_.at(key), slot, seconds);
}

BuildChooser::Slot BuildChooser::next(Shaped& s) {
  const int count = static_cast<int>(builds_.size());
  if (s.phase == Phase::kFirstChoice && ++s.callsOnChoice >= kRecheckAfter) {
    s.phase = Phase::kRecheck;
    s.planned = kRecheckRounds;
    s.base = static_cast<int>(s.rounds.size());
    s.handedOut = s.finished = 0;
    s.seconds = 0.0;
  }
  const bool rounds = s.phase == Phase::kFirstRounds || s.phase == Phase::kRecheck;
  if (!rounds || s.handedOut >= s.planned * count) return {s.chosen, kUntimed};  // or timed calls still running
  // Round r runs the builds from the r-th after the suggested one on, so that none
  // always follows another; a kernel's first call runs the suggested build.
  const int slot = s.handedOut++, round = slot / count;
  if (static_cast<int>(s.rounds.size()) <= s.base + round)
    s.rounds.resize(static_cast<size_t>(s.base + round + 1), std::vector<double>(builds_.size(), kUnset));
  return {(suggested_ + static_cast<size_t>(slot + round)) % builds_.size(), s.base + round};
}

void BuildChooser::finish(const Key& key, Shaped& s, const Slot& slot, double seconds) {
  s.rounds[static_cast<size_t>(slot.round)][slot.build] = seconds;
  if (seconds < std::numeric_limits<double>::infinity()) s.seconds += seconds;
  if (++s.finished < s.planned * static_cast<int>(builds_.size())) return;
  // Each check judges from its own rounds, so that the re-check is a second opinion
  // taken at another moment, not the first one's rounds outvoted.
  const std::vector<std::vector<double>> rounds(s.rounds.begin() + s.base, s.rounds.end());
  std::vector<double> ratios(builds_.size());
  for (size_t b = 0; b < builds_.size(); ++b) ratios[b] = ratioToSuggested(rounds, b);
  size_t best = kNone;  // the fastest other build
  for (size_t b = 0; b < builds_.size(); ++b)
    if (b != suggested_ && (best == kNone || ratios[b] < ratios[best])) best = b;
  const bool leave = ratios[best] < 1.0 - kMargin;
  // Rounds that agree: where the fastest other build beats the suggested one, or
  // where it does not.
  int agree = 0, judged = 0;
  for (const std::vector<double>& round : rounds) {
    const double ratio = ratioIn(round, best);
    if (ratio < 0.0) continue;
    ++judged;
    agree += (ratio < 1.0 - kMargin) == leave;
  }
  if (agree < kAgreement * judged && s.planned < kMostRounds) {
    ++s.planned;  // the rounds disagree: one more
    return;
  }
  // Short of agreement after the most rounds, the suggested build stays.
  const size_t verdict = leave && agree >= kAgreement * judged ? best : suggested_;
  if (s.phase == Phase::kFirstRounds) {
    s.chosen = verdict;
    s.phase = Phase::kFirstChoice;
  } else {
    // A busy moment that fooled one check rarely fools another 32 calls later: the
    // suggested build is left for good only where both checks chose the same other.
    s.chosen = verdict == s.chosen ? verdict : suggested_;
    s.phase = Phase::kSettled;
  }
  lastChosen_ = s.chosen;
  BuildChoice report{{key[0], key[1], key[2], key[3]}, static_cast<int>(key[4]), builds_[s.chosen], {}, s.seconds,
                     s.phase == Phase::kSettled};
  for (size_t b = 0; b < builds_.size(); ++b) {
    std::vector<double> times;
    for (const std::vector<double>& round : rounds) times.push_back(round[b]);
    report.times.emplace_back(builds_[b], median(times));
  }
  if (const auto o = choiceObserver().load(std::memory_order_acquire)) o(report);
}

double BuildChooser::ratioIn(const std::vector<double>& round, size_t build) const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double t = round[build], yardstick = round[suggested_];
  return t >= 0.0 && t < kInf && yardstick > 0.0 && yardstick < kInf ? t / yardstick : -1.0;
}

double BuildChooser::ratioToSuggested(const std::vector<std::vector<double>>& rounds, size_t build) const {
  std::vector<double> ratios;
  for (const std::vector<double>& round : rounds)
    if (const double r = ratioIn(round, build); r >= 0.0) ratios.push_back(r);
  return median(std::move(ratios));
}

}  // namespace zo::int8conv
