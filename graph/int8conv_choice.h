// How an Int8ConvVNNI kernel chooses among its row-sum builds. Every build gives the
// same integers, so which one runs is a matter of speed, and the speed that counts is
// the whole call's, at the thread count the call runs on: builds scale differently
// with threads, and a sample of a few rows on one thread cannot tell. So the choice
// times the kernel's own calls, each one whole and at its own thread count:
//
// - the first calls of an input shape at one thread count run the builds in turn,
//   kFirstRounds rounds of every build, each round in another order;
// - each round's calls are compared with one another, the build's time over the
//   suggested one's (the processor's 8-bit dot product, where it has one): calls of
//   one round run moments apart, so a busy machine slows them alike, and the median
//   over rounds leaves out the round a preempted call spoilt. Wall times on a busy
//   machine come in steps of the scheduler's time slice, so least times tell little:
//   two builds often share the least step while one reaches it far more often;
// - a build other than the suggested one is taken only when that median is below
//   1 - kMargin, which timing noise rarely gives;
// - where fewer than kAgreement of the rounds agree with the median (some say the
//   fastest other build beats the suggested one, some not), rounds are added one at
//   a time, up to kMostRounds: more calls where the evidence is mixed, which is where
//   the builds are close and a call on the slower one costs little; rounds still
//   mixed then keep the suggested build;
// - after kRecheckAfter calls on the chosen build, kRecheckRounds more rounds judge
//   again, from their own rounds alone, so that a first choice made while the machine
//   was busy does not stay for the kernel's life: a build other than the suggested
//   one is kept only where both checks chose it, else the suggested build is; from
//   then on the choice is kept and nothing is timed. On a machine busy enough that
//   one check in some tens chooses wrong, both rarely do, while a build really
//   faster wins both.
//
// Every call of the rounds gives the output, so the choice costs no extra work: only
// those calls that run a slower build take longer. The kernel reaches its pipeline
// through one callable (run this call on this build), so the choice knows nothing of
// quantisation, layouts or row sums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "graph/int8conv_kernels.h"

namespace zo::int8conv {

inline constexpr int kFirstRounds = 3;
inline constexpr int kRecheckRounds = 3;
inline constexpr int kMostRounds = 6;          // of one check, with the rounds added
inline constexpr double kAgreement = 0.75;     // of the rounds, for a check to end
inline constexpr int64_t kRecheckAfter = 32;   // calls on the first choice before the re-check
inline constexpr double kMargin = 0.02;        // 2 %: within the 5 % a wrong choice may cost

// What a kernel chose for one input shape [N, C, H, W] at one thread count, with each
// build's median time in the check's rounds; reported at the first choice and again,
// settled, after the re-check.
struct BuildChoice {
  std::array<int64_t, 4> shape;
  int threads;
  const DotPath* chosen;
  std::vector<std::pair<const DotPath*, double>> times;
  double seconds;  // what the timed calls of these rounds took together
  bool settled;    // the re-check's choice, kept from now on
};
// Hands every choice made from now on to observer (nullptr: nobody).
void observeChoices(void (*observer)(const BuildChoice&));

// A timed call: runs it and returns its time in seconds (a test answers its own).
using BuildTimer = double (*)(const DotPath& build, const std::function<void()>& call);
// Timed calls ask timer instead of the clock from now on (nullptr: the clock again).
void useBuildTimerForTest(BuildTimer timer);

// One kernel's choices: its builds (paths, in the kernel's order) and the build
// chosen for each input shape and thread count it met.
class BuildChooser {
 public:
  using Shape = std::array<int64_t, 4>;  // [N, C, H, W]
  // Shapes (at a thread count) whose choice a kernel keeps; a kernel that meets more
  // (a model fed ever new sizes) runs the rest untimed on its latest choice rather
  // than growing.
  static constexpr size_t kRememberedShapes = 64;

  explicit BuildChooser(std::vector<const DotPath*> builds);

  // Runs call(index of a build) once for this call of the given shape: the pinned
  // build, the only one, or the one the shape's choice gives (timed while it is
  // still being made).
  void run(const Shape& shape, const std::function<void(size_t)>& call);

  // The build the processor's features suggest: the first 8-bit one, else the first.
  size_t suggested() const { return suggested_; }

 private:
  using Key = std::array<int64_t, 5>;  // the shape and the thread count
  enum class Phase { kFirstRounds, kFirstChoice, kRecheck, kSettled };
  static constexpr double kUnset = -1.0;  // a round's time not taken (yet)
  struct Shaped {
    Phase phase = Phase::kFirstRounds;
    std::vector<std::vector<double>> rounds;  // [round][build]: the time of its call
    int planned = kFirstRounds;               // rounds of this check
    int base = 0;                             // its first round
    int handedOut = 0;                        // timed calls of this phase handed out
    int finished = 0;                         // and finished
    size_t chosen = 0;
    int64_t callsOnChoice = 0;  // untimed calls since the first choice
    double seconds = 0.0;       // of this phase's timed calls
  };
  static constexpr int kUntimed = -1;
  struct Slot {
    size_t build;
    int round;  // the timed call's round, or kUntimed
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Under mutex_: the build for the next call of s, and its round when it is timed.
  Slot next(Shaped& s);
  // Under mutex_: a timed call's time; the choice once the phase's last one is in.
  void finish(const Key& key, Shaped& s, const Slot& slot, double seconds);
  // The median over the given rounds of the build's time / the suggested build's time.
  double ratioToSuggested(const std::vector<std::vector<double>>& rounds, size_t build) const;
  // That ratio in one round, or -1 where a call gave no time.
  double ratioIn(const std::vector<double>& round, size_t build) const;

  const std::vector<const DotPath*> builds_;
  const size_t suggested_;
  std::mutex mutex_;
  std::map<Key, Shaped> shapes_;
  size_t lastChosen_ = kNone;
};

}  // namespace zo::int8conv
