// The bundle builder's writer of the synthetic m4b director member.
#pragma once

#include <string>

#include "support/bundle_builder.h"

namespace zo::test {

// "model_" + plan.m4bKey + ".onnx" under the plan's naming.
std::string m4bMemberName(const BundlePlan& plan);
// Writes the plan's director (m4bBatch, m4bDrift, the plan's seed) to path.
void writeM4bMember(const BundlePlan& plan, const std::string& path);

}  // namespace zo::test
