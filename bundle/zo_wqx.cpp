#include "bundle/zo_wqx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include "base/zo_text.h"

namespace zo {
namespace wqx {
namespace {

constexpr uint8_t kMagic[4] = {'W', 'Q', 'X', 0};
// The shortest table entry: a name length of 0, offset and size.
constexpr uint64_t kMinEntryBytes = 2 + 8 + 8;

// A synthetic manifest is small; anything larger is a real member.
constexpr uint64_t kSyntheticManifestMax = 4ull << 20;  // 4 MiB

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Sequential reads over a positional source; the table is read front to back, a
// chunk at a time: its entries are a few bytes each, and a read of the container's
// file per field cost three system calls per member.
class Cursor {
 public:
  explicit Cursor(Source& src)
      : src_(src), chunk_(static_cast<size_t>(std::min<uint64_t>(kChunkBytes, src.size()))) {}
  bool read(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (at_ == end_ && !refill()) return false;
      const size_t k = std::min(n, end_ - at_);
      std::memcpy(out, chunk_.data() + at_, k);
      at_ += k;
      out += k;
      n -= k;
    }
    return true;
  }

 private:
  // 64 KiB: a table's worth of entries per read, and little beside a small container.
  static constexpr uint64_t kChunkBytes = uint64_t{64} << 10;
  bool refill() {
    const size_t r = chunk_.empty() ? 0 : src_.readAt(next_, chunk_.data(), chunk_.size());
    next_ += r;
    at_ = 0;
    end_ = r;
    return r > 0;
  }
  Source& src_;
  std::vector<uint8_t> chunk_;
  uint64_t next_ = 0;  // where the source is read next
  size_t at_ = 0, end_ = 0;
};

// Names go into refusals as they are, with control bytes made visible.
std::string shown(std::string_view name) { return text::escapeControl(name); }

}  // namespace

size_t MemorySource::readAt(uint64_t offset, void* dst, size_t n) {
  if (offset >= size_) return 0;
  const size_t avail = static_cast<size_t>(size_ - offset);
  const size_t k = n < avail ? n : avail;
  std::memcpy(dst, data_ + offset, k);
  return k;
}

std::vector<Entry> readTable(Source& src, const std::string& label) {
  Cursor in(src);
  uint8_t head[kHeaderBytes];
  if (!in.read(head, sizeof head) || std::memcmp(head, kMagic, sizeof kMagic) != 0)
    throw std::runtime_error(label + R"(: not an WQX\0 container)");
  const uint16_t version = le16(head + 4);
  if (version != kVersion)
    throw std::runtime_error(label + ": unsupported WQX container version " + std::to_string(version));
  const uint16_t count = le16(head + 6);
  std::vector<Entry> entries;
  // Room for the entries the container's bytes can hold, not for what its count claims.
  entries.reserve(std::min<uint64_t>(count, (src.size() - kHeaderBytes) / kMinEntryBytes));
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t len[2];
    if (!in.read(len, sizeof len))
      throw std::runtime_error(label + ": truncated TOC at member " + std::to_string(i));
    Entry e;
    e.name.resize(le16(len));
    if (!in.read(e.name.data(), e.name.size()))
      throw std::runtime_error(label + ": truncated member name at " + std::to_string(i));
    uint8_t where[16];
    if (!in.read(where, sizeof where))
      throw std::runtime_error(label + ": truncated TOC offsets at member " + shown(e.name));
    e.offset = le64(where);
    e.size = le64(where + 8);
    entries.push_back(std::move(e));
  }
  return entries;
}

