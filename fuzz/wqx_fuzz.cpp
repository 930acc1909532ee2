// Feeds arbitrary bytes to the WQX container reader: the table reader and checks in
// memory, then a real unpack through resolveBundlePath into a scratch directory.
// Every outcome is a directory or a std::runtime_error, nothing is written outside
// the scratch directory, and what the unpack makes (bytes, directories, files) is
// bounded by the container.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/zo_expand.h"
#include "bundle/zo_unpack_dir.h"
#include "bundle/zo_wqx.h"
#include "fuzz/alloc_peak.h"
#include "tests/support/bytes_written.h"

namespace {

// Entries other than directories the last removal met.
size_t gFilesMet = 0;

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP || type == FTW_DNR) {
    ::rmdir(path);
  } else {
    ::unlink(path);
    ++gFilesMet;
  }
  return 0;
}

// A scratch root holding one directory per run; the root itself must stay empty
// of anything but that directory, or an unpack wrote outside its destination. It
// lies in memory where a tmpfs is mounted: an input may hold 65535 members, as a
// bundle of that many frames does, and making and removing as many files on a disk
// file system of a loaded machine took such an input past the run's timeout.
std::string gRoot;

// What an unpack writes beside its members: the pending and the final marker (a
// tag, the container's name, four numbers), the record in its lock file of the few
// names it makes (rewritten at each, some 50 bytes a time) and the line on standard
// error that names the container and its destination, a few hundred bytes in all.
constexpr uint64_t kUnpackNotesBytes = 4096;

void removeRoot() { ::rmdir(gRoot.c_str()); }

const char* scratchParent() {
  constexpr const char* kShm = "/dev/shm";
  struct statfs fs {};
  if (::statfs(kShm, &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access(kShm, W_OK | X_OK) == 0) return kShm;
  return "/tmp";
}

const std::string& scratchRoot() {
  static const bool made = [] {
    gRoot = std::string(scratchParent()) + "/zo_wqx_fuzz_XXXXXX";
    if (!::mkdtemp(gRoot.data())) std::abort();
    std::atexit(removeRoot);
    return true;
  }();
  (void)made;
  return gRoot;
}

size_t entriesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  ::closedir(d);
  return n;
}

// A directory takes at least one block of disk whatever it holds. What the
// directories an unpack makes take on disk may reach the container's own size and a
// fixed allowance, no more: its work directory and 64 for a bundle's layout. A name
// of x/x/... would make a directory of every two bytes.
constexpr uint64_t kDirectoryBlockBytes = 4096;
constexpr uint64_t kFixedDirectories = 1 + 64;

// The kernel's count of bytes written; the check would be blind without it.
uint64_t bytesWritten() {
  const std::optional<uint64_t> n = zo::test::bytesWritten();
  if (!n) std::abort();
  return *n;
}

// members: the entries the container's table holds (none when it was refused).
void unpackOnDisk(const uint8_t* data, size_t size, size_t members) {
  const std::string run = scratchRoot() + "/run";
  const std::string box = run + "/box";
  ::mkdir(run.c_str(), 0755);
  ::mkdir(box.c_str(), 0755);
  const std::string container = box + "/c.wqx";
  FILE* f = std::fopen(container.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  const uint64_t before = bytesWritten();
  const uint64_t dirsBefore = zo::unpackdir::directoriesMade();
  try {
    const std::string dir = zo::resolveBundlePath(container);
    if (dir != box + "/c.zobundle" && dir != container) std::abort();
  } catch (const std::runtime_error&) {
  }
  // Each byte of the container is written out at most once, beside the two
  // markers and the line that reports the unpack.
  const uint64_t written = bytesWritten() - before;
  if (written > size + kUnpackNotesBytes) {
    std::fprintf(stderr, "wqx_fuzz: the unpack wrote %llu bytes for a container of %zu\n",
                 static_cast<unsigned long long>(written), size);
    __builtin_trap();
  }
  // Counted as made, whether the unpack then succeeds or removes them again.
  const uint64_t dirs = zo::unpackdir::directoriesMade() - dirsBefore;
  if (dirs * kDirectoryBlockBytes > size + kFixedDirectories * kDirectoryBlockBytes) {
    std::fprintf(stderr, "wqx_fuzz: the unpack made %llu directories for a container of %zu bytes\n",
                 static_cast<unsigned long long>(dirs), size);
    __builtin_trap();
  }
  if (entriesIn(run) != 1) std::abort();  // only box/ may exist beside the destination's parent
  gFilesMet = 0;
  ::nftw(run.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  // Beside the container, its marker and its lock file, one file for each member at most.
  if (gFilesMet > members + 3) {
    std::fprintf(stderr, "wqx_fuzz: the unpack made %zu files for a container of %zu members\n", gFilesMet - 3,
                 members);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ZO_WQX_UNWRAP_ROOT", "", 1);
  return 0;
}

// Heap bound: the table's entries (48 bytes for at least 18 bytes of table, names
// copied once), a synthetic manifest read whole (at most the container) and the
// unpack's copy buffer (at most the largest member, so at most the container).
constexpr size_t kPerByte = 8, kFixed = 1 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("container reader", size, kPerByte, kFixed);
  zo::wqx::MemorySource src(data, size);
  size_t members = 0;
  try {
    const std::vector<zo::wqx::Entry> entries = zo::wqx::readTable(src, "fuzz");
    members = entries.size();
    zo::wqx::checkEntries(entries, src.size(), "fuzz");
    for (const zo::wqx::Entry& e : entries) {
      if (!zo::wqx::isSafeMemberName(e.name)) std::abort();
      if (e.offset > size || e.size > size - e.offset) std::abort();
      zo::wqx::isSyntheticManifest(src, e);
    }
  } catch (const std::runtime_error&) {
  }
  unpackOnDisk(data, size, members);
  return 0;
}
