// How an Int8ConvVNNI kernel chooses among its row-sum builds. Every build gives the
// same integers, so which one runs is a matter of speed: a kernel times each build
// once per input shape and keeps the fastest for that shape. The kernel reaches its
// pipeline through one callable (estimate this build for this call), so the choice
// knows nothing of quantisation, layouts or row sums.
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

inline constexpr int kChoiceRepetitions = 3;  // the least of a few runs: robust to a preempted one

// A build's time on a shape: the least of kChoiceRepetitions runs of `estimate`,
// each returning its estimate of the whole call in seconds (or what the timer set
// for tests says).
double timeBuild(const DotPath& build, const std::function<double()>& estimate);

// What a kernel chose for one input shape [N, C, H, W], with each build's time.
struct BuildChoice {
  std::array<int64_t, 4> shape;
  const DotPath* chosen;
  std::vector<std::pair<const DotPath*, double>> times;
  double seconds;  // what timing them all took
};
// Hands every choice made from now on to observer (nullptr: nobody).
void observeChoices(void (*observer)(const BuildChoice&));
void reportChoice(const BuildChoice& choice);

// timeBuild asks timer instead of the clock from now on (nullptr: the clock again).
using BuildTimer = double (*)(const DotPath& build, const std::function<double()>& estimate);
void useBuildTimerForTest(BuildTimer timer);

// One kernel's choices: its builds (paths, in the kernel's order) and the build kept
// for each input shape it met.
class BuildChooser {
 public:
  using Shape = std::array<int64_t, 4>;  // [N, C, H, W]
  // Input shapes whose choice a kernel keeps; a kernel that meets more (a model fed
  // ever new sizes) gives the rest its latest choice rather than growing.
  static constexpr size_t kRememberedShapes = 64;

  explicit BuildChooser(std::vector<const DotPath*> builds) : builds_(std::move(builds)) {}

  // The index of the build a call of this shape runs: the pinned one, the only one,
  // or the one kept for the shape; on a new shape, the fastest by timeBuild over
  // estimate(index), kept from then on.
  size_t buildFor(const Shape& shape, const std::function<double(size_t)>& estimate);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t known(const Shape& shape);
  size_t choose(const Shape& shape, const std::function<double(size_t)>& estimate);

  const std::vector<const DotPath*> builds_;
  std::mutex mutex_;
  std::map<Shape, size_t> chosen_;
  size_t lastChosen_ = kNone;
};

}  // namespace zo::int8conv
