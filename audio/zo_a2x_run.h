// Tensors of the a2x networks: inputs over the engine's float arrays, and outputs
// checked for element type and count before anything is copied out of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/zo_ort.h"

namespace zo::a2x {

// A float tensor of `shape` over n floats the caller keeps alive for the run (the
// runtime only reads inputs).
Ort::Value floatInput(const Ort::MemoryInfo& mem, const float* data, size_t n, const std::vector<int64_t>& shape);

// The values of a float output holding exactly `count` elements (at least `count`
// when atLeast). Throws "network output 'NAME' ..." naming what it found otherwise.
const float* floatOutput(const Ort::Value& v, const char* name, size_t count, bool atLeast = false);

// The binary16 bits of a float16 output of shape [1, channels, T]; sets *t to T.
const uint16_t* halfOutput3(const Ort::Value& v, const char* name, int64_t channels, int64_t* t);

// Name of a session's output i.
std::string outputName(Ort::Session& s, size_t i);

}  // namespace zo::a2x
