// The lock file beside an unpack destination, and the record it keeps. Processes of
// one user coordinate their check-and-unpack of a destination through it, hold the
// unpacked trees they read through it, and record in it every name they make beside
// the destination before they make it, so that a later resolve removes what a killed
// process left. Only this user can open it (0600, made by the library, checked on
// every open): no other account can take its locks, and no hold of a reader hangs on
// a file another account may open.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/zo_file.h"

namespace zo::unpackdir {

// What the unpack makes beside a destination under a drawn name.
enum class Made { workDir, retiredTree, markerTemp };

// The names that belong to one destination beneath its unpack directory.
struct UnpackNames {
  explicit UnpackNames(std::string destName);
  std::string dest;    // avatar.zobundle
  std::string marker;  // avatar.zobundle.wqx_unwrapped
  std::string lock;    // avatar.zobundle.wqx_lock
  // The name of what was made under the drawn suffix: .avatar.zobundle.unpack-XXXXXX,
  // .avatar.zobundle.retired-XXXXXX, avatar.zobundle.wqx_unwrapped.XXXXXX.
  std::string prefix(Made kind) const;
  std::string of(Made kind, std::string_view suffix) const { return prefix(kind) + std::string(suffix); }
};

// A name the record holds: what was made, and the suffix it was drawn under.
struct Recorded {
  Made kind;
  std::string suffix;
  bool operator==(const Recorded&) const = default;
};

// A descriptor of the lock file that a resolve still works with: a child forked
// meanwhile lets go of its copy (see the .cpp). Moves keep it tracked.
class InFlightFd {
 public:
  InFlightFd() = default;
  explicit InFlightFd(int fd);
  ~InFlightFd();
  InFlightFd(InFlightFd&& o) noexcept = default;
  InFlightFd& operator=(InFlightFd&& o) noexcept;
  int get() const { return fd_.get(); }
  bool ok() const { return fd_.ok(); }
  // The descriptor, no longer let go of in a child: a root keeps it.
  file::Fd release();

 private:
  file::Fd fd_;
};

class UnpackLock {
 public:
  // Why open() gave no lock: the directory cannot be written by this user (errno
  // EACCES, EPERM or EROFS); the name holds what this user may not trust (another
  // account's file, a link, a file other accounts may open); or another failure.
  enum class Refusal { none, denied, untrusted, failed };

  UnpackLock() = default;
  // The lock file name beneath root (shown: the path its texts name, never opened):
  // made here with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, or, when create is false
  // or it exists, opened without following and kept only when the opened file is a
  // regular file of this user's with one link and no permission for group or others.
  static UnpackLock open(const file::Fd& root, const std::string& name, std::string shown, bool create = true);

  bool ok() const { return fd_.ok(); }
  Refusal refusal() const { return refusal_; }
  int error() const { return error_; }  // errno of the failure
  const std::string& path() const { return path_; }
  // Why the lock cannot be used, as a clause: "the lock file P ...".
  std::string whyNot() const;

  // Waits until no other process of this user works on the destination's names and
  // reads the record; throws std::runtime_error when the lock cannot be taken.
  void coordinate();
  void endCoordination();

  // Shared hold of the tree whose status is dir: false while a removal holds it.
  bool hold(const struct stat& dir);
  void letGo(const struct stat& dir);
  // Exclusive hold, never waiting, for a removal: true only when nobody holds the
  // tree, the holds taken through this lock included. It is taken through a
  // description of the lock file of its own, opened beneath root on first use (locks
  // of one description never conflict with each other).
  bool holdAlone(const file::Fd& root, const struct stat& dir);
  void letGoAlone(const struct stat& dir);

  // True when the record holds any name; read without coordinating, as a hint only.
  bool anythingRecorded() const;
  // While coordinating: the names recorded, and the record rewritten with one more
  // or one less (throws std::runtime_error, with the cause, when it cannot be written).
  const std::vector<Recorded>& recorded() const { return record_; }
  void add(const Recorded& r);
  void drop(const Recorded& r);
  void keepOnly(std::vector<Recorded> kept);

  // The descriptor, with the holds taken through it, for a root to keep.
  file::Fd release() { return fd_.release(); }

 private:
  void write();
  InFlightFd fd_;
  InFlightFd probe_;   // the removals' own description
  std::string name_;   // beneath the root it was opened in
  std::string path_;
  Refusal refusal_ = Refusal::none;
  int error_ = 0;
  bool coordinating_ = false;
  std::vector<Recorded> record_;
};

// Coordinates on the lock for as long as it is in scope.
class Coordinated {
 public:
  explicit Coordinated(UnpackLock& lock) : lock_(lock) { lock_.coordinate(); }
  ~Coordinated() { lock_.endCoordination(); }
  Coordinated(const Coordinated&) = delete;
  Coordinated& operator=(const Coordinated&) = delete;

 private:
  UnpackLock& lock_;
};

}  // namespace zo::unpackdir
