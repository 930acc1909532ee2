// File access shared by the subsystems: whole reads and read-only mappings of
// regular files only (a FIFO or device named by a bundle must not hang or mislead),
// and opens confined to a directory, so that a link planted in a bundle cannot lead
// a reader to a file outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zo::file {

// Why a read or a mapping failed; the caller words the refusal in its own terms.
struct Failure {
  // How far the call got: the open itself, the status query / kind / size check,
  // the mmap, or the read.
  enum class Step { open, inspect, map, read };

  int err = 0;             // errno, or 0 when the file is not a regular file
  bool notRegular = false;
  Step step = Step::open;
  bool wrongSize = false;  // an exact-size call found another size
  bool outside = false;    // a confined open found the file outside its directory
  bool tooLarge = false;   // the file holds more than the caller's bound
  uint64_t size = 0;       // with tooLarge: the size the file reported
  std::string what() const;  // "No such file or directory", "not a regular file", ...
};

// An owned descriptor, closed on destruction. Movable, not copyable.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it; this is left empty.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens a regular file read-only. The open does not block (a FIFO named like a file
// cannot stall it) and the kind is checked on the opened descriptor, so a file
// swapped for another kind after a check is refused too. Empty, with *why filled,
// on failure.
Fd openRegular(const std::string& path, Failure* why = nullptr);

// True when path, with every link resolved, is root or lies below it (root resolved
// the same way); false when either cannot be resolved. A judgement of names only,
// for what is not then opened through them: a reader opens with openRegularWithin.
bool resolvesWithin(const std::string& path, const std::string& root);

// Opens for reading a regular file that must lie beneath directory root; path is
// written as root + "/" + its name below root. The root is opened by its path (a
// root reached through a link of its own opens) and the name below it is resolved
// once, by the kernel, from the root's descriptor: a link to another file beneath
// root is followed, one that leads out of it (an absolute link, a ".." above root,
// a link to a directory outside) is refused (outside), as is a path not written
// below root. The kind is taken from a descriptor that opens nothing, so a FIFO, a
// directory or a device is refused (notRegular) before anything acts on it, and the
// file is then opened through that descriptor, never through its name again.
Fd openRegularWithin(const std::string& root, const std::string& path, Failure* why = nullptr);
// The same walk for a file of any kind, which is located but not opened: the
// descriptor (O_PATH) serves for its status only.
Fd locateWithin(const std::string& root, const std::string& path, Failure* why = nullptr);

// A directory opened once as the root of the confined opens below: its own name is
// looked up only here, so every file opened beneath it comes from that one
// directory. path names its files in texts. When the directory does not open, fd is
// empty and why says so; every open beneath it then fails with that reason.
struct Root {
  Fd fd;
  std::string path;
  Failure why;
  // A descriptor whose lock keeps the directory on disk while the root is open (an
  // unpack's, which a later rebuild would otherwise remove); empty for others.
  Fd hold;
  std::string pathOf(const std::string& name) const { return path + "/" + name; }
};
Root openRoot(const std::string& path);
// The same for directory name beneath the held directory dir, with path for texts:
// a host's name for a bundle, looked up once beneath the directory it lies in.
Root openRootAt(const Fd& dir, const std::string& name, const std::string& path);
// A root that did not open, with the open's failure (errno err).
Root unopenedRoot(const std::string& path, int err);
// A root held by several owners at once (a context, its driver cursor and its
// director, a stream): the one directory opened, never opened by its name again,
// closed with its last owner. Every reader takes the Root itself.
using SharedRoot = std::shared_ptr<const Root>;
SharedRoot shareRoot(Root root);
// openRegularWithin and locateWithin of a name written below an opened root.
Fd openRegularBeneath(const Root& root, const std::string& name, Failure* why = nullptr);
Fd locateBeneath(const Root& root, const std::string& name, Failure* why = nullptr);

// How confined opens resolve a name, and how they open what they located. Tests
// force the ways taken where the kernel lacks openat2 (a walk of one component at
// a time with O_NOFOLLOW from the root's descriptor) or /proc is not mounted (the
// name opened beneath the root again, and the inode compared).
struct ConfinedWays {
  bool componentWalk = false;
  bool reopenByName = false;
};
void forceConfinedWays(const ConfinedWays& ways);

// Reads an opened regular file whole, from its start, bounded: one whose status
// reports more than maxBytes is refused before anything is allocated (tooLarge,
// with its size); one that shrinks while it is read is refused too (wrongSize).
bool readOpened(const Fd& fd, uint64_t maxBytes, std::vector<uint8_t>& out, Failure* why = nullptr);

// Reads a regular file that must hold exactly `bytes`. The size is checked before
// anything is allocated; a file that shrinks or grows during the read is refused too
// (wrongSize). Returns false and fills *why on failure.
bool readExact(const std::string& path, uint64_t bytes, std::vector<uint8_t>& out, Failure* why = nullptr);
bool readExact(const Fd& fd, uint64_t bytes, std::vector<uint8_t>& out, Failure* why = nullptr);
// The same into the caller's `bytes` at out, so that a table is read once into its
// own array; the caller checks the size (regularFileSize) before it allocates out.
bool readExact(const Fd& fd, uint64_t bytes, void* out, Failure* why = nullptr);

// The first `bytes` of a regular file that holds at least that many: its status is
// checked before anything is allocated, bytes beyond them are never read. A shorter
// file, or one that shrinks during the read, is refused (wrongSize).
bool readFirst(const Fd& fd, uint64_t bytes, std::vector<uint8_t>& out, Failure* why = nullptr);

// Writes all n bytes to fd, retrying interrupted and partial writes; false when a
// write fails or writes nothing.
bool writeAll(int fd, const void* data, size_t n);

// Size of a regular file through links (stat), or -1 with *why filled.
long long regularFileSize(const std::string& path, Failure* why = nullptr);
// Size of the regular file an opened descriptor holds (fstat), or -1 with *why filled.
long long regularFileSize(const Fd& fd, Failure* why = nullptr);

// A read-only private mapping of a whole regular file. Empty files map to no
// memory (data() null, size() 0). Movable, not copyable; unmaps on destruction.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps path; returns false and fills *why on failure, leaving this empty.
  bool open(const std::string& path, Failure* why = nullptr);
  // Maps path only when it holds exactly `bytes`; a file of another size is refused
  // (wrongSize) before anything is mapped.
  bool openExact(const std::string& path, uint64_t bytes, Failure* why = nullptr);
  // The same over an opened descriptor (which may be closed afterwards).
  bool open(const Fd& fd, Failure* why = nullptr);
  bool openExact(const Fd& fd, uint64_t bytes, Failure* why = nullptr);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void reset();
  bool map(const Fd& fd, const uint64_t* exactBytes, Failure* why);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zo::file
