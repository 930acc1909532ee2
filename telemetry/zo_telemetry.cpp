// The exported telemetry functions: thin wrappers over the process-wide state
// and settings; no exception leaves them.
#include "zo/zo_telemetry.h"

#include <new>
#include <string>

#include "telemetry/zo_tel_settings.h"
#include "telemetry/zo_tel_snapshot.h"
#include "telemetry/zo_tel_state.h"
#include "telemetry/zo_tel_upload.h"

namespace zo::tel {

std::string snapshot_json() {
  Settings& s = settings();
  load_environment(s);
  TelState& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  return build_snapshot(st, s);
}

}  // namespace zo::tel

extern "C" {

ZO_API void zo_tel_set_transport(zo_tel_transport_fn transport, void* user) {
  try {
    zo::tel::Settings& s = zo::tel::settings();
    std::lock_guard<std::mutex> lock(s.mu);
    s.transport = transport;
    s.user = user;
  } catch (...) {
    // Only a failing mutex can throw here; the earlier transport stays.
  }
}

ZO_API void zo_tel_record(const char* name, double value) {
  try {
    zo::tel::record_number(zo::tel::state(), name, value);
  } catch (...) {
    // Out of memory: the value is dropped; recording never fails the host.
  }
}

ZO_API void zo_tel_record_str(const char* name, const char* text) {
  try {
    zo::tel::record_text(zo::tel::state(), name, text);
  } catch (...) {
  }
}

ZO_API const char* zo_tel_pending_json(void) {
  thread_local std::string report;
  try {
    zo::tel::Settings& s = zo::tel::settings();
    zo::tel::load_environment(s);
    report = zo::tel::pending_report(zo::tel::state(), s);
    return report.c_str();
  } catch (...) {
    return nullptr;
  }
}

ZO_API int32_t zo_tel_flush(void) {
  try {
    zo::tel::Settings& s = zo::tel::settings();
    zo::tel::load_environment(s);
    return zo::tel::flush(zo::tel::state(), s);
  } catch (...) {
    // Out of memory, or a transport that threw: nothing was acknowledged.
    return -2;
  }
}

}  // extern "C"
