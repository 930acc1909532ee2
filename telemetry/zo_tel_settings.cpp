/*
 * Keeps the process's upload settings and decides which server addresses may be used.
 * load_environment replaces the four text-driven values under the settings mutex and stores the
 * base unjudged; server_base_allowed is a separate test on a plain string, to be applied wherever
 * the base is used. That test narrows step by step: bytes, scheme, authority, and for plain http a
 * loopback host.
 */
#include "telemetry/zo_tel_settings.h"

#include <cstdlib>

namespace zo::tel {

// A function-local static: concurrent first calls still construct it once.
Settings& settings() {
  static Settings s;
  return s;
}

namespace {

// An unset variable and an empty one both give an empty string. The copy also detaches the value
// from the environment's storage.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// ASCII only, so the host's locale has no say in how schemes and hosts compare.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowered; the prefix must already be in lower case or it cannot match.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dotted quad 127.a.b.c, each part a decimal of at most 3 digits up to 255.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = host.find('.', pos);
    const std::string_view part = host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
    if (!all_digits(part) || part.size() > 3) return false;
    // At most three digits reach this point, so the conversion cannot overflow. The copy supplies
    // the NUL that atoi needs.
    const int value = std::atoi(std::string(part).c_str());
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// host[:port] of a plain-http authority that must be the loopback address.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host, to match the "[::1]" literal below.
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // The rest still carries its colon: ":8080" passes, while a bare ":" fails because all_digits
  // refuses empty text.
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
  return equals_nocase(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

}  // namespace

Uploads parse_uploads(const char* value) {
  if (!value) return Uploads::NotConfigured;
  const std::string_view v(value);
  if (v == "1") return Uploads::On;
  if (v == "0") return Uploads::Off;
  return Uploads::NotConfigured;
}

bool server_base_allowed(std::string_view base) {
  for (const char ch : base) {
    // Without the unsigned conversion, bytes from 0x80 up could be negative and be taken for
    // control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  const bool https = starts_with_nocase(base, kHttps);
  if (!https && !starts_with_nocase(base, kHttp)) return false;
  // The ingest path is appended to the base: a query or fragment would swallow it.
  if (base.find_first_of("?#") != std::string_view::npos) return false;
  const std::string_view after = base.substr(https ? kHttps.size() : kHttp.size());
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return https || is_loopback_authority(authority);
}

void load_environment(Settings& s) {
  const Uploads uploads = parse_uploads(std::getenv("ZO_TEL_UPLOADS"));
  std::string token = env_text("ZO_TEL_TOKEN");
  std::string base = env_text("ZO_TEL_SERVER_BASE");
  std::string version = env_text("ZO_TEL_VERSION");
  // The environment is read before locking; the four values are then replaced together, so a
  // reader holding the mutex sees no mix of old and new.
  std::lock_guard<std::mutex> lock(s.mu);
  s.uploads = uploads;
  s.token = std::move(token);
  s.server_base = std::move(base);
  s.version = std::move(version);
}

std::string sdk_version(Settings& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return s.version;
}

}  // namespace zo::tel
