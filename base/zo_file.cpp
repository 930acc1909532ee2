#include "base/zo_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zo::file {
namespace {

// Opens path read-only and checks that it is a regular file; returns the fd or -1.
int openRegular(const std::string& path, struct stat* st, Failure* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (why) *why = Failure{errno, false};
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    if (why) *why = Failure{errno, false};
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    if (why) *why = Failure{0, true};
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string Failure::what() const {
  if (notRegular) return "not a regular file";
  return std::strerror(err);
}

bool readWhole(const std::string& path, std::vector<uint8_t>& out, Failure* why) {
  struct stat st {};
  const int fd = openRegular(path, &st, why);
  if (fd < 0) return false;
  out.clear();
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0 && why) *why = Failure{errno, false};
      if (r == 0) break;  // the file shrank while we read it
      ::close(fd);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  ::close(fd);
  return true;
}

long long regularFileSize(const std::string& path, Failure* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (why) *why = Failure{errno, false};
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    if (why) *why = Failure{0, true};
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

bool Mapping::open(const std::string& path, Failure* why) {
  reset();
  struct stat st {};
  const int fd = openRegular(path, &st, why);
  if (fd < 0) return false;
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      if (why) *why = Failure{errno, false};
      ::close(fd);
      return false;
    }
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  return true;
}

}  // namespace zo::file
