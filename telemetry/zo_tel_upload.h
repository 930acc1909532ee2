// The upload: queue a snapshot, send the whole queue through the host's
// transport with no lock held, and drop what a status 200 acknowledged.
#pragma once

#include <cstdint>
#include <string>

#include "telemetry/zo_tel_settings.h"
#include "telemetry/zo_tel_state.h"

namespace zo::tel {

inline constexpr char kIngestPath[] = "/v1/telemetry/ingest";

// Calls the transport on server_base + path with a zero-filled reply buffer.
// Returns the status (0 or more) and sets response to the reply's text, read
// within the buffer's capacity; -2 without a transport or when it failed.
int32_t do_post(Settings& s, const std::string& path, const std::string& aux, const std::string& body,
                std::string& response);

int32_t transport_post(Settings& s, const std::string& path, const std::string& aux, const std::string& body,
                       std::string& response);

// zo_tel_flush on the given state and settings, as they stand (the caller loads
// the environment). Returns 0, -1, -2 or -3.
int32_t flush(TelState& st, Settings& s);

}  // namespace zo::tel
