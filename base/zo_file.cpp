#include "base/zo_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace zo::file {
namespace {

using Step = Failure::Step;

bool fail(Failure* why, int err, Step step, bool notRegular = false, bool wrongSize = false) {
  if (why) *why = Failure{err, notRegular, step, wrongSize};
  return false;
}

bool failOutside(Failure* why) {
  if (why) {
    *why = Failure{0, false, Step::inspect, false};
    why->outside = true;
  }
  return false;
}

// Opens path read-only, of any kind, and reads its status from the descriptor; the
// Fd is empty on failure. Non-blocking, so a FIFO named like a file cannot stall it.
Fd openAny(const std::string& path, struct stat* st, Failure* why) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    fail(why, errno, Step::open);
    return Fd();
  }
  Fd fd(raw);
  if (::fstat(fd.get(), st) != 0) {
    fail(why, errno, Step::inspect);
    return Fd();
  }
  return fd;
}

Fd requireRegular(Fd fd, const struct stat& st, Failure* why) {
  if (fd.ok() && !S_ISREG(st.st_mode)) {
    fail(why, 0, Step::inspect, true);
    return Fd();
  }
  return fd;
}

Fd openRegular(const std::string& path, struct stat* st, Failure* why) {
  Fd fd = openAny(path, st, why);
  return requireRegular(std::move(fd), *st, why);
}

bool statOf(const Fd& fd, struct stat* st, Failure* why) {
  if (::fstat(fd.get(), st) != 0) return fail(why, errno, Step::inspect);
  if (!S_ISREG(st->st_mode)) return fail(why, 0, Step::inspect, true);
  return true;
}

// True when the regular file behind st holds exactly `bytes`.
bool holdsExactly(const struct stat& st, uint64_t bytes) {
  return st.st_size >= 0 && static_cast<uint64_t>(st.st_size) == bytes;
}

// path with every link resolved, or nothing when it cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool isBelow(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            (outer == "/" || inner[outer.size()] == '/'));
}

