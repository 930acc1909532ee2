#include "bundle/zo_member_io.h"

#include <sys/stat.h>

#include <limits>
#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"

namespace zo::member {
namespace {


// The refusal for a failed open, kind check, size check, map or read of path.
[[noreturn]] void refuse(const file::Failure& why, const std::string& path) {
  switch (why.step) {
    case file::Failure::Step::open: throw std::runtime_error("cannot open " + text::escapeControl(path));
    case file::Failure::Step::map: throw std::runtime_error("mmap failed " + text::escapeControl(path));
    case file::Failure::Step::inspect:
    case file::Failure::Step::read: break;
  }
  throw std::runtime_error("size mismatch " + text::escapeControl(path));
}

}  // namespace

uint64_t sizeProduct(const std::string& path, std::initializer_list<int64_t> factors) {
  // Bounded by what a file offset and an allocation can both hold.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<off_t>::max()) <
                                      static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())
                                  ? static_cast<uint64_t>(std::numeric_limits<off_t>::max())
                                  : static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
  uint64_t product = 1;
  bool bad = false;
  std::string shownFactors;
  for (const int64_t f : factors) {
    shownFactors += (shownFactors.empty() ? "" : " x ") + std::to_string(f);
    if (f < 0 || __builtin_mul_overflow(product, static_cast<uint64_t>(f), &product) || product > kLimit) bad = true;
  }
  if (bad) throw std::runtime_error("size out of range " + text::escapeControl(path) + " (" + shownFactors + ")");
  return product;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool present(const std::string& dir, const std::string& path) {
  file::Failure why;
  return file::locateWithin(dir, path, &why).ok() || why.outside;
}

bool presentBeneath(const file::Root& root, const std::string& name) {
  file::Failure why;
  return file::locateBeneath(root, name, &why).ok() || why.outside;
}

std::string outsideRefusal(const std::string& dir, const std::string& path) {
  return text::escapeControl(path) + " leads out of the bundle directory " + text::escapeControl(dir) + " through a link — refusing to read it";
}

file::Fd open(const std::string& dir, const std::string& path) {
  file::Failure why;
  file::Fd fd = file::openRegularWithin(dir, path, &why);
  if (!fd.ok()) {
    if (why.outside) throw std::runtime_error(outsideRefusal(dir, path));
    refuse(why, path);
  }
  return fd;
}

MappedFile mapFile(const std::string& dir, const std::string& path, uint64_t bytes) {
  const file::Fd fd = open(dir, path);
  file::Mapping m;
  file::Failure why;
  if (!m.openExact(fd, bytes, &why)) refuse(why, path);
  return m;
}

std::vector<uint8_t> readExact(const std::string& dir, const std::string& path, uint64_t bytes) {
  const file::Fd fd = open(dir, path);
  std::vector<uint8_t> out;
  file::Failure why;
  if (!file::readExact(fd, bytes, out, &why)) refuse(why, path);
  return out;
}

file::Fd openExact(const std::string& dir, const std::string& path, uint64_t bytes) {
  file::Fd fd = open(dir, path);
  const long long size = file::regularFileSize(fd);
  if (size < 0 || static_cast<uint64_t>(size) != bytes) throw std::runtime_error("size mismatch " + text::escapeControl(path));
  return fd;
}

void readInto(const file::Fd& fd, const std::string& path, void* out, uint64_t bytes) {
  file::Failure why;
  if (!file::readExact(fd, bytes, out, &why)) refuse(why, path);
}

std::optional<std::string> readTextIfOpenable(const std::string& dir, const std::string& path) {
  file::Failure why;
  const file::Fd fd = file::openRegularWithin(dir, path, &why);
  if (!fd.ok()) {
    if (why.outside) throw std::runtime_error(outsideRefusal(dir, path));
    return std::nullopt;
  }
  const long long size = file::regularFileSize(fd);
  if (size > kMaxTextBytes) {
    throw std::runtime_error(text::format("%s holds %lld bytes, more than the %lld MiB a text member may hold — refusing to read it",
                                          text::escapeControl(path).c_str(), size, kMaxTextBytes >> 20));
  }
  std::vector<uint8_t> bytes;
  if (size < 0 || !file::readOpened(fd, static_cast<uint64_t>(kMaxTextBytes), bytes, &why)) {
    if (why.wrongSize) throw std::runtime_error("short read " + text::escapeControl(path));
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

std::string readText(const std::string& dir, const std::string& path) {
  std::optional<std::string> text = readTextIfOpenable(dir, path);
  if (!text) throw std::runtime_error("cannot open " + text::escapeControl(path));
  return std::move(*text);
}

}  // namespace zo::member
