// Where a container is unpacked: the directory its destination lies in, held open,
// with the destination's lock file opened there. Beside the container when no other
// account may change what is in its directory and this user may write there; else
// under ZO_WQX_UNWRAP_ROOT when it is set; else in the private folder under the
// user's cache, reached only through directories no other account can change.
#pragma once

#include <string>

#include "base/zo_file.h"
#include "bundle/zo_unpack_lock.h"

namespace zo::unpackdir {

// A directory the unpack works in, held open; path names it in texts.
struct UnpackRoot {
  file::Fd fd;
  std::string path;
};

// root + "/" + name, without doubling the slash of "/".
std::string joined(const std::string& root, const std::string& name);

// True when the held directory's status says no other account may rename or
// replace what is in it.
bool isPrivate(const file::Fd& dir);

// The unpack directory of container c (the host's path, for texts) and the lock of
// its destination there: beside is the directory the container was opened in.
// Throws std::runtime_error, saying why and what to set, when there is none.
struct Placement {
  UnpackRoot root;
  UnpackLock lock;
};
Placement placementFor(const std::string& c, const UnpackRoot& beside, const UnpackNames& names);

// Opens the absolute path as a directory, making its missing components with mode,
// when no account but this user and root can change what it names: every directory
// on the way below the file system's root is owned by this user or root and writable
// by its group or others only with the sticky bit, and every link on the way is owned
// by one of them (its target judged the same way). Empty, with *why ("P lies beneath Q,
// which another account can change", ...), otherwise. Each component is opened
// beneath the directory before it without following, and what was opened is judged.
file::Fd openPrivatePath(const std::string& path, mode_t mode, std::string* why);

}  // namespace zo::unpackdir
