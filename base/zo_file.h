// File access shared by the subsystems: whole reads and read-only mappings of
// regular files only (a FIFO or device named by a bundle must not hang or mislead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zo::file {

// Why a read or a mapping failed; the caller words the refusal in its own terms.
struct Failure {
  int err = 0;             // errno, or 0 when the file is not a regular file
  bool notRegular = false;
  std::string what() const;  // "No such file or directory", "not a regular file", ...
};

// Reads a regular file whole. Returns false and fills *why on failure.
bool readWhole(const std::string& path, std::vector<uint8_t>& out, Failure* why = nullptr);

// Size of a regular file through links (stat), or -1 with *why filled.
long long regularFileSize(const std::string& path, Failure* why = nullptr);

// A read-only private mapping of a whole regular file. Empty files map to no
// memory (data() null, size() 0). Movable, not copyable; unmaps on destruction.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps path; returns false and fills *why on failure, leaving this empty.
  bool open(const std::string& path, Failure* why = nullptr);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void reset();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zo::file
