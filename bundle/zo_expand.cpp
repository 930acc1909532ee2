#include "bundle/zo_expand.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_unpack_dir.h"
#include "bundle/zo_unpack_lock.h"
#include "bundle/zo_unpack_root.h"
#include "bundle/zo_unpack_sweep.h"
#include "bundle/zo_wqx.h"

namespace zo {
namespace {

constexpr const char* kMarkerSuffix = ".wqx_unwrapped";

// How often a resolve opens the destination again when another process rebuilt it
// between the open and the lock, and how often a whole resolve starts again when the
// container was replaced or changed meanwhile: each further attempt needs yet another
// rebuild, replacement or write to fall in that same short window.
constexpr int kHoldAttempts = 4;

}  // namespace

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

std::string destinationName(const std::string& containerPath) {
  std::string name = baseName(containerPath);
  if (name.size() > 3 && name.ends_with(".wqx")) name.resize(name.size() - 4);
  if (!(name.size() > 8 && name.ends_with(".zobundle"))) name += ".zobundle";
  return name;
}

Destination destinationFor(const std::string& containerPath) {
  const char* env = std::getenv("ZO_WQX_UNWRAP_ROOT");
  const std::string root = rstripSlash(env && *env ? std::string(env) : dirName(containerPath));
  Destination d;
  d.dir = unpackdir::joined(root, destinationName(containerPath));
  d.marker = d.dir + kMarkerSuffix;
  return d;
}

bool isWithin(const std::string& inner, const std::string& outer) { return file::resolvesWithin(inner, outer); }

}  // namespace expand

namespace {

using file::Fd;
using unpackdir::joined;
using unpackdir::Made;
using unpackdir::OutFile;
using unpackdir::Placement;
using unpackdir::Recorded;
using unpackdir::UnpackLock;
using unpackdir::UnpackNames;
using unpackdir::UnpackRoot;

// 8 MiB: large enough that copying a member costs few system calls.
constexpr size_t kCopyBufferBytes = 8u << 20;

constexpr const char* kMarkerTag = "wqx-unwrapped.v2";
// Stands in the marker while a rebuild is being placed: it matches no container,
// yet tells the next resolve that the destination is ours to replace.
constexpr const char* kPendingMarker = "wqx-unwrapped.v2 pending";
// A marker is one line of a few dozen bytes; one larger than this matches no
// container and is not read.
constexpr uint64_t kMaxMarkerBytes = 4096;

// Serialises this process's check-and-unpack. A child forked while another thread is
// inside an unpack inherits the mutex taken by a thread it does not have: it starts
// with the mutex free instead (that unpack never goes on in the child, whose copies
// of its lock file descriptors are closed too), rather than wait for ever in its own
// first resolve. Making fork wait for the unpack instead would hold up every fork for
// as long as an unpack takes, and for ever while the unpacking thread waits on a
// sibling stopped under the lock.
pthread_mutex_t unwrapMutex = PTHREAD_MUTEX_INITIALIZER;

void freeUnwrapMutexInChild() { ::pthread_mutex_init(&unwrapMutex, nullptr); }

class UnwrapLock {
 public:
  UnwrapLock() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, freeUnwrapMutexInChild);
    (void)registered;
    ::pthread_mutex_lock(&unwrapMutex);
  }
  ~UnwrapLock() { ::pthread_mutex_unlock(&unwrapMutex); }
  UnwrapLock(const UnwrapLock&) = delete;
  UnwrapLock& operator=(const UnwrapLock&) = delete;
};

std::string causeOf(int err) { return std::string(" (") + std::strerror(err ? err : EIO) + ")"; }

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec));
}

// The container's name, size, modification time and inode, and its change time,
// which no owner can set back: a container rewritten at the same size with its
// modification time restored is another container.
std::string markerText(const std::string& container, const struct stat& st) {
  return std::string(kMarkerTag) + " " + expand::baseName(container) + " " +
         std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(nanoseconds(st.st_mtim)) + " " +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + std::to_string(nanoseconds(st.st_ctim));
}

