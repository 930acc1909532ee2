// Shared by the model fuzzers: whether model bytes read back as a graph.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/gs_wire.h"

inline bool modelReadsBack(const std::vector<uint8_t>& model) {
  try {
    std::vector<zo::GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    zo::gsReadGraph(zo::gsGraphOf(model), nodes, inits, inputs);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}
