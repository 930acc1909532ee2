#include "bundle/zo_unpack_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "bundle/zo_wqx.h"

namespace zo::unpackdir {
namespace {

using file::Fd;

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A removal descends at most this many directories: deeper than any tree an unpack
// makes, and few enough descriptors held at once.
constexpr size_t kMaxRemovalDepth = 4 * wqx::kMaxMemberDepth;
// Entries one removal visits at most: a container holds at most 65535 members, and
// an unpack makes fewer directories than that. A tree that yields sixteen times as
// many was grown by another process while it was removed, and is left.
constexpr uint64_t kMaxRemovedEntries = uint64_t{16} << 16;

constexpr size_t kSuffixChars = 6;
constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::atomic<uint64_t> g_dirsMade{0};
std::atomic<bool> g_noRenameFlags{false};
std::atomic<int> g_modeChangeFailure{0};
std::atomic<Gate> g_gate{nullptr};
std::atomic<void*> g_gateContext{nullptr};

}  // namespace

std::string drawSuffix() {
  unsigned char bytes[kSuffixChars] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // no entropy source: a counter below keeps the names apart
    got += static_cast<size_t>(r);
  }
  static std::atomic<uint32_t> counter{0};
  const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string s(kSuffixChars, 'x');
  for (size_t i = 0; i < kSuffixChars; ++i) s[i] = kSuffixAlphabet[(bytes[i] + (n >> (i * 5))) % kSuffixAlphabet.size()];
  return s;
}

