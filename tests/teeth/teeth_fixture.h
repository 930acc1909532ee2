// Bundles that carry only a manifest and the teeth members, and their refusals
// with the test's own directory written as DIR.
#pragma once

#include <string>

#include "support/bundle_builder.h"
#include "support/bundle_teeth.h"
#include "support/fixture.h"

namespace zo::test {

inline BundlePlan teethOnlyPlan() {
  BundlePlan p;
  p.pooled = p.rawPrior = p.pasteMatrices = p.mask = p.driverVideo = p.drive = p.targetKeypoints = false;
  p.teeth = true;
  return p;
}

struct TeethBundle {
  TempDir tmp;
  std::string dir = tmp.file("b");
  BuiltBundle built;
  explicit TeethBundle(const BundlePlan& plan = teethOnlyPlan()) : built(writeBundle(plan, dir)) {}
  std::string member(const std::string& name) const { return dir + "/" + name; }
};

// text with every occurrence of dir written as "DIR".
inline std::string withDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
  return text;
}

}  // namespace zo::test
