#include "bundle/zo_expand.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/zo_file.h"
#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_wqx.h"

namespace zo {
namespace expand {

std::string rstripSlash(const std::string& p) {
  size_t n = p.size();
  while (n > 1 && p[n - 1] == '/') --n;
  return p.substr(0, n);
}

std::string baseName(const std::string& p) {
  const std::string s = rstripSlash(p);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string dirName(const std::string& p) {
  const std::string s = rstripSlash(p);
  const size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

Destination destinationFor(const std::string& containerPath) {
  std::string name = baseName(containerPath);
  if (name.size() > 3 && name.ends_with(".wqx")) name.resize(name.size() - 4);
  if (!(name.size() > 8 && name.ends_with(".zobundle"))) name += ".zobundle";
  const char* env = std::getenv("ZO_WQX_UNWRAP_ROOT");
  std::string root = rstripSlash(env && *env ? std::string(env) : dirName(containerPath));
  if (root != "/") root += "/";
  Destination d;
  d.dir = root + name;
  d.marker = d.dir + ".wqx_unwrapped";
  return d;
}

bool isWithin(const std::string& inner, const std::string& outer) { return file::resolvesWithin(inner, outer); }

}  // namespace expand

namespace {

using expand::Destination;

// 8 MiB: large enough that copying a member costs few system calls.
constexpr size_t kCopyBufferBytes = 8u << 20;

constexpr const char* kMarkerTag = "wqx-unwrapped.v2";
// Stands in the marker while a rebuild is being placed: it matches no container,
// yet tells the next resolve that the destination is ours to replace.
constexpr const char* kPendingMarker = "wqx-unwrapped.v2 pending";

std::mutex& unwrapMutex() {
  static std::mutex m;
  return m;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool entryExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates p and its missing parents (0755). Iterative, so a deep member path costs
// no recursion. True when p is a directory afterwards.
bool mkdirs(const std::string& path) {
  if (path.empty() || path == "." || path == "/") return true;
  const std::string s = expand::rstripSlash(path);
  if (isDir(s)) return true;
  for (size_t slash = s.find('/', 1); slash != std::string::npos; slash = s.find('/', slash + 1))
    ::mkdir(s.substr(0, slash).c_str(), 0755);
  ::mkdir(s.c_str(), 0755);
  return isDir(s);
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP || type == FTW_DNR) ::rmdir(path);
  else if (type != FTW_NS) ::unlink(path);
  return 0;  // errors are ignored: they surface as later create or rename failures
}

// Removes p recursively without following links; removal errors are ignored.
void rmTree(const std::string& p) {
  if (!entryExists(p)) return;
  // Open descriptors are bounded by the walk, not by the tree's depth.
  constexpr int kOpenDirs = 32;
  ::nftw(p.c_str(), removeEntry, kOpenDirs, FTW_DEPTH | FTW_PHYS);
}

std::string markerText(const std::string& container, const struct stat& st) {
  const int64_t mtimeNs = static_cast<int64_t>(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                               static_cast<uint64_t>(st.st_mtim.tv_nsec));
  return std::string(kMarkerTag) + " " + expand::baseName(container) + " " +
         std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(mtimeNs) + " " +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string trimmed(const std::vector<uint8_t>& bytes) {
  auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = bytes.size();
  while (b < e && space(bytes[b])) ++b;
  while (e > b && space(bytes[e - 1])) --e;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(b),
                     bytes.begin() + static_cast<std::ptrdiff_t>(e));
}

// A marker is one line of a few dozen bytes; one larger than this matches no
// container and is not read.
constexpr uint64_t kMaxMarkerBytes = 4096;

bool isCurrent(const Destination& d, const std::string& expected) {
  std::vector<uint8_t> bytes;
  const file::Fd marker = file::openRegular(d.marker);
  return isDir(d.dir) && marker.ok() && file::readOpened(marker, kMaxMarkerBytes, bytes) && trimmed(bytes) == expected;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now and reports whether the close went well.
  bool close() {
    const int f = fd;
    fd = -1;
    return f < 0 || ::close(f) == 0;
  }
};

class FdSource final : public wqx::Source {
 public:
  FdSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  size_t readAt(uint64_t offset, void* dst, size_t n) override {
    if (offset >= size_) return 0;
    for (;;) {
      const ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? 0 : static_cast<size_t>(r);
    }
  }
  uint64_t size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// Removes a private work directory when the unpack ends, whatever the way.
struct TreeGuard {
  std::string path;
  ~TreeGuard() {
    if (!path.empty()) rmTree(path);
  }
};

// The marker is replaced, never truncated in place: a reader sees the old text or
// the new one.
void writeMarker(const std::string& marker, const std::string& text) {
  std::string tmp = marker + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::runtime_error("cannot write unwrap marker " + marker);
  Fd out(fd);
  ::fchmod(fd, 0644);
  const bool written = file::writeAll(fd, text.data(), text.size());
  if (!written || !out.close()) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("short write on unwrap marker " + marker);
  }
  if (::rename(tmp.c_str(), marker.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write unwrap marker " + marker);
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The destination is replaced only when an earlier unpack made it (its marker is
// there) and replacing it cannot take the container with it.
void refuseUnsafeDestination(const std::string& c, const struct stat& cst, const Destination& d) {
  struct stat dst {};
  if (::lstat(d.dir.c_str(), &dst) != 0) return;
  struct stat followed {};
  if ((::stat(d.dir.c_str(), &followed) == 0 && sameFile(followed, cst)) || sameFile(dst, cst) ||
      expand::isWithin(c, d.dir))
    throw std::runtime_error(c + ": refusing to unpack over the container itself (" + d.dir + "); give the container a name ending in .wqx or set ZO_WQX_UNWRAP_ROOT");
  if (!entryExists(d.marker))
    throw std::runtime_error(c + ": refusing to unpack into " + d.dir + ", which exists and carries no unwrap marker (" + d.marker + "); it was not made by an unpack and is left as it is");
}

uint64_t freeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return UINT64_MAX;  // unknown: let the writes tell
  uint64_t n = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), static_cast<uint64_t>(vfs.f_frsize), &n))
    return UINT64_MAX;
  return n;
}

void refuseOverFull(const std::string& c, const std::vector<wqx::Entry>& entries, const std::string& work) {
  uint64_t total = 0;
  bool overflow = false;
  for (const wqx::Entry& e : entries) overflow = overflow || __builtin_add_overflow(total, e.size, &total);
  const uint64_t avail = freeBytes(work);
  if (overflow || total > avail)
    throw std::runtime_error(c + ": members need " + (overflow ? std::string("more than 2^64") : std::to_string(total)) + " bytes, more than the " + std::to_string(avail) + " bytes free under " + expand::dirName(work));
}

// Writes one member into the work directory: a part file, renamed into place.
void writeMember(wqx::Source& src, const wqx::Entry& e, const std::string& c, const std::string& work,
                 const std::string& dest, std::vector<uint8_t>& buf) {
  const std::string shownName = text::escapeControl(e.name);
  const std::string memberPath = dest + "/" + shownName;  // as the caller will see it
  const std::string path = work + "/" + e.name;
  if (!mkdirs(expand::dirName(path))) throw std::runtime_error("cannot create " + expand::dirName(memberPath));
  const std::string part = path + ".part";
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) throw std::runtime_error("cannot write " + memberPath + ".part");
  uint64_t done = 0;
  while (done < e.size) {
    const uint64_t left = e.size - done;
    const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    const size_t got = src.readAt(e.offset + done, buf.data(), want);
    if (got == 0) throw std::runtime_error(c + ": truncated payload for member " + shownName);
    if (!file::writeAll(out.fd, buf.data(), got)) throw std::runtime_error("short write materialising " + memberPath);
    done += got;
  }
  if (!out.close()) throw std::runtime_error("flush failed materialising " + memberPath);
  if (::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot place member " + memberPath);
  }
}

// Puts the finished work directory at the destination in one step. An earlier
// unpack there is swapped out whole and returned in retired for removal.
void placeDirectory(const std::string& work, const Destination& d, std::string& retired) {
  if (!entryExists(d.dir)) {
    if (::rename(work.c_str(), d.dir.c_str()) != 0) throw std::runtime_error("cannot create unwrap dir " + d.dir);
    return;
  }
  if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, d.dir.c_str(), RENAME_EXCHANGE) == 0) {
    retired = work;
    return;
  }
  // A file system without atomic exchange: move the old one aside first.
  const std::string aside = work + ".old";
  if (::rename(d.dir.c_str(), aside.c_str()) != 0) throw std::runtime_error("cannot create unwrap dir " + d.dir);
  retired = aside;
  if (::rename(work.c_str(), d.dir.c_str()) != 0) throw std::runtime_error("cannot create unwrap dir " + d.dir);
}

std::string unwrapOnce(const std::string& c) {
  const Destination d = expand::destinationFor(c);
  std::lock_guard<std::mutex> lock(unwrapMutex());

  // stat, not lstat: the marker describes what is read through a link, so a link
  // pointed at another container unpacks again.
  struct stat cst {};
  if (::stat(c.c_str(), &cst) != 0) throw std::runtime_error("cannot stat container " + c);
  const std::string expected = markerText(c, cst);
  if (isCurrent(d, expected)) return d.dir;
  refuseUnsafeDestination(c, cst, d);

  // Members are written into a fresh private directory beside the destination,
  // which takes the destination's place only when complete.
  const std::string root = expand::dirName(d.dir);
  if (!mkdirs(root)) throw std::runtime_error("cannot create unwrap dir " + d.dir);
  std::string work = root + "/." + expand::baseName(d.dir) + ".unpack-XXXXXX";
  if (!::mkdtemp(work.data())) throw std::runtime_error("cannot create unwrap dir " + d.dir);
  TreeGuard workGuard{work};
  TreeGuard retiredGuard;

  Fd in(::open(c.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat ist {};
  if (in.fd < 0 || ::fstat(in.fd, &ist) != 0 || !S_ISREG(ist.st_mode))
    throw std::runtime_error("cannot open container " + c);
  FdSource src(in.fd, static_cast<uint64_t>(ist.st_size));
  const std::vector<wqx::Entry> entries = wqx::readTable(src, c);
  wqx::checkEntries(entries, src.size(), c);
  refuseOverFull(c, entries, work);

  uint64_t largest = 0;
  for (const wqx::Entry& e : entries) largest = e.size > largest ? e.size : largest;
  std::vector<uint8_t> buf(static_cast<size_t>(largest < kCopyBufferBytes ? largest : kCopyBufferBytes) + 1);
  for (const wqx::Entry& e : entries) {
    if (wqx::isSyntheticManifest(src, e)) continue;
    writeMember(src, e, c, work, d.dir, buf);
  }
  in.close();

  ::chmod(work.c_str(), 0755);  // mkdtemp made it private to us
  writeMarker(d.marker, kPendingMarker);
  placeDirectory(work, d, retiredGuard.path);
  writeMarker(d.marker, expected);
  log::line(text::format("[zo] unwrapped %s -> %s", c.c_str(), d.dir.c_str()));
  return d.dir;
}

}  // namespace

std::string resolveBundlePath(const std::string& p) {
  if (p.empty()) return p;
  const std::string stripped = expand::rstripSlash(p);
  if (isDir(p) && !exists(stripped + ".wqx_unwrapped")) return p;
  if (p.size() > 3 && p.ends_with(".wqx") && isWqxV2File(p)) return unwrapOnce(p);
  if (isWqxV2File(stripped + ".wqx")) return unwrapOnce(stripped + ".wqx");
  if (isWqxV2File(p)) return unwrapOnce(p);
  return p;
}

}  // namespace zo
