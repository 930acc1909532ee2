// Writes packed WQX containers (version 2): header, table, then the payloads back
// to back. Entries may also point anywhere, to build malformed containers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo::test {

class WqxWriter {
 public:
  // A member whose bytes are laid out after the table.
  WqxWriter& add(const std::string& name, const std::string& bytes);
  // A member that reuses the payload of an earlier member (shared bytes).
  WqxWriter& alias(const std::string& name, const std::string& ofMember);
  // A table entry with an explicit offset and size, pointing wherever it says.
  WqxWriter& raw(const std::string& name, uint64_t offset, uint64_t size);
  WqxWriter& version(uint16_t v);

  // The container's bytes; the table ends `tableBytes()` bytes in.
  std::vector<uint8_t> build() const;
  size_t tableBytes() const;
  void write(const std::string& path) const;

 private:
  struct Item {
    std::string name;
    std::string bytes;     // laid out after the table when `placed`
    bool placed = false;
    int aliasOf = -1;      // index of the member whose payload is reused
    uint64_t offset = 0;   // explicit entries
    uint64_t size = 0;
  };
  std::vector<Item> items_;
  uint16_t version_ = 2;
};

}  // namespace zo::test
