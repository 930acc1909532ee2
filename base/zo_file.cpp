#include "base/zo_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zo::file {
namespace {

using Step = Failure::Step;

bool fail(Failure* why, int err, Step step, bool notRegular = false, bool wrongSize = false) {
  if (why) *why = Failure{err, notRegular, step, wrongSize};
  return false;
}

// Opens path read-only and checks that it is a regular file; the Fd is empty on
// failure. Non-blocking, so a FIFO named like a file cannot stall the open.
Fd openRegular(const std::string& path, struct stat* st, Failure* why) {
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
  if (!S_ISREG(st->st_mode)) {
    fail(why, 0, Step::inspect, true);
    return Fd();
  }
  return fd;
}

// The real path of a directory or of an opened descriptor; empty when unknown.
std::string realDirectory(const std::string& dir) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}
std::string realPathOf(int fd) {
  // The kernel's own name for what the descriptor holds, links resolved.
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// True when the regular file behind st holds exactly `bytes`.
bool holdsExactly(const struct stat& st, uint64_t bytes) {
  return st.st_size >= 0 && static_cast<uint64_t>(st.st_size) == bytes;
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

Fd openRegularInside(const std::string& root, const std::string& path, Failure* why) {
  struct stat st {};
  Fd fd = openRegular(path, &st, why);
  if (!fd.ok()) return fd;
  const std::string realRoot = realDirectory(root);
  const std::string realFile = realPathOf(fd.get());
  // "/" holds everything; any other root holds what lies below root + "/".
  const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
  if (realRoot.empty() || realFile.compare(0, prefix.size(), prefix) != 0 || realFile.size() == prefix.size()) {
    if (why) {
      *why = Failure{};
      why->step = Step::inspect;
      why->outside = true;
    }
    return Fd();
  }
  return fd;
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
  if (outside) return "outside the directory it must be in";
  if (tooLarge) return "larger than allowed (" + std::to_string(size) + " bytes)";
  if (notRegular) return "not a regular file";
  if (wrongSize) return "not the expected size";
  return std::strerror(err);
}

bool readWhole(const std::string& path, std::vector<uint8_t>& out, Failure* why) {
  struct stat st {};
  const Fd fd = openRegular(path, &st, why);
  if (!fd.ok()) return false;
  out.clear();
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(fd.get(), out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(why, errno, Step::read);
    if (r == 0) break;  // the file shrank while we read it
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return true;
}

bool readExact(const std::string& path, uint64_t bytes, std::vector<uint8_t>& out, Failure* why) {
  struct stat st {};
  const Fd fd = openRegular(path, &st, why);
  if (!fd.ok()) return false;
  // Checked before anything is allocated, so a claim of a huge file costs nothing;
  // the read then confirms the size byte for byte.
  if (!holdsExactly(st, bytes)) return fail(why, 0, Step::inspect, false, true);
  out.assign(static_cast<size_t>(bytes), 0);
  size_t got = 0;
  for (;;) {
    // Once the buffer is full, one more byte is asked for: a file that grew is refused.
    uint8_t probe;
    uint8_t* dst = got < out.size() ? out.data() + got : &probe;
    const size_t want = got < out.size() ? out.size() - got : 1;
    const ssize_t r = ::read(fd.get(), dst, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(why, errno, Step::read);
    if (r == 0) break;
    if (got >= out.size()) return fail(why, 0, Step::read, false, true);
    got += static_cast<size_t>(r);
  }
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

bool Mapping::open(const std::string& path, Failure* why) { return map(path, nullptr, why); }

bool Mapping::openExact(const std::string& path, uint64_t bytes, Failure* why) { return map(path, &bytes, why); }

bool Mapping::map(const std::string& path, const uint64_t* exactBytes, Failure* why) {
  reset();
  struct stat st {};
  const Fd fd = openRegular(path, &st, why);
  if (!fd.ok()) return false;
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
