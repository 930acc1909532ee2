// The packed WQX container, version 2: "WQX\0", u16 version, u16 count, then count
// table entries {u16 name length, name, u64 offset, u64 size}; raw payloads at
// absolute offsets. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/zo_file.h"

namespace zo {

// True when path names a regular file (through links) that starts with the magic
// and version 2. Never throws.
bool isWqxV2File(const std::string& path);
// Such a file, name beneath the held directory dir, opened for reading: the
// descriptor it was judged on; empty when name names no such file. Never throws.
file::Fd openWqxV2FileAt(const file::Fd& dir, const std::string& name);

// True when name beneath dir is a regular file shorter than a container's header
// whose bytes begin one: a container cut short, or one still being written (a copy
// over it truncates it first). *size is its size. Never throws.
bool isCutShortWqxAt(const file::Fd& dir, const std::string& name, uint64_t* size);

namespace wqx {

constexpr size_t kHeaderBytes = 8;  // magic 4 + version 2 + count 2
constexpr uint16_t kVersion = 2;

struct Entry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Positional reads of a container's bytes (a file, or memory for the fuzzer).
class Source {
 public:
  virtual ~Source() = default;
  // Copies up to n bytes at offset into dst; returns the count (0 at the end or on
  // an error).
  virtual size_t readAt(uint64_t offset, void* dst, size_t n) = 0;
  virtual uint64_t size() const = 0;
};

class MemorySource final : public Source {
 public:
  MemorySource(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  size_t readAt(uint64_t offset, void* dst, size_t n) override;
  uint64_t size() const override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads the header and the whole table. label (the container path) starts the
// refusal texts: bad magic, unsupported version, truncated table.
std::vector<Entry> readTable(Source& src, const std::string& label);

// A member name the unpacker may write: a relative path of plain components (none
// empty, "." or ".."), no ".." anywhere, no backslash and no zero byte.
bool isSafeMemberName(std::string_view name);

// What members may make on disk besides their bytes. A member lies at most
// kMaxMemberDepth directories deep: the library's own members lie one deep (drive/,
// idle_loop/), which leaves a host's tools room for a layout of their own, while a
// walk that opens a member holds one descriptor per directory. An unpack makes at
// most kFixedDirectories plus one directory per kContainerBytesPerDirectory bytes of
// its container: a directory takes at least one 4 KiB block on disk (ext4, XFS and
// tmpfs pages alike), so what the directories take stays within the container's own
// size plus 256 KiB, where a name of 65535 bytes could otherwise make 32767 of them.
constexpr size_t kMaxMemberDepth = 16;
constexpr uint64_t kFixedDirectories = 64;
constexpr uint64_t kContainerBytesPerDirectory = 4096;
uint64_t maxDirectories(uint64_t containerSize);

// Refuses, in table order, the first entry with an unsafe name or a payload that
// does not lie inside the container (offset + size, checked); then members whose
// sizes add up past the container's, two members whose payloads share a byte, a
// member nested deeper than kMaxMemberDepth, and members that make more directories
// than maxDirectories.
void checkEntries(const std::vector<Entry>& entries, uint64_t containerSize,
                  const std::string& label);

// A "manifest.json" member of 1 byte to 4 MiB that holds "_wqx_synthetic_manifest"
// is a packing artefact and is not unpacked.
bool isSyntheticManifest(Source& src, const Entry& e);

}  // namespace wqx
}  // namespace zo
