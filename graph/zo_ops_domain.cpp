#include "graph/zo_ops_domain.h"

#include "zo/zo_custom_ops.hpp"

namespace zo {

void domainOps(Ort::CustomOpDomain& domain) {
  domain.Add(gridSampleFastOp());
  domain.Add(warpDirectorOp());
}

Ort::CustomOpDomain& zentrovaDomain() {
  zo::ort::api();
  // CreateCustomOpDomain, then CustomOpDomain_Add per operator; the wrapper's
  // destructor calls ReleaseCustomOpDomain at exit. A throw abandons the
  // initialisation; the next call tries again.
  static Ort::CustomOpDomain domain = [] {
    Ort::CustomOpDomain d(ort::kZentrovaDomain);
    domainOps(d);
    return d;
  }();
  return domain;
}

// AddCustomOpDomain on the options.
void registerGridSampleFast(Ort::SessionOptions& options) { options.Add(zentrovaDomain()); }

void registerWarpDirector(Ort::SessionOptions& options) { options.Add(zentrovaDomain()); }

}  // namespace zo
