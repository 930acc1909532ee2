// Upload settings: the host's transport and the values it supplies through the
// environment, behind a mutex of their own (taken after the state mutex).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "zo/zo_telemetry.h"

namespace zo::tel {

enum class Uploads { NotConfigured, On, Off };

struct Settings {
  std::mutex mu;
  zo_tel_transport_fn transport = nullptr;
  void* user = nullptr;
  std::string server_base;
  std::string token;
  Uploads uploads = Uploads::NotConfigured;
  std::string version;
};

// The one settings object of the process, built on first use.
Settings& settings();

// Re-reads ZO_TEL_UPLOADS, ZO_TEL_TOKEN, ZO_TEL_SERVER_BASE and ZO_TEL_VERSION
// into s; the transport stays. Takes s.mu.
void load_environment(Settings& s);

// Only "1" and "0" are understood; anything else leaves uploads unconfigured.
Uploads parse_uploads(const char* value);

// An upload goes out only over https://, or plain http:// to the loopback address
// (127.0.0.0/8, localhost, [::1]); user info, white space and control bytes are
// refused, so the URL the transport gets names exactly the host it looks like.
bool server_base_allowed(std::string_view base);

// A copy of the version text, taken under s.mu.
std::string sdk_version(Settings& s);

}  // namespace zo::tel
