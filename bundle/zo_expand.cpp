#include "bundle/zo_expand.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_unpack_dir.h"
#include "bundle/zo_wqx.h"

namespace zo {
namespace {

constexpr const char* kMarkerSuffix = ".wqx_unwrapped";

// How often a resolve opens the destination again when another process rebuilt it
// between the open and the lock: each further attempt needs yet another whole
// rebuild to fall in that same short window.
constexpr int kHoldAttempts = 4;

// root + "/" + name, without doubling the slash of "/".
std::string joined(const std::string& root, const std::string& name) {
  return root == "/" ? root + name : root + "/" + name;
}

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
  d.dir = joined(root, destinationName(containerPath));
  d.marker = d.dir + kMarkerSuffix;
  return d;
}

bool isWithin(const std::string& inner, const std::string& outer) { return file::resolvesWithin(inner, outer); }

}  // namespace expand

namespace {

using file::Fd;
using unpackdir::OutFile;

// 8 MiB: large enough that copying a member costs few system calls.
constexpr size_t kCopyBufferBytes = 8u << 20;

constexpr const char* kMarkerTag = "wqx-unwrapped.v2";
// Stands in the marker while a rebuild is being placed: it matches no container,
// yet tells the next resolve that the destination is ours to replace.
constexpr const char* kPendingMarker = "wqx-unwrapped.v2 pending";
// A marker is one line of a few dozen bytes; one larger than this matches no
// container and is not read.
constexpr uint64_t kMaxMarkerBytes = 4096;
// The private folder under the user's cache for containers that are not unpacked
// beside themselves.
constexpr const char* kCacheFolder = "zo_wqx";

std::mutex& unwrapMutex() {
  static std::mutex m;
  return m;
}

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

// A held directory in which no other account can rename or replace an entry.
bool isPrivate(const Fd& dir) {
  struct stat st {};
  return statOf(dir, &st) && unpackdir::onlyOwnerReplaces(st);
}

// The directory containers are unpacked in, held open; every name the unpack makes,
// replaces or removes lies directly beneath it.
struct UnpackRoot {
  Fd fd;
  std::string path;
};

// The private folder under the user's cache, or an empty descriptor and *why.
UnpackRoot cacheRoot(std::string* why) {
  std::string base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') {
    base = expand::rstripSlash(xdg);
  } else if (home && home[0] == '/') {
    base = joined(expand::rstripSlash(home), ".cache");
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(::geteuid(), &pw, text.data(), text.size(), &found) == 0 && found && pw.pw_dir &&
        pw.pw_dir[0] == '/')
      base = joined(expand::rstripSlash(pw.pw_dir), ".cache");
  }
  if (base.empty()) {
    *why = "no cache folder is known (XDG_CACHE_HOME and HOME name none)";
    return UnpackRoot{Fd(), base};
  }
  const Fd cache = unpackdir::mkdirs(base, 0700);
  if (!cache.ok()) {
    *why = "the cache folder " + base + " cannot be made (" + std::strerror(errno) + ")";
    return UnpackRoot{Fd(), base};
  }
  if (!isPrivate(cache)) {
    *why = "the cache folder " + base + " can be written by another account too";
    return UnpackRoot{Fd(), base};
  }
  UnpackRoot r{unpackdir::makeDir(cache, kCacheFolder, 0700), joined(base, kCacheFolder)};
  if (!r.fd.ok()) {
    *why = "the folder " + r.path + " cannot be made (" + std::strerror(errno) + ")";
  } else if (!isPrivate(r.fd)) {
    *why = "the folder " + r.path + " can be written by another account";
    r.fd = Fd();
  }
  return r;
}

