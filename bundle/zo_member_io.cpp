#include "bundle/zo_member_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"

namespace zo::member {
namespace {

std::string shown(const std::string& path) { return text::escapeControl(path); }

// An owned descriptor, closed on every path out.
class Fd {
 public:
  explicit Fd(const std::string& path) {
    // Non-blocking, so a FIFO named like a member cannot stall the open.
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The file's size when it is a regular file of exactly `bytes`, else refuses.
void requireSize(const Fd& fd, const std::string& path, uint64_t bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) != bytes) {
    throw std::runtime_error("size mismatch " + shown(path));
  }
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
  if (bad) throw std::runtime_error("size out of range " + shown(path) + " (" + shownFactors + ")");
  return product;
}

bool canOpen(const std::string& path) { return Fd(path).ok(); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

MappedFile::~MappedFile() { reset(); }

MappedFile::MappedFile(MappedFile&& o) noexcept : data(o.data), base(o.base), len(o.len) {
  o.data = nullptr;
  o.base = nullptr;
  o.len = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    reset();
    data = o.data;
    base = o.base;
    len = o.len;
    o.data = nullptr;
    o.base = nullptr;
    o.len = 0;
  }
  return *this;
}

void MappedFile::reset() {
  if (base) ::munmap(base, len);
  data = nullptr;
  base = nullptr;
  len = 0;
}

MappedFile mapFile(const std::string& path, uint64_t bytes) {
  const Fd fd(path);
  if (!fd.ok()) throw std::runtime_error("cannot open " + shown(path));
  requireSize(fd, path, bytes);
  MappedFile m;
  if (bytes == 0) return m;  // nothing to map; mmap refuses a length of 0
  void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed " + shown(path));
  m.base = p;
  m.data = static_cast<const uint8_t*>(p);
  m.len = static_cast<size_t>(bytes);
  return m;
}

std::vector<uint8_t> readExact(const std::string& path, uint64_t bytes) {
  const Fd fd(path);
  if (!fd.ok()) throw std::runtime_error("cannot open " + shown(path));
  // The size is checked before anything is allocated, so a manifest claiming a
  // huge member costs nothing; the read then confirms it byte for byte.
  requireSize(fd, path, bytes);
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  size_t got = 0;
  for (;;) {
    uint8_t probe;
    uint8_t* dst = got < out.size() ? out.data() + got : &probe;
    const size_t want = got < out.size() ? out.size() - got : 1;
    const ssize_t r = ::read(fd.get(), dst, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("size mismatch " + shown(path));
    if (r == 0) break;
    if (got >= out.size()) throw std::runtime_error("size mismatch " + shown(path));  // it grew
    got += static_cast<size_t>(r);
  }
  if (got != out.size()) throw std::runtime_error("size mismatch " + shown(path));
  return out;
}

std::string readText(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!file::readWhole(path, bytes)) throw std::runtime_error("cannot open " + shown(path));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zo::member