std::string trimmed(const std::vector<uint8_t>& bytes) {
  auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = bytes.size();
  while (b < e && space(bytes[b])) ++b;
  while (e > b && space(bytes[e - 1])) --e;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(b),
                     bytes.begin() + static_cast<std::ptrdiff_t>(e));
}

bool statOf(const Fd& fd, struct stat* st) { return fd.ok() && ::fstat(fd.get(), st) == 0; }

// The container the host named, opened beneath the directory its name lies in.
struct Container {
  std::string path;  // as the host named it, for texts
  std::string name;  // beneath dir
  const UnpackRoot& dir;
  const Fd& in;  // the descriptor it was judged a container on
  struct stat opened;  // its status then
  bool mayRestart;  // false on the resolve's last attempt
};

// The resolve starts again with the container now at its name: the name holds
// another file than the one opened (rather than unpack the one replaced over the new
// one's unpack), or the one opened changed while it was read (touched, or written:
// the next attempt reads it as it is then).
struct ResolveAgain {};

bool replacedSinceOpened(const Container& c) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(c.dir.fd.get(), c.name.c_str(), &named, 0) == 0 && statOf(c.in, &opened) &&
         !unpackdir::sameFile(named, opened);
}

// The marker, opened, when it is a regular file of this user's (or root's): the
// library's own record. Empty for a marker another account made.
Fd ownMarkerFile(const UnpackRoot& root, const UnpackNames& names) {
  Fd marker(::openat(root.fd.get(), names.marker.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!statOf(marker, &st) || !S_ISREG(st.st_mode) || !unpackdir::ownedByUs(st)) return Fd();
  return marker;
}

// The text of the marker of ours, trimmed.
std::optional<std::string> ownMarker(const UnpackRoot& root, const UnpackNames& names) {
  const Fd marker = ownMarkerFile(root, names);
  std::vector<uint8_t> bytes;
  if (!marker.ok() || !file::readOpened(marker, kMaxMarkerBytes, bytes)) return std::nullopt;
  return trimmed(bytes);
}

// True when the marker of ours begins as the library writes one: only its first
// bytes are read, however large it grew.
bool markerIsOurs(const UnpackRoot& root, const UnpackNames& names) {
  const Fd marker = ownMarkerFile(root, names);
  const std::string tag = std::string(kMarkerTag) + " ";
  std::string head(tag.size(), '\0');
  return marker.ok() && ::pread(marker.get(), head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
         head == tag;
}

// The destination when its marker matches the container and the destination is a
// directory this user (or root) made: held open, as it is returned.
Fd currentUnpack(const UnpackRoot& root, const UnpackNames& names, const std::string& expected) {
  if (ownMarker(root, names) != expected) return Fd();
  Fd dir = unpackdir::openDir(root.fd.get(), names.dest);
  struct stat dst {};
  if (!statOf(dir, &dst) || !unpackdir::ownedByUs(dst)) return Fd();
  return dir;
}

// True when name beneath root is still the directory held as dir (statFlags: 0 to
// follow a link there).
bool stillNamed(const UnpackRoot& root, const std::string& name, const Fd& dir,
                int statFlags = AT_SYMLINK_NOFOLLOW) {
  struct stat held {};
  struct stat entry {};
  return statOf(dir, &held) && ::fstatat(root.fd.get(), name.c_str(), &entry, statFlags) == 0 &&
         unpackdir::sameFile(held, entry);
}

// The current unpack, held through the destination's lock, and then its name is
// looked at again, since a rebuild by another process may have retired and removed
// it between the open and the hold. Empty when the destination is not current; *cst
// is the container's status the marker was compared with.
Fd heldCurrentUnpack(const Container& c, Placement& at, const UnpackNames& names, struct stat* cst) {
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    if (::fstat(c.in.get(), cst) != 0) throw std::runtime_error("cannot stat container " + c.path);
    Fd dir = currentUnpack(at.root, names, markerText(c.path, *cst));
    if (!dir.ok()) return dir;
    unpackdir::passGate(unpackdir::Step::currentOpened, names.dest.c_str());
    struct stat st {};
    if (!statOf(dir, &st) || !at.lock.hold(st)) continue;  // being removed: looked at again
    if (stillNamed(at.root, names.dest, dir)) return dir;
    at.lock.letGo(st);
  }
  return Fd();
}

// An earlier unpack at the destination, held open while the new one is built.
struct Earlier {
  Fd fd;  // empty: nothing is at the destination
  struct stat st {};
};

// The destination is replaced only when an earlier unpack made it: a directory of
// this user (or root) with a marker of the library's beside it, whose replacement
// cannot take the container with it.
Earlier earlierUnpack(const std::string& c, const struct stat& cst, const UnpackRoot& root, const UnpackNames& names) {
  const std::string dir = joined(root.path, names.dest);
  Earlier e;
  struct stat entry {};
  if (::fstatat(root.fd.get(), names.dest.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return e;
  struct stat followed {};
  if ((::fstatat(root.fd.get(), names.dest.c_str(), &followed, 0) == 0 && unpackdir::sameFile(followed, cst)) ||
      unpackdir::sameFile(entry, cst) || expand::isWithin(c, dir))
    throw std::runtime_error(c + ": refusing to unpack over the container itself (" + dir + "); give the container a name ending in .wqx or set ZO_WQX_UNWRAP_ROOT");
  const std::string notOurs = c + ": refusing to unpack into " + dir + ", which is not a directory an unpack of this user made; it is left as it is";
  struct stat marker {};
  if (::fstatat(root.fd.get(), names.marker.c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error(c + ": refusing to unpack into " + dir + ", which exists and carries no unwrap marker (" + joined(root.path, names.marker) + "); it was not made by an unpack and is left as it is");
  if (!markerIsOurs(root, names)) throw std::runtime_error(notOurs);
  e.fd = unpackdir::openDir(root.fd.get(), names.dest);
  if (!statOf(e.fd, &e.st) || !unpackdir::ownedByUs(e.st)) throw std::runtime_error(notOurs);
  return e;
}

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

// A name of kind drawn, recorded in the lock and then made by make (true when it
// made it; a name taken already is drawn again): what a killed process made beside
// the destination is always recorded. An empty suffix, with errno, when no name
// could be taken.
template <typename Make>
Recorded recordedName(UnpackLock& lock, const UnpackNames& names, Made kind, const Make& make) {
  for (int i = 0; i < unpackdir::kUniqueTries; ++i) {
    const Recorded r{kind, unpackdir::drawSuffix()};
    lock.add(r);
    if (make(names.of(r.kind, r.suffix))) return r;
    const int err = errno;
    lock.drop(r);
    errno = err;
    if (err != EEXIST) break;
  }
  return Recorded{kind, ""};
}

// The marker is replaced, never truncated in place: a reader sees the old text or
// the new one. Its temporary file is recorded before it is made.
void writeMarker(Placement& at, const UnpackNames& names, const std::string& text) {
  const std::string shown = joined(at.root.path, names.marker);
  OutFile out;
  const Recorded tmp = recordedName(at.lock, names, Made::markerTemp, [&](const std::string& name) {
    out = unpackdir::createFile(at.root.fd, name, 0644);
    return out.ok();
  });
  if (tmp.suffix.empty()) throw std::runtime_error("cannot write unwrap marker " + shown + causeOf(errno));
  const std::string name = names.of(tmp.kind, tmp.suffix);
  const auto fail = [&](const std::string& what, int err) {
    ::unlinkat(at.root.fd.get(), name.c_str(), 0);
    at.lock.drop(tmp);
    throw std::runtime_error(what + causeOf(err));
  };
  ::fchmod(out.get(), 0644);
  errno = 0;
  if (!file::writeAll(out.get(), text.data(), text.size()) || !out.close())
    fail("short write on unwrap marker " + joined(at.root.path, name), errno);
  unpackdir::passGate(unpackdir::Step::markerWritten, text.c_str());
  if (::renameat(at.root.fd.get(), name.c_str(), at.root.fd.get(), names.marker.c_str()) != 0)
    fail("cannot write unwrap marker " + shown, errno);
  at.lock.drop(tmp);
  unpackdir::passGate(unpackdir::Step::markerPlaced, text.c_str());
}

void refuseOverFull(const std::string& c, const std::vector<wqx::Entry>& entries, const UnpackRoot& root) {
  uint64_t total = 0;
  bool overflow = false;
  for (const wqx::Entry& e : entries) overflow = overflow || __builtin_add_overflow(total, e.size, &total);
  uint64_t avail = UINT64_MAX;  // unknown: let the writes tell
  struct statvfs vfs {};
  if (::fstatvfs(root.fd.get(), &vfs) == 0 &&
      __builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), static_cast<uint64_t>(vfs.f_frsize), &avail))
    avail = UINT64_MAX;
  if (overflow || total > avail)
    throw std::runtime_error(c + ": members need " + (overflow ? std::string("more than 2^64") : std::to_string(total)) + " bytes, more than the " + std::to_string(avail) + " bytes free under " + root.path);
}

bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim);
}

[[noreturn]] void refuseAsBeingWritten(const Container& c) {
  if (c.mayRestart) throw ResolveAgain{};
  throw std::runtime_error(c.path + ": the container is being written (it changed while it was unpacked)");
}

// A container its owner rewrites in place while it is read (a copy over it), or
// touches: what was read may not be one container, and no unpack of it is kept; the
// resolve reads it again, and refuses it as being written only when it changes on
// every attempt. (Its change time also moves when its name is replaced, which leaves
// what was read whole.)
void refuseIfRewritten(const Container& c, const struct stat& cst) {
  struct stat now {};
  if (!statOf(c.in, &now) || !sameContent(now, cst)) refuseAsBeingWritten(c);
}

// A table or a payload found cut short: a copy over the container truncates it first
// and then writes it, so one that changed since it was opened is being written, not
// cut short.
void refuseIfCopiedOver(const Container& c, const struct stat& cst) {
  struct stat now {};
  if (!statOf(c.in, &now) || !sameContent(now, cst) || !sameContent(now, c.opened)) refuseAsBeingWritten(c);
}

// The directories of the member written last, held open from the work directory
// down: the next member in the same directory is made beneath the same descriptors.
class DirChain {
 public:
  explicit DirChain(const Fd& top) : top_(top) {}
  // The directory that holds a member beneath these parent directories, each made
  // beneath the one before it when missing; null when one cannot be made.
  const Fd* reach(const std::vector<std::string_view>& parents) {
    size_t keep = 0;
    while (keep < names_.size() && keep < parents.size() && names_[keep] == parents[keep]) ++keep;
    names_.resize(keep);
    held_.resize(keep);
    for (size_t i = keep; i < parents.size(); ++i) {
      Fd next = unpackdir::makeDir(i == 0 ? top_ : held_[i - 1], std::string(parents[i]), 0755);
      if (!next.ok()) return nullptr;
      names_.emplace_back(parents[i]);
      held_.push_back(std::move(next));
    }
    return held_.empty() ? &top_ : &held_.back();
  }

 private:
  const Fd& top_;
  std::vector<std::string> names_;
  std::vector<Fd> held_;
};

// The fresh private directory the members are written into, beside the
// destination, recorded before it is made and held from the start; removed with
// everything in it unless it takes the destination's place.
class WorkDir {
 public:
  WorkDir(Placement& at, const UnpackNames& names) : at_(at), names_(names), dest_(joined(at.root.path, names.dest)) {
    work_ = recordedName(at_.lock, names_, Made::workDir, [&](const std::string& name) {
      fd_ = unpackdir::makeNewDir(at_.root.fd, name, 0700);
      return fd_.ok();
    });
    if (work_.suffix.empty()) throw std::runtime_error("cannot create unwrap dir " + dest_ + causeOf(errno));
    name_ = names_.of(work_.kind, work_.suffix);
    // Made private to this user, as the rest of the unpack relies on; held, since the
    // descriptor is what the resolve returns.
    if (!statOf(fd_, &st_) || st_.st_uid != ::geteuid() || (st_.st_mode & 077) != 0 || !at_.lock.hold(st_)) {
      unpackdir::rmTree(at_.root.fd, name_, fd_);
      at_.lock.drop(work_);
      throw std::runtime_error("cannot create unwrap dir " + dest_);
    }
    unpackdir::passGate(unpackdir::Step::workDirMade, name_.c_str());
  }
  // Never throws: what cannot be removed or forgotten now stays recorded, and a later
  // resolve removes it.
  ~WorkDir() {
    try {
      if (!placed_) {
        unpackdir::rmTree(at_.root.fd, name_, fd_);
        at_.lock.letGo(st_);
        if (!entryExists(name_)) at_.lock.drop(work_);
      }
      retire();
    } catch (const std::exception&) {
    }
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const Fd& fd() const { return fd_; }
  std::string path() const { return joined(at_.root.path, name_); }

  // Puts the finished directory at the destination in one step; an earlier unpack
  // there is swapped out whole, under a retired name, and removed by retire(). False
  // when another process put something at the destination meanwhile.
  bool place(Earlier& earlier) {
    const int root = at_.root.fd.get();
    const char* dest = names_.dest.c_str();
    struct stat entry {};
    if (::fstatat(root, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !unpackdir::sameFile(st_, entry))
      throw std::runtime_error("cannot create unwrap dir " + dest_ + ": its work directory was moved meanwhile");
    if (!earlier.fd.ok()) {
      if (unpackdir::renameWith(root, name_.c_str(), root, dest, RENAME_NOREPLACE) != 0 &&
          ((errno != EINVAL && errno != ENOSYS) || ::renameat(root, name_.c_str(), root, dest) != 0)) {
        if (errno == EEXIST || errno == ENOTEMPTY) return false;
        throw std::runtime_error("cannot create unwrap dir " + dest_ + causeOf(errno));
      }
      placedHere();
      return true;
    }
    if (::fstatat(root, dest, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !unpackdir::sameFile(entry, earlier.st)) return false;
    old_ = std::move(earlier.fd);
    oldSt_ = earlier.st;
    if (unpackdir::renameWith(root, name_.c_str(), root, dest, RENAME_EXCHANGE) == 0) {
      // The earlier unpack now has the work directory's name, which is recorded.
      oldName_ = work_;
      placedHere();
      retiredName();
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) throw std::runtime_error("cannot create unwrap dir " + dest_ + causeOf(errno));
    // A file system without atomic exchange: the earlier unpack moves aside first,
    // and back when the new one cannot take its place.
    oldName_ = recordedName(at_.lock, names_, Made::retiredTree, [&](const std::string& to) {
      return unpackdir::renameNoReplace(at_.root.fd, names_.dest, to);
    });
    if (oldName_.suffix.empty()) throw std::runtime_error("cannot create unwrap dir " + dest_ + causeOf(errno));
    if (::renameat(root, name_.c_str(), root, dest) != 0) {
      const int err = errno;
      if (::renameat(root, names_.of(oldName_.kind, oldName_.suffix).c_str(), root, dest) == 0) {
        at_.lock.drop(oldName_);
        oldName_ = Recorded{};
      }
      throw std::runtime_error("cannot create unwrap dir " + dest_ + causeOf(err));
    }
    placedHere();
    return true;
  }

  // The earlier unpack is removed now only when nobody holds it: a context of this
  // or another process that still reads it keeps it, recorded, until a later resolve
  // finds it free.
  void retire() {
    if (oldName_.suffix.empty()) return;
    const std::string name = names_.of(oldName_.kind, oldName_.suffix);
    struct stat entry {};
    if (::fstatat(at_.root.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !unpackdir::sameFile(entry, oldSt_) || unpackdir::removeUnheld(at_.root, name, old_, at_.lock))
      at_.lock.drop(oldName_);
    oldName_ = Recorded{};
  }

  // The placed directory, held open.
  Fd take() { return std::move(fd_); }

 private:
  bool entryExists(const std::string& name) const {
    struct stat st {};
    return ::fstatat(at_.root.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  void placedHere() {
    placed_ = true;
    unpackdir::passGate(unpackdir::Step::placed, names_.dest.c_str());
    if (!(oldName_ == work_)) at_.lock.drop(work_);
  }

  // The earlier unpack, swapped out under the work directory's name, takes a retired
  // name; it keeps the work directory's (recorded all the same) when none can be taken.
  void retiredName() {
    const std::string from = name_;
    const Recorded r = recordedName(at_.lock, names_, Made::retiredTree, [&](const std::string& to) {
      return unpackdir::renameNoReplace(at_.root.fd, from, to);
    });
    if (r.suffix.empty()) return;
    at_.lock.drop(oldName_);
    oldName_ = r;
    unpackdir::passGate(unpackdir::Step::retiredNamed, names_.of(r.kind, r.suffix).c_str());
  }

  Placement& at_;
  const UnpackNames& names_;
  const std::string dest_;
  Recorded work_{Made::workDir, ""};
  std::string name_;
  Fd fd_;
  struct stat st_ {};
  bool placed_ = false;
  Recorded oldName_{Made::retiredTree, ""};  // where the earlier unpack is, once swapped out
  Fd old_;
  struct stat oldSt_ {};
};

// Writes one member beneath the work directory, under its own name: nothing reads
// the work directory before it takes the destination's place, so no part file is
// renamed into place (a rename per member, and a member named like another's part
// file was lost to it). Refusals name the path written and the cause.
void writeMember(wqx::Source& src, const wqx::Entry& e, const Container& c, const struct stat& cst, DirChain& chain,
                 const std::string& work, std::vector<uint8_t>& buf) {
  const auto memberPath = [&] { return work + "/" + text::escapeControl(e.name); };
  std::vector<std::string_view> parents;
  const std::string_view name(e.name);
  size_t from = 0;
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', from)) {
    parents.push_back(name.substr(from, slash - from));
    from = slash + 1;
  }
  const std::string leaf(name.substr(from));
  const Fd* dir = chain.reach(parents);
  if (!dir) throw std::runtime_error("cannot create " + expand::dirName(memberPath()) + causeOf(errno));
  OutFile out = unpackdir::createFile(*dir, leaf, 0644);
  if (!out.ok() && errno == EEXIST && ::unlinkat(dir->get(), leaf.c_str(), 0) == 0)
    out = unpackdir::createFile(*dir, leaf, 0644);  // a later member of the same name replaces the earlier
  if (!out.ok()) throw std::runtime_error("cannot write " + memberPath() + causeOf(errno));
  uint64_t done = 0;
  while (done < e.size) {
    const uint64_t left = e.size - done;
    const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    const size_t got = src.readAt(e.offset + done, buf.data(), want);
    if (got == 0) {
      refuseIfCopiedOver(c, cst);
      throw std::runtime_error(c.path + ": truncated payload for member " + text::escapeControl(e.name));
    }
    errno = 0;
    if (!file::writeAll(out.get(), buf.data(), got))
      throw std::runtime_error("short write materialising " + memberPath() + causeOf(errno));
    done += got;
  }
  errno = 0;
  if (!out.close()) throw std::runtime_error("flush failed materialising " + memberPath() + causeOf(errno));
  unpackdir::passGate(unpackdir::Step::memberWritten, e.name.c_str());
}

// Builds the unpack of container c, whose status is cst, and places it at the
// destination; returns it held. Runs while coordinating on the destination's lock.
Fd rebuild(const Container& c, const struct stat& cst, Placement& at, const UnpackNames& names) {
  const std::string dir = joined(at.root.path, names.dest);
  Earlier earlier = earlierUnpack(c.path, cst, at.root, names);

  FdSource src(c.in.get(), static_cast<uint64_t>(cst.st_size));
  std::vector<wqx::Entry> entries;
  try {
    entries = wqx::readTable(src, c.path);
    wqx::checkEntries(entries, src.size(), c.path);
  } catch (const std::runtime_error&) {
    refuseIfCopiedOver(c, cst);
    throw;
  }
  refuseOverFull(c.path, entries, at.root);

  // Members are written into a fresh private directory beside the destination,
  // which takes the destination's place only when complete.
  WorkDir work(at, names);
  uint64_t largest = 0;
  for (const wqx::Entry& e : entries) largest = e.size > largest ? e.size : largest;
  std::vector<uint8_t> buf(static_cast<size_t>(largest < kCopyBufferBytes ? largest : kCopyBufferBytes) + 1);
  {
    DirChain chain(work.fd());
    for (const wqx::Entry& e : entries) {
      if (wqx::isSyntheticManifest(src, e)) continue;
      writeMember(src, e, c, cst, chain, work.path(), buf);
    }
  }
  refuseIfRewritten(c, cst);
  if (unpackdir::changeMode(work.fd(), 0755) != 0)  // made private to this user; others read the placed unpack
    throw std::runtime_error("cannot create unwrap dir " + dir + causeOf(errno));
  writeMarker(at, names, kPendingMarker);
  if (!work.place(earlier)) {
    // Something put at the destination meanwhile by a process that does not take the
    // lock: the current unpack when it is one.
    struct stat now {};
    if (Fd theirs = heldCurrentUnpack(c, at, names, &now); theirs.ok()) return theirs;
    throw std::runtime_error("cannot create unwrap dir " + dir + ": it was replaced meanwhile");
  }
  writeMarker(at, names, markerText(c.path, cst));
  work.retire();
  log::line(text::format("[zo] unwrapped %s -> %s", c.path.c_str(), dir.c_str()));
  return work.take();
}

// Unpacks container c, read through the descriptor it was judged a container on,
// whose status the marker describes (a link pointed at another container unpacks
// again). The check and the unpack are one process's at a time, coordinated on the
// destination's lock: eight processes opening a new container unpack it once, and
// the others take that unpack. The directory comes back held; what killed
// processes left and earlier unpacks nobody holds any longer are removed.
file::Root unwrapOnce(const Container& c) {
  const UnpackNames names(expand::destinationName(c.path));
  const UnwrapLock serialised;
  Placement at = unpackdir::placementFor(c.path, c.dir, names);
  file::Root out;
  out.path = joined(at.root.path, names.dest);
  struct stat cst {};
  out.fd = heldCurrentUnpack(c, at, names, &cst);
  if (!out.fd.ok() || at.lock.anythingRecorded()) {
    const unpackdir::Coordinated coordinated(at.lock);
    unpackdir::sweepRecorded(at.root, names, at.lock);
    if (!out.fd.ok()) {
      if (c.mayRestart && replacedSinceOpened(c)) throw ResolveAgain{};
      out.fd = heldCurrentUnpack(c, at, names, &cst);  // another process's, made meanwhile
      if (!out.fd.ok()) out.fd = rebuild(c, cst, at, names);
    }
  }
  out.hold = at.lock.release();
  return out;
}

bool hasEntry(const UnpackRoot& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd.get(), name.c_str(), &st, 0) == 0;
}

// Directory base beneath dir, named p by the host. One with an unwrap marker beside
// it is an unpack (a path zo_bundle_resolve_handle gave, say) and is held as a
// container's resolve holds it, through the lock of this user's beside it, its name
// looked at again after the hold; without such a lock it is read as it is.
file::Root directoryRoot(const UnpackRoot& dir, const std::string& base, const std::string& p) {
  if (!hasEntry(dir, base + kMarkerSuffix)) return file::openRootAt(dir.fd, base, p);
  const UnpackNames names(base);
  UnpackLock lock = UnpackLock::open(dir.fd, names.lock, joined(dir.path, names.lock), false);
  for (int attempt = 1;; ++attempt) {
    file::Root r = file::openRootAt(dir.fd, base, p);
    struct stat st {};
    if (!lock.ok() || !statOf(r.fd, &st)) return r;
    unpackdir::passGate(unpackdir::Step::currentOpened, p.c_str());
    const bool held = lock.hold(st);
    if (held && stillNamed(dir, base, r.fd, 0)) {
      r.hold = lock.release();
      return r;
    }
    if (held) lock.letGo(st);
    if (attempt == kHoldAttempts) return r;
  }
}

// One resolve of p (see resolveBundleRoot); mayRestart as for Container.
file::Root resolveOnce(const std::string& p, bool mayRestart) {
  const std::string stripped = expand::rstripSlash(p);
  const std::string base = expand::baseName(stripped);
  if (base.empty()) return file::openRoot(p);  // "" or "/": no name beneath a directory
  // The directory the host's name lies in is opened once; the name, the container
  // beside it and their markers are looked up beneath it, and a container is
  // unpacked in that same directory.
  UnpackRoot dir{Fd(), expand::dirName(stripped)};
  // Only searched, never listed: a directory the host may pass through but not read
  // holds bundles too.
  dir.fd = Fd(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd.ok()) return file::unopenedRoot(p, errno);
  struct stat st {};
  if (::fstatat(dir.fd.get(), base.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode) && !hasEntry(dir, base + kMarkerSuffix))
    return file::openRootAt(dir.fd, base, p);
  const auto unwrapIfContainer = [&](const std::string& name, const std::string& c) -> std::optional<file::Root> {
    const Fd in = openWqxV2FileAt(dir.fd, name);
    uint64_t size = 0;
    if (!in.ok() && name.ends_with(".wqx") && isCutShortWqxAt(dir.fd, name, &size))
      throw std::runtime_error(c + ": the container is truncated or being written (" + std::to_string(size) +
                               " bytes, fewer than its " + std::to_string(wqx::kHeaderBytes) + "-byte header)");
    struct stat opened {};
    if (!in.ok() || !statOf(in, &opened)) return std::nullopt;
    unpackdir::passGate(unpackdir::Step::containerOpened, c.c_str());
    return unwrapOnce(Container{c, name, dir, in, opened, mayRestart});
  };
  // A name written with a trailing slash names a directory, never a container.
  const bool slashed = stripped.size() != p.size();
  if (!slashed && base.ends_with(".wqx"))
    if (auto r = unwrapIfContainer(base, p)) return std::move(*r);
  if (auto r = unwrapIfContainer(base + ".wqx", stripped + ".wqx")) return std::move(*r);
  if (!slashed)
    if (auto r = unwrapIfContainer(base, p)) return std::move(*r);
  return directoryRoot(dir, base, p);
}

}  // namespace

file::Root resolveBundleRoot(const std::string& p) {
  // A container replaced while it was opened, or changed while it was read, is
  // resolved again, as the one now at its name; the last attempt unpacks the one it
  // opened, or refuses one still changing as being written.
  for (int attempt = 1;; ++attempt) {
    try {
      return resolveOnce(p, attempt < kHoldAttempts);
    } catch (const ResolveAgain&) {
    }
  }
}

std::string resolveBundlePath(const std::string& p) { return resolveBundleRoot(p).path; }

}  // namespace zo
