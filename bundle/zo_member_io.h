// Exact-size access to raw bundle members: checked size products, read-only maps
// and whole reads that refuse a file one byte too short or too long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/zo_file.h"

namespace zo::member {

// One read-only private map of a whole member; an absent map holds no memory.
using MappedFile = file::Mapping;

// The byte size factors[0] x factors[1] x ... of member `path`. A negative factor,
// or a product that does not fit in a size_t or a file offset, is refused with
// "size out of range " + path, never wrapped into a small size.
uint64_t sizeProduct(const std::string& path, std::initializer_list<int64_t> factors);

// True when path opens for reading (the handle is closed at once): opening is the
// whole test, as for any reader. Non-blocking, so a FIFO cannot hang the probe.
bool canOpen(const std::string& path);
// True when a status query of path succeeds.
bool exists(const std::string& path);

// Maps path whole; its size must be exactly `bytes`. Refusals: "cannot open " +
// path, "size mismatch " + path, "mmap failed " + path. A member of 0 bytes maps to
// no memory (empty()).
MappedFile mapFile(const std::string& path, uint64_t bytes);

// The whole file as bytes of exactly `bytes`; "cannot open " + path or
// "size mismatch " + path.
std::vector<uint8_t> readExact(const std::string& path, uint64_t bytes);

// n little-endian values of T, the file holding exactly those bytes.
template <class T>
std::vector<T> readRaw(const std::string& path, int64_t n) {
  const std::vector<uint8_t> bytes = readExact(path, sizeProduct(path, {n, static_cast<int64_t>(sizeof(T))}));
  std::vector<T> out(static_cast<size_t>(n));
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// A text file whole; "cannot open " + path.
std::string readText(const std::string& path);

}  // namespace zo::member
