// Turning a caller's bundle path into a directory: packed WQX containers are
// unpacked once beside themselves (or under ZO_WQX_UNWRAP_ROOT, or in a private
// cache folder when another account may write the container's directory or holds
// one of the destination's names there, or this user may not write there) and
// reused while the container is unchanged.
#pragma once

#include <string>

#include "base/zo_file.h"

namespace zo {

// The directory to read a bundle (or a motion directory) from. Plain directories
// and unknown paths come back unchanged. Throws std::runtime_error only when an
// unpack fails.
std::string resolveBundlePath(const std::string& path);

// The same directory held open, with its path for texts: for a container, the very
// directory the unpack made or found current (its descriptor, not a new open of its
// name); for a plain directory, that directory opened once. A path that names no
// directory gives an empty descriptor and the open's failure. Throws
// std::runtime_error only when an unpack fails.
//
// Processes of one user coordinate the check and the unpack through a lock file
// beside the destination that only this user can open (DEST.wqx_lock): a container
// is unpacked once, and the others take that unpack. A rebuild (the container
// changed) replaces the destination's tree in one step. A root that holds an unpack
// keeps a hold on it through that lock (Root::hold: here, in another process, or in
// a child that inherited it), and the tree swapped out is removed only when nobody
// holds it: a context resolved before the rebuild reads every member it opens later
// (a JPEG driver frame, a prior video on first use, the director's model) from the
// unpack it opened, and a later resolve of the same destination removes that tree
// once the context is gone, with whatever a killed process's unpack left.
file::Root resolveBundleRoot(const std::string& path);

namespace expand {

// Where a container is unpacked when its directory is only its owner's to change:
// the destination directory and its marker file.
struct Destination {
  std::string dir;
  std::string marker;  // dir + ".wqx_unwrapped", a sibling of the directory
};
Destination destinationFor(const std::string& containerPath);
// The destination directory's own name: avatar.wqx gives avatar.zobundle.
std::string destinationName(const std::string& containerPath);

// Plain path helpers, exposed for the tests.
std::string rstripSlash(const std::string& p);
std::string baseName(const std::string& p);
std::string dirName(const std::string& p);

// True when inner is outer or lies below it, comparing the paths with every link
// resolved; false when either cannot be resolved.
bool isWithin(const std::string& inner, const std::string& outer);

}  // namespace expand
}  // namespace zo
