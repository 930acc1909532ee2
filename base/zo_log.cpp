#include "base/zo_log.h"

#include <unistd.h>

#include <mutex>
#include <set>

namespace zo::log {

void line(const std::string& text) {
  std::string out = text;
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t w = ::write(2, p, left);
    if (w <= 0) return;  // stderr closed: a diagnostic is not worth failing for
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void once(const std::string& key, const std::string& text) {
  static std::mutex mu;
  static std::set<std::string>* seen = new std::set<std::string>();  // outlives exit handlers
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!seen->insert(key).second) return;
  }
  line(text);
}

}  // namespace zo::log
