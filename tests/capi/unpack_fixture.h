// Unpack tests through the C API: a container's resolve as the host sees it, a
// directory of the host's that nothing may reach, and a gate that stops the unpack
// between its steps so that a test acts exactly there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "bundle/zo_unpack_dir.h"

namespace zo::test {

// zo_bundle_resolve_handle's result, its directory and its last error.
struct Handle {
  int rc = 0;
  std::string dir;
  std::string error;
};
Handle resolveHandle(const std::string& path);

// A private directory of root's (0700) holding nine files: what no unpack may write
// into, change the mode of, or delete from.
class Victim {
 public:
  explicit Victim(const std::string& path);
  const std::string& path() const { return path_; }
  // Its mode, owner and every entry with its size, as a text.
  std::string state() const;
  bool intact() const { return state() == made_; }

 private:
  std::string path_;
  std::string made_;
};

// Calls fn at every step of an unpack while it is in scope, on the unpacking thread.
class ScopedGate {
 public:
  using Fn = std::function<void(unpackdir::Step, const std::string& name)>;
  explicit ScopedGate(Fn fn);
  ~ScopedGate();
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;

 private:
  static void pass(unpackdir::Step step, const char* name, void* self);
  Fn fn_;
};

// A directory in memory (/dev/shm) for scratch directories, where there is one,
// else TMPDIR as it is: races of many rounds on names wait on no disk journal.
const char* memoryTmpDir();

// Makes the directory path with exactly mode (whatever the umask), as the account
// that runs the test; returns path.
std::string makeFolder(const std::string& path, mode_t mode);

void setMtime(const std::string& path, long seconds);
std::string slurp(const std::string& path);
// The entries of dir (not recursive), or an empty list.
std::vector<std::string> entriesOf(const std::string& dir);

}  // namespace zo::test
