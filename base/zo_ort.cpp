#include "base/zo_ort.h"

#include <mutex>
#include <stdexcept>

namespace zo::ort {

const OrtApi& api() {
  static const OrtApi* table = [] {
    const OrtApiBase* base = OrtGetApiBase();
    const OrtApi* t = base ? base->GetApi(kApiVersion) : nullptr;
    if (t) Ort::InitApi(t);
    return t;
  }();
  if (!table) {
    const OrtApiBase* base = OrtGetApiBase();
    throw std::runtime_error(std::string("onnxruntime ") + (base ? base->GetVersionString() : "?") +
                             " does not serve API version " + std::to_string(kApiVersion) + ".");
  }
  return *table;
}

std::string runtimeVersion() { return OrtGetApiBase()->GetVersionString(); }

Ort::Env& env() {
  api();
  // Never destroyed: sessions owned by objects with static lifetime may outlive any
  // exit-time destructor order we could pick.
  static Ort::Env* e = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "zo_core");
  return *e;
}

}  // namespace zo::ort
