#include "bundle/zo_unpack_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "bundle/zo_unpack_dir.h"

namespace zo::unpackdir {
namespace {

using file::Fd;

// The lock's bytes: byte 0 is taken alone by the one process that works on the
// destination's names; a tree is held through the byte at its inode number, one
// further on (shared by its readers, alone by its removal). Locks of an open file
// description: they hold across fork and between two opens in one process, and end
// with the description's last close, a killed process's included. Those of one
// description never conflict with each other, so a removal takes its lock through a
// description of its own, which this resolve's holds then keep out too.
constexpr off_t kCoordinationByte = 0;
// Inode numbers beyond this share a byte with a smaller one: such a tree is then
// kept while the other is held, never removed under its reader.
constexpr uint64_t kHoldBytes = uint64_t{1} << 62;

// The record is a few lines of a few bytes each; one larger than this was not
// written by the library, and what lies beyond is not read.
constexpr size_t kMaxRecordBytes = 64 << 10;
constexpr size_t kMaxRecorded = 1024;
constexpr std::string_view kEnd = "end";

// The descriptors of lock files that resolves still work with (coordinating, holding
// the trees they have not handed to a root yet, probing for removals), for a child
// forked meanwhile: the thread that uses them is not in the child, so the child
// closes its copies, or the lock would stay taken and those trees held for as long as
// the child lives. Closing a copy leaves the parent's locks as they are: a lock of an
// open file description ends only with its last descriptor. Slots hold fd + 1; a
// descriptor opened when all are taken is only kept longer by such a child.
constexpr size_t kInFlightSlots = 64;
std::atomic<int> g_inFlight[kInFlightSlots];

void closeInFlightInChild() {
  for (std::atomic<int>& slot : g_inFlight) {
    const int fd = slot.exchange(0) - 1;
    if (fd >= 0) ::close(fd);
  }
}

void track(int fd) {
  static const int registered = ::pthread_atfork(nullptr, nullptr, closeInFlightInChild);
  (void)registered;
  if (fd < 0) return;
  for (std::atomic<int>& slot : g_inFlight) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

void untrack(int fd) {
  if (fd < 0) return;
  for (std::atomic<int>& slot : g_inFlight) {
    int held = fd + 1;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

off_t holdByte(const struct stat& dir) {
  return static_cast<off_t>(1 + static_cast<uint64_t>(dir.st_ino) % kHoldBytes);
}

bool lockByte(int fd, short type, off_t at, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

std::string_view wordOf(Made kind) {
  switch (kind) {
    case Made::workDir: return "unpack";
    case Made::retiredTree: return "retired";
    case Made::markerTemp: return "marker";
  }
  return "";
}

// Parses one line of the record; false for a line the library did not write.
bool parseLine(std::string_view line, Recorded* out) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view word = line.substr(0, space), suffix = line.substr(space + 1);
  if (!isDrawnSuffix(suffix)) return false;
  for (const Made kind : {Made::workDir, Made::retiredTree, Made::markerTemp}) {
    if (word == wordOf(kind)) {
      *out = Recorded{kind, std::string(suffix)};
      return true;
    }
  }
  return false;
}

std::vector<Recorded> parseRecord(std::string_view text) {
  std::vector<Recorded> out;
  while (!text.empty() && out.size() < kMaxRecorded) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a line cut short
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line == kEnd) break;  // what follows is left from a longer record
    Recorded r;
    if (parseLine(line, &r) && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

std::string readRecord(int fd) {
  std::string text(kMaxRecordBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  return text;
}

}  // namespace

InFlightFd::InFlightFd(int fd) : fd_(fd) { track(fd); }

InFlightFd::~InFlightFd() { untrack(fd_.get()); }

InFlightFd& InFlightFd::operator=(InFlightFd&& o) noexcept {
  if (this != &o) {
    untrack(fd_.get());
    fd_ = std::move(o.fd_);
  }
  return *this;
}

Fd InFlightFd::release() {
  untrack(fd_.get());
  return std::move(fd_);
}

UnpackNames::UnpackNames(std::string destName)
    : dest(std::move(destName)), marker(dest + ".wqx_unwrapped"), lock(dest + ".wqx_lock") {}

std::string UnpackNames::prefix(Made kind) const {
  switch (kind) {
    case Made::workDir: return "." + dest + ".unpack-";
    case Made::retiredTree: return "." + dest + ".retired-";
    case Made::markerTemp: return marker + ".";
  }
  return "";
}

UnpackLock UnpackLock::open(const Fd& root, const std::string& name, std::string shown, bool create) {
  UnpackLock lock;
  lock.name_ = name;
  lock.path_ = std::move(shown);
  const auto refuse = [&](Refusal why, int err) {
    lock.fd_ = InFlightFd();
    lock.refusal_ = why;
    lock.error_ = err;
    return std::move(lock);
  };
  // Each attempt judges only the descriptor it opened: a new file is ours; an existing
  // one is whatever the name held at that open, and its status decides.
  for (int attempt = 0; attempt < kUniqueTries; ++attempt) {
    int raw = -1;
    if (create) {
      do {
        raw = ::openat(root.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      } while (raw < 0 && errno == EINTR);
      if (raw >= 0) {
        lock.fd_ = InFlightFd(raw);
        // The mode it was made with, whatever the umask took away.
        if (::fchmod(raw, 0600) != 0) return refuse(Refusal::failed, errno);
        return lock;
      }
      if (errno == EACCES || errno == EPERM || errno == EROFS) return refuse(Refusal::denied, errno);
      if (errno != EEXIST) return refuse(Refusal::failed, errno);
    }
    do {
      raw = ::openat(root.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      const int err = errno;
      if (err == ENOENT && create) continue;  // gone since the name was taken: make it again
      if (err == ENOENT) return refuse(Refusal::failed, err);
      // A link, or a file this user may not open: not one the library made for it.
      return refuse(err == ELOOP || err == EACCES || err == EPERM || err == ENXIO ? Refusal::untrusted : Refusal::failed,
                    err);
    }
    lock.fd_ = InFlightFd(raw);
    struct stat st {};
    if (::fstat(raw, &st) != 0) return refuse(Refusal::failed, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1)
      return refuse(Refusal::untrusted, 0);
    return lock;
  }
  return refuse(Refusal::failed, ENOENT);
}

std::string UnpackLock::whyNot() const {
  switch (refusal_) {
    case Refusal::none: return "";
    case Refusal::denied: return "the lock file " + path_ + " cannot be made (" + std::strerror(error_) + ")";
    case Refusal::untrusted:
      return "the lock file " + path_ + " is not one the library made for this user alone";
    case Refusal::failed: return "the lock file " + path_ + " cannot be opened (" + std::strerror(error_) + ")";
  }
  return "";
}

void UnpackLock::coordinate() {
  passGate(Step::coordinating, path_.c_str());
  if (!lockByte(fd_.get(), F_WRLCK, kCoordinationByte, true)) {
    const int err = errno;
    throw std::runtime_error("cannot take the unpack lock " + path_ + " (" + std::strerror(err) + ")");
  }
  coordinating_ = true;
  record_ = parseRecord(readRecord(fd_.get()));
  passGate(Step::locked, path_.c_str());
}

void UnpackLock::endCoordination() {
  if (!coordinating_) return;
  coordinating_ = false;
  lockByte(fd_.get(), F_UNLCK, kCoordinationByte, false);
}

bool UnpackLock::hold(const struct stat& dir) { return lockByte(fd_.get(), F_RDLCK, holdByte(dir), false); }

void UnpackLock::letGo(const struct stat& dir) { lockByte(fd_.get(), F_UNLCK, holdByte(dir), false); }

bool UnpackLock::holdAlone(const Fd& root, const struct stat& dir) {
  if (!probe_.ok()) {
    // The name opened again, kept only when it is still the file this lock judged:
    // otherwise nothing is removed now, and a later resolve looks again.
    InFlightFd probe(::openat(root.get(), name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat mine {};
    struct stat opened {};
    if (!probe.ok() || ::fstat(fd_.get(), &mine) != 0 || ::fstat(probe.get(), &opened) != 0 ||
        !sameFile(mine, opened))
      return false;
    probe_ = std::move(probe);
  }
  return lockByte(probe_.get(), F_WRLCK, holdByte(dir), false);
}

void UnpackLock::letGoAlone(const struct stat& dir) {
  if (probe_.ok()) lockByte(probe_.get(), F_UNLCK, holdByte(dir), false);
}

bool UnpackLock::anythingRecorded() const {
  struct stat st {};
  return ::fstat(fd_.get(), &st) != 0 || st.st_size != 0;
}

void UnpackLock::add(const Recorded& r) {
  if (std::find(record_.begin(), record_.end(), r) != record_.end()) return;
  if (record_.size() >= kMaxRecorded)
    throw std::runtime_error("cannot record a new name in the unpack lock " + path_ + ": it holds " +
                             std::to_string(kMaxRecorded) + " names still to be removed");
  record_.push_back(r);
  write();
}

void UnpackLock::drop(const Recorded& r) {
  const auto at = std::find(record_.begin(), record_.end(), r);
  if (at == record_.end()) return;
  record_.erase(at);
  write();
}

void UnpackLock::keepOnly(std::vector<Recorded> kept) {
  if (kept == record_) return;
  record_ = std::move(kept);
  write();
}

// Rewritten in place, never replaced (its locks belong to the file): one write of a
// few hundred bytes within the first page, then the length. A process killed between
// the two leaves a longer tail behind the end line, which is not read.
void UnpackLock::write() {
  std::string text;
  if (!record_.empty()) {
    for (const Recorded& r : record_) text += std::string(wordOf(r.kind)) + " " + r.suffix + "\n";
    text += std::string(kEnd) + "\n";
  }
  errno = 0;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done < text.size() || ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) {
    const int err = errno ? errno : EIO;
    throw std::runtime_error("cannot record what the unpack makes in " + path_ + " (" + std::strerror(err) + ")");
  }
  passGate(Step::recorded, text.c_str());
}

}  // namespace zo::unpackdir