// Where container c is unpacked: under ZO_WQX_UNWRAP_ROOT when it is set; else
// beside the container, in the directory it was opened in (beside), when no other
// account may change what is in it; else in the private folder under the user's
// cache. Another account that could rename names there could turn the unpack's
// writes, its mode change and its removals against directories of this user.
UnpackRoot unpackRootFor(const std::string& c, const std::string& destName, UnpackRoot beside) {
  const char* env = std::getenv("ZO_WQX_UNWRAP_ROOT");
  if (env && *env) {
    UnpackRoot r{Fd(), expand::rstripSlash(env)};
    r.fd = unpackdir::mkdirs(r.path, 0755);
    if (!r.fd.ok()) throw std::runtime_error("cannot create unwrap dir " + joined(r.path, destName));
    if (!isPrivate(r.fd))
      throw std::runtime_error(c + ": ZO_WQX_UNWRAP_ROOT names " + r.path +
                               ", which another account can write; set it to a directory only this user can write");
    return r;
  }
  if (isPrivate(beside.fd)) return beside;
  std::string why;
  UnpackRoot cache = cacheRoot(&why);
  if (cache.fd.ok()) return cache;
  throw std::runtime_error(c + ": the directory " + beside.path +
                           " can be written by another account, so the container is not unpacked beside it, and " +
                           why + "; set ZO_WQX_UNWRAP_ROOT to a directory only this user can write");
}

