#include "bundle/zo_unpack_root.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bundle/zo_unpack_dir.h"

namespace zo::unpackdir {
namespace {

using file::Fd;

// The private folder under the user's cache for containers that are not unpacked
// beside themselves.
constexpr const char* kCacheFolder = "zo_wqx";
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::string causeOf(int err) { return std::string(" (") + std::strerror(err) + ")"; }

// Pushes the components of text onto todo, the first one last.
void pushComponents(const std::string& text, std::vector<std::string>* todo) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t slash = std::min(text.find('/', from), text.size());
    parts.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
  todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// The destination or its marker beneath root when another account holds it, as a
// path; empty when none does. (The lock file is judged when it is opened.)
std::string foreignName(const UnpackRoot& root, const UnpackNames& names) {
  for (const std::string* name : {&names.dest, &names.marker}) {
    struct stat st {};
    if (::fstatat(root.fd.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !ownedByUs(st))
      return joined(root.path, *name);
  }
  return "";
}

// The destination's lock in root, or why the destination's names there cannot be
// this user's (empty lock).
UnpackLock lockIn(const UnpackRoot& root, const UnpackNames& names, std::string* why) {
  const std::string foreign = foreignName(root, names);
  if (!foreign.empty()) {
    *why = foreign + " belongs to another account";
    return UnpackLock();
  }
  UnpackLock lock = UnpackLock::open(root.fd, names.lock, joined(root.path, names.lock));
  if (!lock.ok()) *why = lock.whyNot();
  return lock;
}

// The private folder under the user's cache, or an empty descriptor and *why.
UnpackRoot cacheRoot(std::string* why) {
  std::string base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (home && home[0] == '/') {
    base = joined(home, ".cache");
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(::geteuid(), &pw, text.data(), text.size(), &found) == 0 && found && pw.pw_dir &&
        pw.pw_dir[0] == '/')
      base = joined(pw.pw_dir, ".cache");
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) {
    *why = "no cache folder is known (XDG_CACHE_HOME and HOME name none)";
    return UnpackRoot{Fd(), base};
  }
  std::string walk;
  const Fd cache = openPrivatePath(base, 0700, &walk);
  if (!cache.ok()) {
    *why = "the cache folder " + base + " " + walk;
    return UnpackRoot{Fd(), base};
  }
  UnpackRoot r{makeDir(cache, kCacheFolder, 0700), joined(base, kCacheFolder)};
  struct stat st {};
  if (!r.fd.ok()) {
    *why = "the folder " + r.path + " cannot be made" + causeOf(errno);
  } else if (::fstat(r.fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Made 0700 by the library: another account's, or one others may write, is not.
    *why = "the folder " + r.path + " can be written by another account";
    r.fd = Fd();
  }
  return r;
}

Placement configuredRoot(const std::string& c, const std::string& env, const UnpackNames& names) {
  Placement at;
  at.root.path = env;
  while (at.root.path.size() > 1 && at.root.path.back() == '/') at.root.path.pop_back();
  at.root.fd = mkdirs(at.root.path, 0755);
  if (!at.root.fd.ok())
    throw std::runtime_error("cannot create unwrap dir " + joined(at.root.path, names.dest) + causeOf(errno));
  const std::string named = c + ": ZO_WQX_UNWRAP_ROOT names " + at.root.path;
  const std::string hint = "; set it to a directory only this user can write";
  if (!isPrivate(at.root.fd)) throw std::runtime_error(named + ", which another account can write" + hint);
  std::string why;
  at.lock = lockIn(at.root, names, &why);
  if (!at.lock.ok()) throw std::runtime_error(named + ", where " + why + hint);
  return at;
}

}  // namespace

std::string joined(const std::string& root, const std::string& name) {
  return root == "/" ? root + name : root + "/" + name;
}

bool isPrivate(const Fd& dir) {
  struct stat st {};
  return dir.ok() && ::fstat(dir.get(), &st) == 0 && onlyOwnerReplaces(st);
}

Placement placementFor(const std::string& c, const UnpackRoot& beside, const UnpackNames& names) {
  const char* env = std::getenv("ZO_WQX_UNWRAP_ROOT");
  if (env && *env) return configuredRoot(c, env, names);
  // Another account that could rename names beside the container, or that holds one
  // of the destination's names there, could turn the unpack's writes, its mode change
  // and its removals against directories of this user: the unpack goes to the cache.
  std::string reason;
  if (isPrivate(beside.fd)) {
    Placement at{UnpackRoot{Fd(::fcntl(beside.fd.get(), F_DUPFD_CLOEXEC, 0)), beside.path}, UnpackLock()};
    if (!at.root.fd.ok()) throw std::runtime_error("cannot create unwrap dir " + joined(beside.path, names.dest) + causeOf(errno));
    at.lock = lockIn(at.root, names, &reason);
    if (at.lock.ok()) return at;
    if (at.lock.refusal() == UnpackLock::Refusal::denied)
      reason = "the directory " + beside.path + " cannot be written by this user" + causeOf(at.lock.error());
  } else {
    reason = "the directory " + beside.path + " can be written by another account";
  }
  std::string why;
  Placement cache{cacheRoot(&why), UnpackLock()};
  if (cache.root.fd.ok()) {
    cache.lock = lockIn(cache.root, names, &why);
    if (cache.lock.ok()) return cache;
  }
  throw std::runtime_error(c + ": " + reason + ", so the container is not unpacked beside it, and " + why +
                           "; set ZO_WQX_UNWRAP_ROOT to a directory only this user can write");
}

Fd openPrivatePath(const std::string& path, mode_t mode, std::string* why) {
  const auto refuse = [&](std::string text) {
    *why = std::move(text);
    return Fd();
  };
  if (path.empty() || path[0] != '/') return refuse("is not an absolute path");
  // Each component is opened beneath the one before, without following, and judged by
  // what was opened. The file system's root is root's: it is not looked at, and a
  // first component is opened by its absolute name (an emulator maps "/" to a prefix
  // of its own, which an account other than the one that started it may not even
  // reach, and beneath which the names are not the system's).
  struct Walked {
    Fd fd;
    std::string path;
  };
  std::vector<Walked> walked;  // the directories walked so far, the deepest last; none: at "/"
  std::vector<std::string> todo;  // components still to walk, the next one last
  pushComponents(path, &todo);
  int links = 0, makes = 0;
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!walked.empty()) walked.pop_back();
      continue;
    }
    const int at = walked.empty() ? AT_FDCWD : walked.back().fd.get();
    const std::string name = walked.empty() ? "/" + part : part;
    const std::string next = joined(walked.empty() ? std::string("/") : walked.back().path, part);
    Fd fd(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      if (errno != ENOENT || ++makes > kUniqueTries) return refuse("cannot be looked at" + causeOf(errno));
      // Made in a directory no other account can change; opened and judged all the
      // same, since a sticky one lets others make names in it.
      if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return refuse("cannot be made" + causeOf(errno));
      todo.push_back(part);
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse("cannot be looked at" + causeOf(errno));
    if (S_ISLNK(st.st_mode)) {
      if (!ownedByUs(st)) return refuse("passes through the link " + next + ", which another account owns");
      if (++links > kMaxLinks) return refuse("cannot be looked at" + causeOf(ELOOP));
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size() - 1);
      if (n <= 0) return refuse("cannot be looked at" + causeOf(n == 0 ? ENOENT : errno));
      const std::string text(target.data(), static_cast<size_t>(n));
      if (text[0] == '/') walked.clear();
      pushComponents(text, &todo);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return refuse("cannot be made" + causeOf(ENOTDIR));
    if (!onlyOwnerReplaces(st)) {
      const bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& p) { return p.empty() || p == "."; });
      return refuse(last ? std::string("can be written by another account")
                         : "lies beneath " + next + ", which another account can change");
    }
    walked.push_back(Walked{std::move(fd), next});
  }
  Fd dir(walked.empty() ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : ::openat(walked.back().fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return refuse("cannot be made" + causeOf(errno));
  return dir;
}

}  // namespace zo::unpackdir
