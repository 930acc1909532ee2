#include "base/zo_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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

// ---------------------------------------------------------------- confined opens
//
// A name beneath a root is resolved once, by the kernel, from the root's descriptor
// (openat2 with RESOLVE_BENEATH), or where the kernel lacks it by a walk of one
// component at a time from that descriptor with O_NOFOLLOW. Either gives an O_PATH
// descriptor, which opens nothing (a device acts on open, a FIFO blocks): its kind
// is read from it, and only a regular file is then opened for reading, through the
// descriptor itself, never through its name again.

std::atomic<bool> g_componentWalk{false};  // forced by a test, or set once openat2 is missing
std::atomic<bool> g_reopenByName{false};   // forced by a test: as where /proc is not mounted

// The link budget of the kernel's own path walk.
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when any rename races a ".." it resolves; after this many
// tries the walk takes over, which is moved only by a rename of a directory it
// climbs back to.
constexpr int kBeneathRetries = 8;

// root's path without trailing slashes, and the text of path below it; nothing
// when path is not written below root.
std::optional<std::string> nameBelow(const std::string& root, const std::string& path) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || path.compare(0, r.size(), r) != 0) return std::nullopt;
  if (r != "/" && path.size() > r.size() && path[r.size()] != '/') return std::nullopt;
  size_t from = r.size();
  while (from < path.size() && path[from] == '/') ++from;
  return path.substr(from);
}

int openPathAt(int dir, const char* name, int extra) {
  int raw;
  do {
    raw = ::openat(dir, name, O_PATH | O_CLOEXEC | extra);
  } while (raw < 0 && errno == EINTR);
  return raw;
}

// A component of a name still to walk; one followed by a slash in its text must be
// a directory (or lead to one), as the kernel has it: "a.txt/" is no file.
struct Component {
  std::string name;
  bool directory = false;
};

// Pushes the components of text onto todo, the first one last; the last one must be
// a directory when text ends in a slash or when `directory` says so (a link whose
// own name was followed by a slash).
void pushComponents(std::vector<Component>& todo, const std::string& text, bool directory) {
  std::vector<Component> parts;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t slash = std::min(text.find('/', at), text.size());
    std::string part = text.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back({std::move(part), slash < text.size()});
    at = slash + 1;
  }
  if (!parts.empty() && directory) parts.back().directory = true;
  todo.insert(todo.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
}

// The directories a walk has passed below the root, so that ".." steps back to the
// one it came through and a rename cannot move the walk elsewhere. Each is known by
// its name and identity; only every kHeldEvery-th keeps its descriptor (with the
// deepest one), so a walk of any depth holds few: a ".." that climbs to a directory
// not held opens it again from the nearest held one below, by the names walked,
// each without following a link, and it must be the directory passed (EAGAIN when a
// rename moved it meanwhile). What such a reopening reaches lies beneath a held
// directory by construction; the identity keeps it the same walk.
class WalkedDirectories {
 public:
  explicit WalkedDirectories(int root) : root_(root) {}

  // The deepest directory walked: where the next component is looked up.
  int at() const {
    if (levels_.empty()) return root_;
    return levels_.back().held.ok() ? levels_.back().held.get() : deepest_.get();
  }

  void descend(std::string name, const struct stat& st, Fd dir) {
    Level level{std::move(name), st.st_dev, st.st_ino, Fd()};
    if ((levels_.size() + 1) % kHeldEvery == 0) {
      level.held = std::move(dir);
      deepest_ = Fd();
    } else {
      deepest_ = std::move(dir);
    }
    levels_.push_back(std::move(level));
  }

  // Steps back to the parent walked; false with errno set (EXDEV above the root).
  bool climb() {
    if (levels_.empty()) {
      errno = EXDEV;
      return false;
    }
    levels_.pop_back();
    deepest_ = Fd();
    if (levels_.empty() || levels_.back().held.ok()) return true;
    size_t from = levels_.size() - 1;  // the first level to open again
    while (from > 0 && !levels_[from - 1].held.ok()) --from;
    int dir = from == 0 ? root_ : levels_[from - 1].held.get();
    for (size_t k = from; k < levels_.size(); ++k) {
      Fd again(openPathAt(dir, levels_[k].name.c_str(), O_DIRECTORY | O_NOFOLLOW));
      if (!again.ok()) return false;
      struct stat st {};
      if (::fstat(again.get(), &st) != 0) return false;
      if (st.st_dev != levels_[k].dev || st.st_ino != levels_[k].ino) {
        errno = EAGAIN;
        return false;
      }
      deepest_ = std::move(again);
      dir = deepest_.get();
    }
    return true;
  }

 private:
  // 2048 levels, the deepest a name of PATH_MAX bytes reaches, hold 64 descriptors;
  // a ".." opens at most 31 directories again.
  static constexpr size_t kHeldEvery = 32;

  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    Fd held;
  };
  int root_;
  std::vector<Level> levels_;
  Fd deepest_;  // the deepest level's descriptor when that level holds none
};

