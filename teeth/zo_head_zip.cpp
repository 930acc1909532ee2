// The head file's archive layer: stored members listed by the central directory.
#include <algorithm>
#include <stdexcept>

#include "base/zo_text.h"
#include "teeth/zo_head_archive.h"

namespace zo::tessera::headfile {
namespace {

// Record sizes and signatures of the ZIP format (APPNOTE 4.3.7, 4.3.12, 4.3.16).
constexpr uint64_t kEocdBytes = 22;
constexpr uint64_t kCentralBytes = 46;
constexpr uint64_t kLocalBytes = 30;
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr std::string_view kPickleSuffix = "/data.pkl";

// Little-endian fields; the caller has checked that they lie inside the file.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

[[noreturn]] void refuse(const char* what) { throw std::runtime_error(std::string("teeth: head .pt ") + what); }

// A compressed member: which one, by which method, and where such members come from:
// torch.jit.save compresses the code of a TorchScript module, kept under code/.
[[noreturn]] void refuseCompressed(std::string_view name, uint16_t method) {
  const bool script = name.find("/code/") != std::string_view::npos;
  const std::string what = "entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member: '" +
                           text::escapeControl(name) + "' is compressed by method " + std::to_string(method) +
                           (method == kDeflated ? " (DEFLATE)" : "") +
                           (script ? ", as the code of a TorchScript archive from torch.jit.save is" : "") + "; " +
                           std::string(kReadForm);
  refuse(what.c_str());
}

// The end-of-central-directory record: the first signature found going down from
// the last place a whole record fits.
uint64_t findEocd(const uint8_t* file, uint64_t size) {
  for (uint64_t p = size - kEocdBytes + 1; p-- > 0;)
    if (u32(file + p) == kEocdSig) return p;
  refuse("has no zip EOCD");
}

}  // namespace

std::vector<ZipEntry> readCentralDirectory(const uint8_t* file, size_t fileSize) {
  const uint64_t size = fileSize;
  if (size < kEocdBytes) refuse("is not a zip");
  const uint64_t eocd = findEocd(file, size);
  const uint16_t count = u16(file + eocd + 10);
  if (count == 0) refuse("has no data.pkl");
  uint64_t p = u32(file + eocd + 16);
  std::vector<ZipEntry> entries;
  entries.reserve(std::min<uint64_t>(count, size / kCentralBytes));  // what the file can hold, not what it claims
  for (uint16_t k = 0; k < count; ++k) {
    // Every bound is a 64-bit sum of values below 2^33: none can wrap.
    if (p + kCentralBytes > size || u32(file + p) != kCentralSig) refuse("central directory is malformed");
    const uint64_t nameLen = u16(file + p + 28);
    if (p + kCentralBytes + nameLen > size) refuse("central directory is malformed");
    const uint16_t method = u16(file + p + 10);
    if (method != kStored)
      refuseCompressed(std::string_view(reinterpret_cast<const char*>(file + p + kCentralBytes), nameLen), method);
    const uint64_t local = u32(file + p + 42);
    if (local + kLocalBytes > size) refuse("local header out of range");
    const uint64_t start = local + kLocalBytes + u16(file + local + 26) + u16(file + local + 28);
    const uint64_t uncompressed = u32(file + p + 24);
    const uint64_t bytes = uncompressed != 0 ? uncompressed : u32(file + p + 20);
    if (start + bytes > size) refuse("entry out of range");
    entries.push_back({std::string(reinterpret_cast<const char*>(file + p + kCentralBytes), nameLen), start, bytes});
    p += kCentralBytes + nameLen + u16(file + p + 30) + u16(file + p + 32);
  }
  return entries;
}

const ZipEntry& pickleEntry(const std::vector<ZipEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->name.ends_with(kPickleSuffix)) return *it;
  refuse("has no data.pkl");
}

}  // namespace zo::tessera::headfile
