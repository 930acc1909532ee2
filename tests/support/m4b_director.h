// The synthetic m4b director (tests/support/make_m4b_director.py) written at test
// time by Debian's python-onnx: the fused graph the native engine implements, with
// seeded random weights under the exporter's names and shapes. Never committed.
#pragma once

#include <cstdint>
#include <string>

namespace zo::test {

struct M4bPlan {
  int batch = 1;       // static first dimension of every input
  uint64_t seed = 1;   // weight seed
  bool drift = false;  // other exporter names for the four drifting tensors
};

// Writes the director to path. Throws std::runtime_error with the script's output
// when no fixture interpreter was found or the script fails.
void writeM4bDirector(const std::string& path, const M4bPlan& plan);

}  // namespace zo::test
