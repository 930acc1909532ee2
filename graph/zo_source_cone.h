// The source cone: the nodes that depend on "P_rgb" alone and end in the boundary.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/gs_wire.h"

namespace zo {

// Marks in `cone` (one byte per node, 1 = in the cone) the nodes the boundary
// depends on, stopping at "P_rgb", initializers and Constant nodes. 1, or 0 with a
// reason when the cone reads another graph input, has a leaf nobody produces, or
// one of its values (or "P_rgb") is read outside it.
int gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::unordered_set<std::string>& initializers,
                 const std::unordered_set<std::string>& inputs, const std::string& boundary,
                 std::vector<uint8_t>& cone, std::string& err);

}  // namespace zo
