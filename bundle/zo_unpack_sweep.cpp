#include "bundle/zo_unpack_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bundle/zo_unpack_dir.h"

namespace zo::unpackdir {
namespace {

using file::Fd;

bool gone(const UnpackRoot& root, const std::string& name) {
  struct stat st {};
  return ::fstatat(root.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// True when the name is to stay in the record: a tree of this user's still held.
bool sweepOne(const UnpackRoot& root, const std::string& name, Made kind, UnpackLock& lock) {
  if (kind == Made::markerTemp) {
    struct stat st {};
    if (::fstatat(root.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
      ::unlinkat(root.fd.get(), name.c_str(), 0);
    return false;
  }
  // Opened without following: a link, a file or another account's directory under
  // the name is nothing the library made, and is left as it is.
  const Fd dir = openDir(root.fd.get(), name);
  if (!dir.ok()) return errno != ENOENT && errno != ELOOP && errno != ENOTDIR;  // looked at again later
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return !removeUnheld(root, name, dir, lock);
}

}  // namespace

bool removeUnheld(const UnpackRoot& root, const std::string& name, const Fd& dir, UnpackLock& lock) {
  struct stat st {};
  if (!dir.ok() || ::fstat(dir.get(), &st) != 0 || !lock.holdAlone(root.fd, st)) return false;
  rmTree(root.fd, name, dir);
  lock.letGoAlone(st);
  return gone(root, name);
}

void sweepRecorded(const UnpackRoot& root, const UnpackNames& names, UnpackLock& lock) {
  std::vector<Recorded> kept;
  for (const Recorded& r : lock.recorded())
    if (sweepOne(root, names.of(r.kind, r.suffix), r.kind, lock)) kept.push_back(r);
  lock.keepOnly(std::move(kept));
}

}  // namespace zo::unpackdir
