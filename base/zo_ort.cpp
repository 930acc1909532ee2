#include "base/zo_ort.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace zo::ort {
namespace {

// The runtime's own telemetry would start a thread with the first session, keep a
// device identifier under the user's home and offer its events for upload; the
// library sends nothing of its own, and that thread runs on into the host's exit
// handlers, which free what it reads. The runtime reads its switch when the first
// session starts, so it is set here, at load, while a process is most likely still
// single-threaded; a host that sets the switch itself keeps its value.
__attribute__((constructor)) void keepRuntimeTelemetryOff() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

}  // namespace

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
  static Ort::Env* e = [] {
    auto* made = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "zo_core");
    // The runtime's telemetry would start a thread of its own with the first session
    // and keep it running into the host's exit handlers; the library sends nothing.
    made->DisableTelemetryEvents();
    return made;
  }();
  return *e;
}

}  // namespace zo::ort
