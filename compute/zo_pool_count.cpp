#include "compute/zo_pool_count.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zo::pool::detail {
namespace {

bool isSet(const char* s) { return s != nullptr && s[0] != '\0'; }

// strtol in base 10, saturated to int; 0 or less (text without digits included) is 1.
int parseCount(const char* s) {
  errno = 0;
  const long v = std::strtol(s, nullptr, 10);
  if (v <= 0) return 1;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

int resolveThreadCount(const char* core, const char* paste, unsigned hardware) {
  int v = 4;
  if (isSet(core)) {
    v = parseCount(core);
  } else if (isSet(paste)) {
    v = parseCount(paste);
  }
  const long long cap = hardware > 0 ? static_cast<long long>(hardware) : kUnknownHardwareCeiling;
  if (v > cap) v = static_cast<int>(cap);
  return v;
}

}  // namespace zo::pool::detail
