// Directory work on held descriptors, for the unpack: every directory and file is
// made beneath a directory the library holds open, never through a path, and a tree
// is removed by a walk of descriptors it opened itself. An entry swapped for a link
// meanwhile leads no create, chmod, rename or delete out of the tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/zo_file.h"

namespace zo::unpackdir {

// Opens name beneath the directory at as a directory, for work in it; a link in
// its place is not followed (empty, errno ELOOP or ENOTDIR).
file::Fd openDir(int at, const std::string& name);

// Opens the directory name beneath parent, making it with mode first when it is
// missing. Empty, with errno, when it cannot be made or is not a directory.
file::Fd makeDir(const file::Fd& parent, const std::string& name, mode_t mode);

// Makes the new directory name beneath parent with mode and opens it: never an
// existing entry (errno EEXIST). One that cannot be opened once made is removed
// again. Empty, with errno, on failure.
file::Fd makeNewDir(const file::Fd& parent, const std::string& name, mode_t mode);

// A suffix for a unique name: six characters of 62, as mkdtemp draws them; a name is
// drawn this many times at most, enough that only a directory filled on purpose runs
// out.
std::string drawSuffix();
constexpr int kUniqueTries = 100;
// True when suffix is one drawSuffix could have drawn.
bool isDrawnSuffix(std::string_view suffix);

// A file made for writing: closed on destruction, or by close(), which tells
// whether the close went well (a file system may report a failed write only then).
class OutFile {
 public:
  explicit OutFile(int fd = -1) : fd_(fd) {}
  ~OutFile() { close(); }
  OutFile(OutFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  bool close();

 private:
  int fd_;
};

// Creates a new regular file for writing beneath parent: never an existing entry,
// never through a link. Empty, with errno, on failure.
OutFile createFile(const file::Fd& parent, const std::string& name, mode_t mode);

// Renames the entry from beneath parent to the name to, never over an existing entry
// (false, errno EEXIST); on a file system without RENAME_NOREPLACE, a name found free
// and a plain rename, which an entry made there meanwhile refuses unless it is an
// empty directory of this user's. False, with errno, on failure.
bool renameNoReplace(const file::Fd& parent, const std::string& from, const std::string& to);

// renameat2 with flags (RENAME_EXCHANGE, RENAME_NOREPLACE). Tests make it answer as
// a file system without them does (EINVAL), so that the unpack's plain-rename way
// is taken.
int renameWith(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
void forceRenamesWithoutFlags(bool force);

// fchmod. Tests make it fail with err (0: as it comes), as a file system that refuses
// the change does.
int changeMode(const file::Fd& fd, mode_t mode);
void forceModeChangeFailure(int err);

// Opens path as a directory, making its missing components with mode: the longest
// part of the path that exists is opened by its name (links included: the caller
// judges the result), and each missing component is made beneath the one before it,
// held open, and opened without following: a link put there after the first look
// fails the call.
file::Fd mkdirs(const std::string& path, mode_t mode);

// True when the entries are the same file.
bool sameFile(const struct stat& a, const struct stat& b);

// True when the directory's status says no other account may rename or replace
// what is in it: owned by this process's user or by root, and writable by its
// group or others only with the sticky bit set.
bool onlyOwnerReplaces(const struct stat& dir);
// True when the entry belongs to this process's user or to root.
bool ownedByUs(const struct stat& st);

// Removes everything beneath the opened directory: each subdirectory is opened from
// its held parent without following, and every entry is unlinked relative to the
// directory the walk opened itself. Errors are ignored.
void removeBeneath(const file::Fd& dir);
// Removes the directory held as dir, named name beneath parent: its entries, then
// the entry itself while it still is that directory.
void rmTree(const file::Fd& parent, const std::string& name, const file::Fd& dir);

// Directories this process's unpacks have made so far, for bounds on what an
// unpack makes.
uint64_t directoriesMade();

// A test's gate after each step that changes what is on disk, and between the steps
// where another process could act on the names an unpack works with: the work
// directory made, a member written (name: the member), a subdirectory about to be
// opened by a removal (name: its entry), a current unpack opened but not yet held
// (name: the destination's, or the path it was named by), the unpack lock about to
// be waited for and taken (name: its path), the record of names rewritten (name: its
// text), a marker written to its temporary file and put in place (name: its text),
// the work directory put at the destination, and an earlier unpack renamed to its
// retired name.
enum class Step {
  prefixOpened,
  containerOpened,
  workDirMade,
  memberWritten,
  descending,
  currentOpened,
  coordinating,
  locked,
  recorded,
  markerWritten,
  markerPlaced,
  placed,
  retiredNamed,
};
using Gate = void (*)(Step step, const char* name, void* context);
// Installs gate (null: none); it is called on the unpacking thread.
void setGate(Gate gate, void* context);
void passGate(Step step, const char* name);

}  // namespace zo::unpackdir
