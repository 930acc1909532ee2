#include "base/zo_private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/zo_file.h"

namespace zo::file {
namespace {

constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;

// A regular file of the user's own that no other name links to.
bool plainOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

}  // namespace

bool placeFile(const std::string& from, const std::string& to, Existing existing) {
  if (existing == Existing::keep) {
    // link() makes the new name or fails: it neither follows nor replaces what is there.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
  }
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    if (!plainOwnFile(st)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // rename() replaces the name itself: whatever took the name meanwhile is unlinked
  // from it, never written through.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool writePrivateFile(const std::string& path, const void* data, size_t n, Existing existing) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string templ = dir + "." + base + ".XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  // A new name, created exclusively: nothing that was there is opened.
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.ok()) return false;
  const bool written = ::fchmod(fd.get(), kPrivate) == 0 && writeAll(fd.get(), data, n);
  fd = Fd();
  if (written && placeFile(name.data(), path, existing)) return true;
  ::unlink(name.data());
  return false;
}

bool appendPrivateFile(const std::string& path, const void* data, size_t n) {
  // Non-blocking, so a FIFO under the name cannot stall the open.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT && writePrivateFile(path, data, n, Existing::keep);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !plainOwnFile(st)) return false;
  if ((st.st_mode & 07777) != kPrivate && ::fchmod(fd.get(), kPrivate) != 0) return false;
  return writeAll(fd.get(), data, n);
}

}  // namespace zo::file
