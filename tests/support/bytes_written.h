// The bytes this process has handed to write calls so far (the kernel's count in
// /proc/self/io), for checks of what a step wrote. Header-only: the fuzzers use it
// too.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace zo::test {

inline std::optional<uint64_t> bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return std::nullopt;
}

}  // namespace zo::test