// The file open as st is the one path names after the open, and that lies in root:
// a link swapped before or after the open gives another inode or another place.
bool isOpenedWithin(const std::string& root, const std::string& path, const struct stat& opened) {
  const std::optional<std::string> r = resolved(root), p = resolved(path);
  if (!r || !p || !isBelow(*p, *r)) return false;
  struct stat st {};
  return ::stat(p->c_str(), &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
}

// openAny confined to root: a path resolved outside is refused before it is opened
// (opening a device can act), and the opened file is checked again.
Fd openAnyWithin(const std::string& root, const std::string& path, struct stat* st, Failure* why) {
  if (const std::optional<std::string> before = resolved(path); before && !resolvesWithin(*before, root)) {
    failOutside(why);
    return Fd();
  }
  Fd fd = openAny(path, st, why);
  if (fd.ok() && !isOpenedWithin(root, path, *st)) {
    failOutside(why);
    return Fd();
  }
  return fd;
}

// Reads into out[got..] until it is full or the file ends; false on a read error.
bool readInto(int fd, std::vector<uint8_t>& out, size_t* got, Failure* why) {
  while (*got < out.size()) {
    const ssize_t r = ::read(fd, out.data() + *got, out.size() - *got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(why, errno, Step::read);
    if (r == 0) break;  // the file ended (or shrank while we read it)
    *got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd openRegular(const std::string& path, Failure* why) {
  struct stat st {};
  return openRegular(path, &st, why);
}

bool resolvesWithin(const std::string& path, const std::string& root) {
  const std::optional<std::string> r = resolved(root), p = resolved(path);
  return r && p && isBelow(*p, *r);
}

Fd openRegularWithin(const std::string& root, const std::string& path, Failure* why) {
  struct stat st {};
  Fd fd = openAnyWithin(root, path, &st, why);
  return requireRegular(std::move(fd), st, why);
}

Fd openWithin(const std::string& root, const std::string& path, Failure* why) {
  struct stat st {};
  return openAnyWithin(root, path, &st, why);
}

bool readOpened(const Fd& fd, uint64_t maxBytes, std::vector<uint8_t>& out, Failure* why) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(why, errno, Step::inspect);
  if (!S_ISREG(st.st_mode)) return fail(why, 0, Step::inspect, true);
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > maxBytes) {
    fail(why, 0, Step::inspect);
    if (why) {
      why->tooLarge = true;
      why->size = size;
    }
    return false;
  }
  out.assign(static_cast<size_t>(size), 0);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(why, errno, Step::read);
    if (r == 0) return fail(why, 0, Step::read, false, true);  // it shrank while we read it
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string Failure::what() const {
  if (outside) return "leads out of its directory through a link";
  if (tooLarge) return "larger than allowed (" + std::to_string(size) + " bytes)";
  if (notRegular) return "not a regular file";
  if (wrongSize) return "not the expected size";
  return std::strerror(err);
}

bool readExact(const std::string& path, uint64_t bytes, std::vector<uint8_t>& out, Failure* why) {
  const Fd fd = openRegular(path, why);
  return fd.ok() && readExact(fd, bytes, out, why);
}

bool readExact(const Fd& fd, uint64_t bytes, std::vector<uint8_t>& out, Failure* why) {
  struct stat st {};
  if (!statOf(fd, &st, why)) return false;
  // Checked before anything is allocated, so a claim of a huge file costs nothing;
  // the read then confirms the size byte for byte.
  if (!holdsExactly(st, bytes)) return fail(why, 0, Step::inspect, false, true);
  out.assign(static_cast<size_t>(bytes), 0);
  size_t got = 0;
  if (!readInto(fd.get(), out, &got, why)) return false;
  if (got != out.size()) return fail(why, 0, Step::read, false, true);
  // One more byte is asked for: a file that grew is refused.
  for (;;) {
    uint8_t probe;
    const ssize_t r = ::read(fd.get(), &probe, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(why, errno, Step::read);
    if (r > 0) return fail(why, 0, Step::read, false, true);
    return true;
  }
}

bool readFirst(const Fd& fd, uint64_t bytes, std::vector<uint8_t>& out, Failure* why) {
  struct stat st {};
  if (!statOf(fd, &st, why)) return false;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < bytes) return fail(why, 0, Step::inspect, false, true);
  out.assign(static_cast<size_t>(bytes), 0);
  size_t got = 0;
  if (!readInto(fd.get(), out, &got, why)) return false;
  if (got != out.size()) return fail(why, 0, Step::read, false, true);
  return true;
}

bool writeAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

long long regularFileSize(const std::string& path, Failure* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail(why, errno, Step::inspect);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    fail(why, 0, Step::inspect, true);
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

long long regularFileSize(const Fd& fd, Failure* why) {
  struct stat st {};
  if (!statOf(fd, &st, why)) return -1;
  return static_cast<long long>(st.st_size);
}

Mapping::~Mapping() { reset(); }

Mapping::Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void Mapping::reset() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool Mapping::open(const std::string& path, Failure* why) {
  const Fd fd = openRegular(path, why);
  if (!fd.ok()) {
    reset();
    return false;
  }
  return map(fd, nullptr, why);
}

bool Mapping::openExact(const std::string& path, uint64_t bytes, Failure* why) {
  const Fd fd = openRegular(path, why);
  if (!fd.ok()) {
    reset();
    return false;
  }
  return map(fd, &bytes, why);
}

bool Mapping::open(const Fd& fd, Failure* why) { return map(fd, nullptr, why); }

bool Mapping::openExact(const Fd& fd, uint64_t bytes, Failure* why) { return map(fd, &bytes, why); }

bool Mapping::map(const Fd& fd, const uint64_t* exactBytes, Failure* why) {
  reset();
  struct stat st {};
  if (!statOf(fd, &st, why)) return false;
  if (exactBytes && !holdsExactly(st, *exactBytes)) return fail(why, 0, Step::inspect, false, true);
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return fail(why, errno, Step::map);
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
  }
  return true;
}

}  // namespace zo::file
