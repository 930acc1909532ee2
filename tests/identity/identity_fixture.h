// A synthetic bundle in a scratch directory, and small helpers of the identity tests.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "bundle/zo_bundle.h"
#include "support/bundle_builder.h"
#include "support/fixture.h"

namespace zo::test {

struct BuiltDir {
  TempDir tmp;
  BundlePlan plan;
  BuiltBundle built;

  explicit BuiltDir(BundlePlan s = {}) : plan(std::move(s)) { built = writeBundle(plan, dir()); }
  std::string dir() const { return tmp.path() + "/bundle"; }
  std::string path(const std::string& member) const { return dir() + "/" + member; }
  Manifest manifest() const { return loadManifest(dir()); }
};

}  // namespace zo::test
