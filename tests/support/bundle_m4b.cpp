// The bundle builder's director member: the synthetic m4b graph.
#include "support/bundle_m4b.h"

#include "support/m4b_director.h"

namespace zo::test {

std::string m4bMemberName(const BundlePlan& plan) { return memberName(plan, "model_" + plan.m4bKey + ".onnx"); }

void writeM4bMember(const BundlePlan& plan, const std::string& path) {
  writeM4bDirector(path, M4bPlan{plan.m4bBatch, plan.seed, plan.m4bDrift});
}

}  // namespace zo::test
