/*
 * Drives the resolve under test and builds the directories it must leave alone. A Victim records
 * its state as text once its files are written, and a later comparison with a fresh state shows
 * any change of mode, owner, names or sizes. A ScopedGate registers its own address for the unpack
 * to call back, and its destructor clears the gate instead of restoring an earlier one, so two
 * must not overlap.
 */
#include "capi/unpack_fixture.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/call_bound.h"
#include "support/fixture.h"
#include "zo/zo.h"

namespace zo::test {

namespace fs = std::filesystem;

Handle resolveHandle(const std::string& path) {
  // Filled with no zero byte, so reading it as a string relies on the call ending it, on a refusal
  // too.
  std::vector<char> out(8192, 'x');
  Handle h;
  const CallBound bound("zo_bundle_resolve_handle on " + path);
  h.rc = zo_bundle_resolve_handle(path.c_str(), out.data(), out.size());
  h.dir = out.data();
  h.error = zo_last_error();
  return h;
}

Victim::Victim(const std::string& path) : path_(path) {
  // mkdir fails on an existing path; chmod then undoes what the umask took from the mode.
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0)
    throw std::runtime_error("cannot make " + path);
  for (int i = 0; i < 9; ++i) writeFile(path + "/secret" + std::to_string(i), "root's own file " + std::to_string(i));
  made_ = state();
}

std::string Victim::state() const {
  struct stat st {};
  // lstat, so a link put in the directory's place shows as a changed mode.
  if (::lstat(path_.c_str(), &st) != 0) return "gone";
  std::string s = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + ":";
  std::vector<std::string> names = entriesOf(path_);
  // Directory order is unspecified; sorted names make two states comparable.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat e {};
    ::lstat((path_ + "/" + n).c_str(), &e);
    // The first file reads secret0=17/ and then its mode in decimal.
    s += " " + n + "=" + std::to_string(e.st_size) + "/" + std::to_string(e.st_mode);
  }
  return s;
}

ScopedGate::ScopedGate(Fn fn) : fn_(std::move(fn)) { unpackdir::setGate(&ScopedGate::pass, this); }
ScopedGate::~ScopedGate() { unpackdir::setGate(nullptr, nullptr); }
void ScopedGate::pass(unpackdir::Step step, const char* name, void* self) {
  static_cast<ScopedGate*>(self)->fn_(step, name);
}

const char* memoryTmpDir() {
  constexpr const char* kShm = "/dev/shm";
  struct statfs fs {};
  if (::statfs(kShm, &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access(kShm, W_OK | X_OK) == 0) return kShm;
  // Null when TMPDIR is unset.
  return std::getenv("TMPDIR");
}

std::string makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot make " + path);
  return path;
}

void setMtime(const std::string& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot touch " + path);
}

std::string slurp(const std::string& path) {
  const std::vector<uint8_t> b = readFile(path);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the walk without throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

}  // namespace zo::test