bool isSafeMemberName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
  // Every "/"-separated component is a plain file name: no empty one (a leading or
  // doubled slash) and no "." that would fold two members onto one path.
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void checkEntries(const std::vector<Entry>& entries, uint64_t containerSize,
                  const std::string& label) {
  for (const Entry& e : entries) {
    if (!isSafeMemberName(e.name))
      throw std::runtime_error(label + ": refusing unsafe member name '" + shown(e.name) + "'");
    uint64_t end = 0;
    if (__builtin_add_overflow(e.offset, e.size, &end) || end > containerSize)
      throw std::runtime_error(label + ": truncated payload for member " + shown(e.name));
  }
  // Each payload is written out in full: members sharing bytes would let a small
  // container write many times its size.
  uint64_t total = 0;
  for (const Entry& e : entries) {
    if (__builtin_add_overflow(total, e.size, &total) || total > containerSize)
      throw std::runtime_error(label + ": members claim more than the container's " + std::to_string(containerSize) +
                               " bytes");
  }
  std::vector<size_t> byOffset(entries.size());
  std::iota(byOffset.begin(), byOffset.end(), size_t{0});
  std::stable_sort(byOffset.begin(), byOffset.end(),
                   [&](size_t a, size_t b) { return entries[a].offset < entries[b].offset; });
  const Entry* reaching = nullptr;  // the member whose payload ends furthest so far
  for (const size_t i : byOffset) {
    const Entry& e = entries[i];
    if (e.size == 0) continue;
    if (reaching && e.offset < reaching->offset + reaching->size)
      throw std::runtime_error(label + ": members " + shown(reaching->name) + " and " + shown(e.name) +
                               " share bytes of the container");
    reaching = &e;
  }
  // The directories members lie in, each counted once however many members share it.
  const uint64_t dirCap = maxDirectories(containerSize);
  std::unordered_set<std::string_view> dirs;
  for (const Entry& e : entries) {
    const std::string_view name(e.name);
    size_t depth = 0;
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      if (++depth > kMaxMemberDepth)
        throw std::runtime_error(label + ": member " + shown(name) + " lies more than " +
                                 std::to_string(kMaxMemberDepth) + " directories deep");
      if (dirs.insert(name.substr(0, slash)).second && dirs.size() > dirCap)
        throw std::runtime_error(label + ": members make more than the " + std::to_string(dirCap) +
                                 " directories a container of " + std::to_string(containerSize) +
                                 " bytes may make");
    }
  }
}

uint64_t maxDirectories(uint64_t containerSize) {
  return kFixedDirectories + containerSize / kContainerBytesPerDirectory;
}

bool isSyntheticManifest(Source& src, const Entry& e) {
  if (e.name != "manifest.json" || e.size < 1 || e.size > kSyntheticManifestMax) return false;
  std::string text(static_cast<size_t>(e.size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const size_t r = src.readAt(e.offset + got, text.data() + got, text.size() - got);
    if (r == 0) return false;
    got += r;
  }
  return text.find("_wqx_synthetic_manifest") != std::string::npos;
}

}  // namespace wqx

namespace {

file::Fd openWqxV2In(int dir, const std::string& name) {
  if (name.empty()) return file::Fd();
  // Opened without blocking (a FIFO named like a container), judged on the descriptor.
  file::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return file::Fd();
  uint8_t head[wqx::kHeaderBytes];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t r = ::pread(fd.get(), head + got, sizeof head - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  const bool v2 = got == sizeof head && std::memcmp(head, wqx::kMagic, sizeof wqx::kMagic) == 0 &&
                  wqx::le16(head + 4) == wqx::kVersion;
  return v2 ? std::move(fd) : file::Fd();
}

}  // namespace

bool isCutShortWqxAt(const file::Fd& dir, const std::string& name, uint64_t* size) {
  if (!dir.ok() || name.empty()) return false;
  file::Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= off_t{wqx::kHeaderBytes})
    return false;
  // The magic and the version (2, little-endian); the count may be anything.
  constexpr uint8_t kStart[6] = {'W', 'Q', 'X', 0, wqx::kVersion, 0};
  uint8_t head[wqx::kHeaderBytes] = {};
  const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  if (got < 0) return false;
  const size_t n = std::min(static_cast<size_t>(got), sizeof kStart);
  *size = static_cast<uint64_t>(got);
  return std::memcmp(head, kStart, n) == 0;
}

bool isWqxV2File(const std::string& path) { return openWqxV2In(AT_FDCWD, path).ok(); }

file::Fd openWqxV2FileAt(const file::Fd& dir, const std::string& name) {
  return dir.ok() ? openWqxV2In(dir.get(), name) : file::Fd();
}

}  // namespace zo