// The destination when its marker matches the container and the destination is a
// directory this user (or root) made: held open, as it is returned.
Fd currentUnpack(const UnpackRoot& root, const std::string& destName, const std::string& markerName,
                 const std::string& expected) {
  const Fd marker(::openat(root.fd.get(), markerName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  std::vector<uint8_t> bytes;
  if (!marker.ok() || !file::readOpened(marker, kMaxMarkerBytes, bytes) || trimmed(bytes) != expected) return Fd();
  Fd dir = unpackdir::openDir(root.fd.get(), destName);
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

// The current unpack, held: its shared lock is taken, and then its name is looked at
// again, since a rebuild by another process may have retired and removed it between
// the open and the lock. Empty when the destination is not current; *cst is the
// container's status the marker was compared with.
Fd heldCurrentUnpack(const std::string& c, const Fd& in, const UnpackRoot& root, const std::string& destName,
                     const std::string& markerName, struct stat* cst) {
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    if (::fstat(in.get(), cst) != 0) throw std::runtime_error("cannot stat container " + c);
    Fd dir = currentUnpack(root, destName, markerName, markerText(c, *cst));
    if (!dir.ok()) return dir;
    unpackdir::passGate(unpackdir::Step::currentOpened, destName.c_str());
    // Refused only while another account holds the directory alone: it is read
    // all the same, and no retirement can take a lock on it meanwhile either.
    unpackdir::holdShared(dir);
    if (stillNamed(root, destName, dir)) return dir;
  }
  return Fd();
}

// An earlier unpack at the destination, held open while the new one is built.
struct Earlier {
  Fd fd;  // empty: nothing is at the destination
  struct stat st {};
};

// The destination is replaced only when an earlier unpack made it: a directory of
// this user (or root) with its marker beside it, whose replacement cannot take the
// container with it.
Earlier earlierUnpack(const std::string& c, const struct stat& cst, const UnpackRoot& root,
                      const std::string& destName, const std::string& markerName) {
  const std::string dir = joined(root.path, destName);
  Earlier e;
  struct stat entry {};
  if (::fstatat(root.fd.get(), destName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return e;
  struct stat followed {};
  if ((::fstatat(root.fd.get(), destName.c_str(), &followed, 0) == 0 && unpackdir::sameFile(followed, cst)) ||
      unpackdir::sameFile(entry, cst) || expand::isWithin(c, dir))
    throw std::runtime_error(c + ": refusing to unpack over the container itself (" + dir + "); give the container a name ending in .wqx or set ZO_WQX_UNWRAP_ROOT");
  struct stat marker {};
  if (::fstatat(root.fd.get(), markerName.c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error(c + ": refusing to unpack into " + dir + ", which exists and carries no unwrap marker (" + joined(root.path, markerName) + "); it was not made by an unpack and is left as it is");
  e.fd = unpackdir::openDir(root.fd.get(), destName);
  if (!statOf(e.fd, &e.st) || !unpackdir::ownedByUs(e.st))
    throw std::runtime_error(c + ": refusing to unpack into " + dir + ", which is not a directory an unpack of this user made; it is left as it is");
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

// The marker is replaced, never truncated in place: a reader sees the old text or
// the new one.
void writeMarker(const UnpackRoot& root, const std::string& markerName, const std::string& text) {
  const std::string shown = joined(root.path, markerName);
  std::string tmp;
  OutFile out = unpackdir::createUniqueFile(root.fd, markerName + ".", 0644, &tmp);
  if (!out.ok()) throw std::runtime_error("cannot write unwrap marker " + shown);
  ::fchmod(out.get(), 0644);
  const bool written = file::writeAll(out.get(), text.data(), text.size());
  if (!written || !out.close()) {
    ::unlinkat(root.fd.get(), tmp.c_str(), 0);
    throw std::runtime_error("short write on unwrap marker " + shown);
  }
  if (::renameat(root.fd.get(), tmp.c_str(), root.fd.get(), markerName.c_str()) != 0) {
    ::unlinkat(root.fd.get(), tmp.c_str(), 0);
    throw std::runtime_error("cannot write unwrap marker " + shown);
  }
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

// The name an earlier unpack takes once it is swapped out: a tree under such a
// name is removed when nobody holds it any longer, at that rebuild or a later
// resolve of the same destination.
std::string retiredPrefix(const std::string& destName) { return "." + destName + ".retired-"; }

// The fresh private directory the members are written into, beside the
// destination; removed with everything in it unless it takes the destination's
// place.
class WorkDir {
 public:
  WorkDir(const UnpackRoot& root, const std::string& destName, const std::string& dir)
      : root_(root), dir_(dir), retiredPrefix_(retiredPrefix(destName)) {
    fd_ = unpackdir::makeUniqueDir(root.fd, "." + destName + ".unpack-", &name_);
    struct stat st {};
    // Made private to this user, as the rest of the unpack relies on.
    if (!statOf(fd_, &st) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      if (fd_.ok()) ::unlinkat(root.fd.get(), name_.c_str(), AT_REMOVEDIR);
      throw std::runtime_error("cannot create unwrap dir " + dir);
    }
    // Held from the start: the descriptor is what the resolve returns.
    unpackdir::holdShared(fd_);
    unpackdir::passGate(unpackdir::Step::workDirMade, name_.c_str());
  }
  ~WorkDir() {
    if (!placed_) unpackdir::rmTree(root_.fd, name_, fd_);
    if (retired_.ok()) retire();
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const Fd& fd() const { return fd_; }

  // Puts the finished directory at the destination in one step. An earlier unpack
  // there is swapped out whole, and retired when this ends.
  void place(const std::string& destName, Earlier& earlier) {
    const int root = root_.fd.get();
    struct stat mine {};
    struct stat entry {};
    if (!statOf(fd_, &mine) || ::fstatat(root, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !unpackdir::sameFile(mine, entry))
      throw std::runtime_error("cannot create unwrap dir " + dir_ + ": its work directory was moved meanwhile");
    if (!earlier.fd.ok()) {
      if (unpackdir::renameWith(root, name_.c_str(), root, destName.c_str(), RENAME_NOREPLACE) != 0 &&
          ((errno != EINVAL && errno != ENOSYS) || ::renameat(root, name_.c_str(), root, destName.c_str()) != 0))
        throw std::runtime_error("cannot create unwrap dir " + dir_);
      placed_ = true;
      return;
    }
    if (::fstatat(root, destName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !unpackdir::sameFile(entry, earlier.st))
      throw std::runtime_error("cannot create unwrap dir " + dir_ + ": it was replaced meanwhile");
    if (unpackdir::renameWith(root, name_.c_str(), root, destName.c_str(), RENAME_EXCHANGE) == 0) {
      placed_ = true;
      swappedOut(name_, earlier);
      return;
    }
    if (errno != EINVAL && errno != ENOSYS) throw std::runtime_error("cannot create unwrap dir " + dir_);
    // A file system without atomic exchange: the earlier unpack moves aside first,
    // and back when the new one cannot take its place.
    std::string aside;
    if (!unpackdir::renameUnique(root_.fd, destName, retiredPrefix_, &aside))
      throw std::runtime_error("cannot create unwrap dir " + dir_);
    if (::renameat(root, name_.c_str(), root, destName.c_str()) != 0) {
      ::renameat(root, aside.c_str(), root, destName.c_str());
      throw std::runtime_error("cannot create unwrap dir " + dir_);
    }
    placed_ = true;
    swappedOut(aside, earlier);
  }

  // The placed directory, held open.
  Fd take() { return std::move(fd_); }

 private:
  void swappedOut(const std::string& name, Earlier& earlier) {
    retiredName_ = name;
    retired_ = std::move(earlier.fd);
    retiredSt_ = earlier.st;
  }

  // The earlier unpack takes a retired name, and is removed now only when nobody
  // holds it: a context of this or another process that still reads it keeps it
  // until a later resolve finds it free.
  void retire() {
    struct stat entry {};
    if (::fstatat(root_.fd.get(), retiredName_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !unpackdir::sameFile(entry, retiredSt_))
      return;
    std::string name = retiredName_;  // kept when no retired name can be taken
    if (!name.starts_with(retiredPrefix_)) unpackdir::renameUnique(root_.fd, retiredName_, retiredPrefix_, &name);
    if (unpackdir::holdAlone(retired_)) unpackdir::rmTree(root_.fd, name, retired_);
  }

  const UnpackRoot& root_;
  const std::string dir_;
  const std::string retiredPrefix_;
  std::string name_;
  Fd fd_;
  bool placed_ = false;
  std::string retiredName_;
  Fd retired_;
  struct stat retiredSt_ {};
};

// Writes one member beneath the work directory, under its own name: nothing reads
// the work directory before it takes the destination's place, so no part file is
// renamed into place (a rename per member, and a member named like another's part
// file was lost to it).
void writeMember(wqx::Source& src, const wqx::Entry& e, const std::string& c, DirChain& chain,
                 const std::string& dest, std::vector<uint8_t>& buf) {
  // The member's path as the caller will see it, made for a refusal only.
  const auto memberPath = [&] { return dest + "/" + text::escapeControl(e.name); };
  std::vector<std::string_view> parents;
  const std::string_view name(e.name);
  size_t from = 0;
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', from)) {
    parents.push_back(name.substr(from, slash - from));
    from = slash + 1;
  }
  const std::string leaf(name.substr(from));
  const Fd* dir = chain.reach(parents);
  if (!dir) throw std::runtime_error("cannot create " + expand::dirName(memberPath()));
  OutFile out = unpackdir::createFile(*dir, leaf, 0644);
  if (!out.ok() && errno == EEXIST && ::unlinkat(dir->get(), leaf.c_str(), 0) == 0)
    out = unpackdir::createFile(*dir, leaf, 0644);  // a later member of the same name replaces the earlier
  if (!out.ok()) throw std::runtime_error("cannot write " + memberPath());
  uint64_t done = 0;
  while (done < e.size) {
    const uint64_t left = e.size - done;
    const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    const size_t got = src.readAt(e.offset + done, buf.data(), want);
    if (got == 0) throw std::runtime_error(c + ": truncated payload for member " + text::escapeControl(e.name));
    if (!file::writeAll(out.get(), buf.data(), got)) throw std::runtime_error("short write materialising " + memberPath());
    done += got;
  }
  if (!out.close()) throw std::runtime_error("flush failed materialising " + memberPath());
  unpackdir::passGate(unpackdir::Step::memberWritten, e.name.c_str());
}

// Builds the unpack of container c, whose status is cst, and places it at the
// destination; returns it held.
Fd rebuild(const std::string& c, const Fd& in, const struct stat& cst, const UnpackRoot& root,
           const std::string& destName, const std::string& markerName) {
  const std::string dir = joined(root.path, destName);
  Earlier earlier = earlierUnpack(c, cst, root, destName, markerName);

  FdSource src(in.get(), static_cast<uint64_t>(cst.st_size));
  const std::vector<wqx::Entry> entries = wqx::readTable(src, c);
  wqx::checkEntries(entries, src.size(), c);
  refuseOverFull(c, entries, root);

  // Members are written into a fresh private directory beside the destination,
  // which takes the destination's place only when complete.
  WorkDir work(root, destName, dir);
  uint64_t largest = 0;
  for (const wqx::Entry& e : entries) largest = e.size > largest ? e.size : largest;
  std::vector<uint8_t> buf(static_cast<size_t>(largest < kCopyBufferBytes ? largest : kCopyBufferBytes) + 1);
  {
    DirChain chain(work.fd());
    for (const wqx::Entry& e : entries) {
      if (wqx::isSyntheticManifest(src, e)) continue;
      writeMember(src, e, c, chain, dir, buf);
    }
  }
  if (::fchmod(work.fd().get(), 0755) != 0)  // made private to this user; others read the placed unpack
    throw std::runtime_error("cannot create unwrap dir " + dir + " (" + std::strerror(errno) + ")");
  writeMarker(root, markerName, kPendingMarker);
  work.place(destName, earlier);
  writeMarker(root, markerName, markerText(c, cst));
  log::line(text::format("[zo] unwrapped %s -> %s", c.c_str(), dir.c_str()));
  return work.take();
}

// Unpacks container c, read through in: the descriptor it was judged a container
// on, whose status the marker describes (a link pointed at another container
// unpacks again), opened beneath beside. The directory comes back held; earlier
// unpacks nobody holds any longer are removed.
file::Root unwrapOnce(const std::string& c, const Fd& in, UnpackRoot beside) {
  const std::string destName = expand::destinationName(c);
  const std::string markerName = destName + kMarkerSuffix;
  std::lock_guard<std::mutex> lock(unwrapMutex());

  const UnpackRoot root = unpackRootFor(c, destName, std::move(beside));
  file::Root out;
  out.path = joined(root.path, destName);
  struct stat cst {};
  out.fd = heldCurrentUnpack(c, in, root, destName, markerName, &cst);
  if (!out.fd.ok()) out.fd = rebuild(c, in, cst, root, destName, markerName);
  unpackdir::removeUnheld(root.fd, retiredPrefix(destName));
  return out;
}

bool hasEntry(const UnpackRoot& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd.get(), name.c_str(), &st, 0) == 0;
}

// Directory base beneath dir, named p by the host. One with an unwrap marker beside
// it is an unpack (a path zo_bundle_resolve_handle gave, say) and is held as a
// container's resolve holds it, its name looked at again after the lock; it is
// opened for reading, as a lock needs, where a plain root opens as a path alone.
file::Root directoryRoot(const UnpackRoot& dir, const std::string& base, const std::string& p) {
  if (!hasEntry(dir, base + kMarkerSuffix)) return file::openRootAt(dir.fd, base, p);
  for (int attempt = 1;; ++attempt) {
    file::Root r;
    r.path = p;
    r.fd = Fd(::openat(dir.fd.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!r.fd.ok()) return file::openRootAt(dir.fd, base, p);
    unpackdir::passGate(unpackdir::Step::currentOpened, p.c_str());
    unpackdir::holdShared(r.fd);
    if (attempt == kHoldAttempts || stillNamed(dir, base, r.fd, 0)) return r;
  }
}

}  // namespace

file::Root resolveBundleRoot(const std::string& p) {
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
    Fd in = openWqxV2FileAt(dir.fd, name);
    if (!in.ok()) return std::nullopt;
    unpackdir::passGate(unpackdir::Step::containerOpened, c.c_str());
    return unwrapOnce(c, in, std::move(dir));  // nothing looks at dir once a container is found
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

std::string resolveBundlePath(const std::string& p) { return resolveBundleRoot(p).path; }

}  // namespace zo
