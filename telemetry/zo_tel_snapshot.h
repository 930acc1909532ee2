// The snapshot: device facts, the version text and the recorded values as one
// JSON object, and the pending report around it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/zo_tel_settings.h"
#include "telemetry/zo_tel_state.h"

namespace zo::tel {

// Numbers written at the top level of a snapshot, in this order; every other
// recorded number goes under "extra".
inline constexpr std::array<std::string_view, 5> known_num = {
    "fps_ema", "frames_total", "session_s", "load_ms", "thermal_state"};

// Wall-clock seconds since the epoch.
int64_t now_wall();

// One snapshot. Caller holds st.mu; takes s.mu for the version text.
std::string build_snapshot(TelState& st, Settings& s);

// {"queued":N,"snapshot":{...}}; nothing is queued. Takes st.mu.
std::string pending_report(TelState& st, Settings& s);

}  // namespace zo::tel