// The walk: one component at a time from the root's descriptor, never following a
// link by the kernel. A link's text is walked in its place when it is relative; an
// absolute link, and a ".." above the root, lead out (EXDEV). It answers as openat2
// with RESOLVE_BENEATH does: ENAMETOOLONG for a name of PATH_MAX bytes or more,
// ENOTDIR for a file followed by a slash, ELOOP past the kernel's link budget.
int walkBeneath(int root, const std::string& name, int flags) {
  if (name.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  WalkedDirectories walked(root);
  std::vector<Component> todo;  // components still to walk, the next one last
  pushComponents(todo, name, false);
  int links = 0;
  while (!todo.empty()) {
    Component part = std::move(todo.back());
    todo.pop_back();
    if (part.name == "..") {
      if (!walked.climb()) return -1;
      continue;
    }
    Fd next(openPathAt(walked.at(), part.name.c_str(), O_NOFOLLOW));
    if (!next.ok()) return -1;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      std::string target(static_cast<size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return -1;
      if (n == 0 || static_cast<size_t>(n) >= target.size()) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
      }
      target.resize(static_cast<size_t>(n));
      if (target[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      pushComponents(todo, target, part.directory);
      continue;
    }
    const bool last = todo.empty();
    if ((!last || part.directory) && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (!last) {
      walked.descend(std::move(part.name), st, std::move(next));
      continue;
    }
    if (flags == O_PATH) return next.release();
    // Opened for reading in the directory walked, not followed: the entry the walk
    // just found, or a failure when it was swapped for a link meanwhile.
    const int extra = O_CLOEXEC | O_NOFOLLOW | (part.directory ? O_DIRECTORY : 0);
    int raw;
    do {
      raw = ::openat(walked.at(), part.name.c_str(), flags | extra);
    } while (raw < 0 && errno == EINTR);
    return raw;
  }
  // The root itself, or a directory a ".." or a link to one ended on.
  if (flags == O_PATH) return openPathAt(walked.at(), ".", O_DIRECTORY);
  return ::openat(walked.at(), ".", flags | O_CLOEXEC);
}

int openat2Beneath(int root, const std::string& name, int flags) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* text = name.empty() ? "." : name.c_str();
  long raw;
  do {
    raw = ::syscall(SYS_openat2, root, text, &how, sizeof how);
  } while (raw < 0 && errno == EINTR);
  return static_cast<int>(raw);
#else
  (void)root;
  (void)name;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// A descriptor of what name leads to beneath the root descriptor, opened with
// flags: O_PATH to locate it, a read-only open otherwise.
int openBeneath(int root, const std::string& name, int flags) {
  if (!g_componentWalk.load(std::memory_order_relaxed)) {
    for (int attempt = 0; attempt < kBeneathRetries; ++attempt) {
      const int raw = openat2Beneath(root, name, flags);
      if (raw >= 0 || errno != EAGAIN) {
        // A kernel without openat2, or a filter that forbids it, answers so for
        // every call: the walk serves from then on.
        if (raw < 0 && (errno == ENOSYS || errno == EPERM)) {
          g_componentWalk.store(true, std::memory_order_relaxed);
          break;
        }
        return raw;
      }
    }
  }
  // The walk answers EAGAIN as openat2 does, when a rename moved a directory it
  // climbs back to; it is tried as often.
  int raw = -1;
  for (int attempt = 0; attempt < kBeneathRetries; ++attempt) {
    raw = walkBeneath(root, name, flags);
    if (raw >= 0 || errno != EAGAIN) break;
  }
  return raw;
}

// The failure of an open beneath a root, from errno: EXDEV is the way out refused.
Fd failedBeneath(Failure* why) {
  if (errno == EXDEV) {
    failOutside(why);
  } else {
    fail(why, errno, Step::open);
  }
  return Fd();
}

// The located file opened for reading without a name: through its own entry in
// /proc, which opens exactly the inode located. Without /proc the name is opened
// beneath the root once more, and that must give the same inode (a FIFO swapped in
// meanwhile cannot block: the open does not wait).
Fd reopenForReading(const Fd& located, const struct stat& st, int root, const std::string& name, Failure* why) {
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  int raw = -1;
  if (!g_reopenByName.load(std::memory_order_relaxed)) {
    const std::string self = "/proc/self/fd/" + std::to_string(located.get());
    do {
      raw = ::open(self.c_str(), kRead | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0 || errno != ENOENT) {
      if (raw < 0) fail(why, errno, Step::open);
      return Fd(raw);
    }
  }
  Fd again(openBeneath(root, name, kRead));
  if (!again.ok()) return failedBeneath(why);
  struct stat now {};
  if (::fstat(again.get(), &now) != 0) {
    fail(why, errno, Step::inspect);
    return Fd();
  }
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    fail(why, EAGAIN, Step::open);  // swapped between the two opens
    return Fd();
  }
  return again;
}

// The root opened as a directory, following links (a bundle reached through a link
// of its own opens), and the name of path below it. Empty with *why filled when
// path is not written below root or the root does not open.
Fd openRootOf(const std::string& root, const std::string& path, std::string* name, Failure* why) {
  const std::optional<std::string> below = nameBelow(root, path);
  if (!below) {
    failOutside(why);
    return Fd();
  }
  *name = *below;
  Fd r(openPathAt(AT_FDCWD, root.c_str(), O_DIRECTORY));
  if (!r.ok()) fail(why, errno, Step::open);
  return r;
}

// Locates name beneath the opened root, with its status; outside for a way out.
Fd locateBelow(const Fd& root, const std::string& name, struct stat* st, Failure* why) {
  Fd located(openBeneath(root.get(), name, O_PATH));
  if (!located.ok()) return failedBeneath(why);
  if (::fstat(located.get(), st) != 0) {
    fail(why, errno, Step::inspect);
    return Fd();
  }
  return located;
}

// The located file opened for reading when it is a regular file, decided from the
// located descriptor before anything is opened.
Fd openLocatedRegular(const Fd& located, const struct stat& st, const Fd& root, const std::string& name,
                      Failure* why) {
  if (!located.ok()) return Fd();
  if (!S_ISREG(st.st_mode)) {
    fail(why, 0, Step::inspect, true);
    return Fd();
  }
  return reopenForReading(located, st, root.get(), name, why);
}

// Locates path beneath root, with its status; outside for a way out of root.
Fd locateWithin(const std::string& root, const std::string& path, Fd* rootFd, std::string* name, struct stat* st,
                Failure* why) {
  *rootFd = openRootOf(root, path, name, why);
  if (!rootFd->ok()) return Fd();
  return locateBelow(*rootFd, *name, st, why);
}

// Reads into out[got..size) until it is full or the file ends; false on a read error.
bool readInto(int fd, uint8_t* out, size_t size, size_t* got, Failure* why) {
  while (*got < size) {
    const ssize_t r = ::read(fd, out + *got, size - *got);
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
  Fd rootFd;
  std::string name;
  struct stat st {};
  const Fd located = locateWithin(root, path, &rootFd, &name, &st, why);
  return openLocatedRegular(located, st, rootFd, name, why);
}

Fd locateWithin(const std::string& root, const std::string& path, Failure* why) {
  Fd rootFd;
  std::string name;
  struct stat st {};
  return locateWithin(root, path, &rootFd, &name, &st, why);
}

namespace {

Root openRootIn(int dir, const std::string& name, const std::string& path) {
  Root r;
  r.path = path;
  r.fd = Fd(openPathAt(dir, name.c_str(), O_DIRECTORY));
  if (!r.fd.ok()) fail(&r.why, errno, Step::open);
  return r;
}

}  // namespace

Root openRoot(const std::string& path) { return openRootIn(AT_FDCWD, path, path); }

Root openRootAt(const Fd& dir, const std::string& name, const std::string& path) {
  return dir.ok() ? openRootIn(dir.get(), name, path) : unopenedRoot(path, EBADF);
}

Root unopenedRoot(const std::string& path, int err) {
  Root r;
  r.path = path;
  fail(&r.why, err, Step::open);
  return r;
}

SharedRoot shareRoot(Root root) { return std::make_shared<const Root>(std::move(root)); }

namespace {

// False, with the root's own failure in *why, for a root that did not open.
bool rootOpened(const Root& root, Failure* why) {
  if (!root.fd.ok() && why) *why = root.why;
  return root.fd.ok();
}

}  // namespace

Fd openRegularBeneath(const Root& root, const std::string& name, Failure* why) {
  if (!rootOpened(root, why)) return Fd();
  struct stat st {};
  const Fd located = locateBelow(root.fd, name, &st, why);
  return openLocatedRegular(located, st, root.fd, name, why);
}

Fd locateBeneath(const Root& root, const std::string& name, Failure* why) {
  if (!rootOpened(root, why)) return Fd();
  struct stat st {};
  return locateBelow(root.fd, name, &st, why);
}

void forceConfinedWays(const ConfinedWays& ways) {
  g_componentWalk.store(ways.componentWalk, std::memory_order_relaxed);
  g_reopenByName.store(ways.reopenByName, std::memory_order_relaxed);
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
  // Checked before anything is allocated, so a claim of a huge file costs nothing.
  if (!holdsExactly(st, bytes)) return fail(why, 0, Step::inspect, false, true);
  out.assign(static_cast<size_t>(bytes), 0);
  return readExact(fd, bytes, out.data(), why);
}

bool readExact(const Fd& fd, uint64_t bytes, void* out, Failure* why) {
  struct stat st {};
  if (!statOf(fd, &st, why)) return false;
  if (!holdsExactly(st, bytes)) return fail(why, 0, Step::inspect, false, true);
  // The read then confirms the size byte for byte.
  size_t got = 0;
  if (!readInto(fd.get(), static_cast<uint8_t*>(out), static_cast<size_t>(bytes), &got, why)) return false;
  if (got != bytes) return fail(why, 0, Step::read, false, true);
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
  if (!readInto(fd.get(), out.data(), out.size(), &got, why)) return false;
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
