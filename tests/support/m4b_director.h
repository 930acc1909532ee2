// The synthetic m4b director (tests/support/make_m4b_director.py) written at test
// time by Debian's python-onnx: the fused graph the native engine implements, with
// seeded random weights under the exporter's names and shapes. Never committed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zo::test {

struct M4bPlan {
  int batch = 1;       // static first dimension of every input
  uint64_t seed = 1;   // weight seed
  bool drift = false;  // other exporter names for the four drifting tensors
  bool stages = false;  // an output per stage the native engine dumps, named as its dump
};

// Writes the director to path. Throws std::runtime_error with the script's output
// when no fixture interpreter was found or the script fails.
void writeM4bDirector(const std::string& path, const M4bPlan& plan);

// The stages the native engine dumps, in its order: the extra outputs of a director
// written with `stages` (STAGES in the script).
inline constexpr const char* kM4bStages[] = {
    "pre_relu", "e0_relu",  "e1_relu", "e2_relu",    "d1_relu",    "d0_relu",    "ref_relu",
    "mask_conv", "occ_sig", "grid_add", "w64",       "basisimg",   "occ512",     "warped",
    "corr0_relu", "corr1_relu", "corr2_conv", "refined", "tile2_relu", "tile3_conv"};

// The director's inputs for `batch` items, as floats.
struct M4bInputs {
  int batch = 1;
  std::vector<float> pooled64;   // batch x 64 x 32 x 32
  std::vector<float> P;          // batch x 3 x 512 x 512
  std::vector<float> kpDriving;  // batch x 21 x 3
  std::vector<float> kpSource;
};

// The director at path evaluated in float64 numpy (tests/support/m4b_reference.py):
// "rgb" for every item, and item 0's stages under the engine's dump names and in
// its layouts. Throws std::runtime_error with the script's output when it fails.
std::map<std::string, std::vector<double>> m4bReference(const std::string& path, const M4bInputs& inputs);

}  // namespace zo::test