bool isDrawnSuffix(std::string_view suffix) {
  return suffix.size() == kSuffixChars && suffix.find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

namespace {

bool isDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// One directory of a removal: its descriptor (whose offset is where the listing
// stands), its entry's name in the directory above and its status.
struct Level {
  Fd fd;
  std::string name;
  struct stat st {};
};

// Removes the entry name of the directory dir, which has just been found not to be
// a directory: a link is unlinked itself, never what it points at.
void unlinkEntry(int dir, const char* name) { ::unlinkat(dir, name, 0); }

// Removes a directory the walk emptied, while its entry still is that directory.
void removeEmptied(int parent, const Level& done) {
  struct stat now {};
  if (::fstatat(parent, done.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
      sameFile(now, done.st))
    ::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Fd openDir(int at, const std::string& name) {
  int raw;
  do {
    raw = ::openat(at, name.c_str(), kDirOpen);
  } while (raw < 0 && errno == EINTR);
  return Fd(raw);
}

Fd makeDir(const Fd& parent, const std::string& name, mode_t mode) {
  if (::mkdirat(parent.get(), name.c_str(), mode) == 0) {
    g_dirsMade.fetch_add(1, std::memory_order_relaxed);
  } else if (errno != EEXIST) {
    return Fd();
  }
  return openDir(parent.get(), name);
}

Fd makeNewDir(const Fd& parent, const std::string& name, mode_t mode) {
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0) return Fd();
  g_dirsMade.fetch_add(1, std::memory_order_relaxed);
  Fd made = openDir(parent.get(), name);
  if (!made.ok()) {
    const int err = errno;
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);  // empty, and nobody's but ours
    errno = err;
  }
  return made;
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool OutFile::close() {
  const int fd = fd_;
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

OutFile createFile(const Fd& parent, const std::string& name, mode_t mode) {
  int raw;
  do {
    raw = ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  return OutFile(raw);
}

int renameWith(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (flags != 0 && g_noRenameFlags.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fromDir, from, toDir, to, flags);
}

void forceRenamesWithoutFlags(bool force) { g_noRenameFlags.store(force, std::memory_order_relaxed); }

bool renameNoReplace(const Fd& parent, const std::string& from, const std::string& to) {
  const int at = parent.get();
  if (renameWith(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};
  if (::fstatat(at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  if (::renameat(at, from.c_str(), at, to.c_str()) == 0) return true;
  if (errno == ENOTEMPTY || errno == EPERM) errno = EEXIST;
  return false;
}

int changeMode(const Fd& fd, mode_t mode) {
  if (const int err = g_modeChangeFailure.load(std::memory_order_relaxed)) {
    errno = err;
    return -1;
  }
  return ::fchmod(fd.get(), mode);
}

void forceModeChangeFailure(int err) { g_modeChangeFailure.store(err, std::memory_order_relaxed); }

Fd mkdirs(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return Fd();
  }
  // The longest part of the path that exists is opened by its name, as the host wrote
  // it; only the missing components below it are made, each beneath the one before.
  size_t end = path.size();
  Fd at;
  for (;;) {
    const std::string head = end == 0 ? std::string(".") : path.substr(0, end);
    int raw;
    do {
      raw = ::open(head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
      at = Fd(raw);
      break;
    }
    if (errno != ENOENT || end == 0) return Fd();
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) {
      end = 0;
    } else {
      end = slash == 0 ? 1 : slash;  // "/" itself, for an absolute path
    }
  }
  passGate(Step::prefixOpened, path.substr(0, end).c_str());
  size_t from = end;
  while (at.ok() && from < path.size()) {
    const size_t slash = std::min(path.find('/', from), path.size());
    const std::string part = path.substr(from, slash - from);
    from = slash + 1;
    // Missing a moment ago: what stands there now (another account's link, say) is
    // opened only when it is a directory itself.
    if (!part.empty()) at = makeDir(at, part, mode);
  }
  return at;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool onlyOwnerReplaces(const struct stat& dir) {
  const bool othersWrite = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return S_ISDIR(dir.st_mode) && ownedByUs(dir) && (!othersWrite || (dir.st_mode & S_ISVTX) != 0);
}

void removeBeneath(const Fd& dir) {
  // A descriptor of its own: the listing moves its offset, not the caller's.
  Level top;
  top.fd = openDir(dir.get(), ".");
  if (!top.fd.ok()) return;
  std::vector<Level> stack;
  stack.push_back(std::move(top));
  alignas(struct dirent64) char buf[4096];
  uint64_t visited = 0;
  while (!stack.empty() && visited < kMaxRemovedEntries) {
    const int at = stack.back().fd.get();
    const ssize_t n = ::getdents64(at, buf, sizeof buf);
    if (n <= 0) {  // listed to its end (or unreadable): remove it from its parent
      Level done = std::move(stack.back());
      stack.pop_back();
      if (!stack.empty()) removeEmptied(stack.back().fd.get(), done);
      continue;
    }
    for (ssize_t pos = 0; pos < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + pos);
      pos += e->d_reclen;
      if (isDots(e->d_name)) continue;
      ++visited;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type != DT_DIR) {
        unlinkEntry(at, e->d_name);
        continue;
      }
      if (stack.size() >= kMaxRemovalDepth) continue;  // left: the tree was not an unpack's
      passGate(Step::descending, e->d_name);
      Level sub;
      sub.fd = openDir(at, e->d_name);
      if (!sub.fd.ok()) {
        if (errno == ELOOP || errno == ENOTDIR) unlinkEntry(at, e->d_name);
        continue;
      }
      if (::fstat(sub.fd.get(), &sub.st) != 0) continue;
      // The listing goes on after this entry once the subdirectory is done.
      if (::lseek(at, static_cast<off_t>(e->d_off), SEEK_SET) < 0) continue;
      sub.name = e->d_name;
      stack.push_back(std::move(sub));
      break;
    }
  }
}

void rmTree(const Fd& parent, const std::string& name, const Fd& dir) {
  struct stat held {};
  if (!dir.ok() || ::fstat(dir.get(), &held) != 0) return;
  removeBeneath(dir);
  Level done;
  done.name = name;
  done.st = held;
  removeEmptied(parent.get(), done);
}

uint64_t directoriesMade() { return g_dirsMade.load(std::memory_order_relaxed); }

void setGate(Gate gate, void* context) {
  g_gateContext.store(context, std::memory_order_relaxed);
  g_gate.store(gate, std::memory_order_release);
}

void passGate(Step step, const char* name) {
  if (const Gate gate = g_gate.load(std::memory_order_acquire)) gate(step, name, g_gateContext.load(std::memory_order_relaxed));
}

}  // namespace zo::unpackdir
