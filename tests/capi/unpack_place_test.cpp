// Where and how zo_bundle_resolve_handle unpacks a container: beside it only when no
// other account may change what is in its directory, beneath descriptors it made
// itself, within what the container's size allows it to make on disk, and once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/zo_text.h"
#include "bundle/zo_expand.h"
#include "bundle/zo_unpack_dir.h"
#include "bundle/zo_wqx.h"
#include "capi/unpack_fixture.h"
#include "support/fixture.h"
#include "support/hostile_account.h"
#include "support/sibling_processes.h"
#include "support/wqx_writer.h"
#include "zo/zo.h"

namespace zo::test {
namespace {

using unpackdir::Step;

class UnpackPlace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0); }
  // Makes dir with the mode, owned by the other account when asked, holding the
  // container avatar.wqx of one member m; returns the container's path.
  static std::string containerIn(const std::string& dir, mode_t mode, bool othersOwn = false) {
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WqxWriter().add("m", "member").write(dir + "/avatar.wqx");
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    if (othersOwn) {
      EXPECT_EQ(::chown(dir.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0);
    }
    return dir + "/avatar.wqx";
  }
  TempDir t;
  std::string cache = t.file("cache");
  ScopedEnv xdg{"XDG_CACHE_HOME", cache.c_str()};
  ScopedEnv noRoot{"ZO_WQX_UNWRAP_ROOT", nullptr};
};

// A container's directory is judged by its owner and mode: where another account
// may rename what is in it, the container is unpacked in the private cache folder.
TEST_F(UnpackPlace, ADirectoryAnotherAccountMayChangeIsNotUnpackedIn) {
  const std::string why = HostileAccount::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string inCache = cache + "/zo_wqx/avatar.zobundle";
  struct Case {
    const char* what;
    mode_t mode;
    bool othersOwn;
    bool beside;
  } cases[] = {
      {"the host's own 0755", 0755, false, true},
      {"the host's own, sticky and writable by all", 01777, false, true},
      {"writable by all", 0777, false, false},
      {"writable by its group", 0775, false, false},
      {"another account's 0755", 0755, true, false},
      {"another account's 0700", 0700, true, false},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string dir = d.file("spool");
    const Handle h = resolveHandle(containerIn(dir, c.mode, c.othersOwn));
    ASSERT_EQ(h.rc, 1) << c.what << ": " << h.error;
    EXPECT_EQ(h.dir, c.beside ? dir + "/avatar.zobundle" : inCache) << c.what;
    EXPECT_EQ(slurp(h.dir + "/m"), "member") << c.what;
    EXPECT_EQ(entriesOf(dir).size(), c.beside ? 4u : 1u) << c.what;  // the unpack, its marker and its lock
  }
  struct stat st {};
  ASSERT_EQ(::stat((cache + "/zo_wqx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the private folder is the host's alone";
}

TEST_F(UnpackPlace, WithoutAPrivateDirectoryTheUnpackIsRefusedSayingWhy) {
  const std::string why = HostileAccount::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string spool = t.file("spool");
  const std::string container = containerIn(spool, 0777);
  const std::string foreign = t.file("foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(::chown(foreign.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0);
  {
    const ScopedEnv root("ZO_WQX_UNWRAP_ROOT", foreign.c_str());
    EXPECT_EQ(resolveHandle(container).error,
              "zo_bundle_resolve_handle: " + container + ": ZO_WQX_UNWRAP_ROOT names " + foreign +
                  ", which another account can write; set it to a directory only this user can write");
  }
  const ScopedEnv foreignCache("XDG_CACHE_HOME", foreign.c_str());
  const Handle h = resolveHandle(container);
  EXPECT_EQ(h.rc, -1);
  EXPECT_EQ(h.error, "zo_bundle_resolve_handle: " + container + ": the directory " + spool +
                         " can be written by another account, so the container is not unpacked beside it, and the "
                         "cache folder " + foreign + " can be written by another account; set "
                         "ZO_WQX_UNWRAP_ROOT to a directory only this user can write");
  EXPECT_EQ(entriesOf(spool).size(), 1u);
  EXPECT_TRUE(entriesOf(foreign).empty());
}

// In a sticky directory another account may make names but not rename the host's:
// a destination it made there, with a marker that matches the container, is
// neither read nor replaced, and the host unpacks in its private cache folder.
TEST_F(UnpackPlace, AnotherAccountsDestinationInAStickyDirectoryIsNotTaken) {
  const std::string why = HostileAccount::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string spool = t.file("spool");
  const std::string container = containerIn(spool, 01777);
  const std::string planted = spool + "/avatar.zobundle";
  ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
  writeFile(planted + "/m", "the author's");
  struct stat st {};
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  const auto ns = [](const struct timespec& t) { return std::to_string(t.tv_sec * 1000000000LL + t.tv_nsec); };
  writeFile(planted + ".wqx_unwrapped", "wqx-unwrapped.v2 avatar.wqx " + std::to_string(st.st_size) + " " +
                                            ns(st.st_mtim) + " " + std::to_string(st.st_ino) + " " + ns(st.st_ctim));
  for (const std::string& p : {planted, planted + "/m", planted + ".wqx_unwrapped"})
    ASSERT_EQ(::chown(p.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0);
  const Handle h = resolveHandle(container);
  ASSERT_EQ(h.rc, 1) << h.error;
  EXPECT_EQ(h.dir, cache + "/zo_wqx/avatar.zobundle");
  EXPECT_EQ(slurp(h.dir + "/m"), "member");
  EXPECT_EQ(slurp(planted + "/m"), "the author's");
  EXPECT_EQ(entriesOf(spool).size(), 3u) << "nothing of the host's is made beside the author's names";
}

// The directories a member lies in are bounded, in depth and in number against the
// container's size, before anything is made.
TEST_F(UnpackPlace, WhatMembersMakeOnDiskIsBoundedByTheContainersSize) {
  auto path = [](size_t depth, const std::string& tag) {
    std::string p;
    for (size_t i = 0; i < depth; ++i) p += tag + "/";
    return p + "f";
  };
  const size_t depth = wqx::kMaxMemberDepth;
  // The container of the report: members of 1,900 directories each.
  WqxWriter deep;
  for (int i = 0; i < 20; ++i) deep.add(path(1900, "x" + std::to_string(i)), "");
  struct Case {
    std::string what;
    WqxWriter w;
    std::string refusal;  // "C" for the container; empty: unpacked
    uint64_t dirs;        // directories made, the work directory included
  };
  std::vector<Case> cases = {
      {"as deep as allowed", WqxWriter().add(path(depth, "x"), "1"), "", depth + 1},
      {"one deeper", WqxWriter().add("a", "1").add(path(depth + 1, "x"), "1"),
       "C: member " + text::escapeControl(path(depth + 1, "x")) + " lies more than " + std::to_string(depth) +
           " directories deep",
       0},
      {"the report's", deep, "C: member " + text::escapeControl(path(1900, "x0")) + " lies more than 16 directories deep", 0},
  };
  // Members one directory each, beside a payload that makes the container larger:
  // 64 directories and one for every 4096 bytes of the container.
  for (const auto& [dirs, pad] : {std::pair<int, size_t>{64, 0}, {65, 0}, {65, 4096}, {67, 3 * 4096}, {68, 3 * 4096}}) {
    WqxWriter w;
    for (int i = 0; i < dirs; ++i) w.add("d" + std::to_string(i) + "/f", "");
    if (pad) w.add("pad", std::string(pad, 'p'));
    const uint64_t size = w.build().size();
    const uint64_t cap = 64 + size / 4096;
    const bool fits = static_cast<uint64_t>(dirs) <= cap;
    cases.push_back({std::to_string(dirs) + " directories in " + std::to_string(size) + " bytes", w,
                     fits ? "" : "C: members make more than the " + std::to_string(cap) + " directories a container of " +
                                     std::to_string(size) + " bytes may make",
                     fits ? static_cast<uint64_t>(dirs) + 1 : 0});
  }
  for (const Case& c : cases) {
    TempDir d;
    const std::string container = d.file("c.wqx");
    c.w.write(container);
    const uint64_t before = unpackdir::directoriesMade();
    const Handle h = resolveHandle(container);
    EXPECT_EQ(unpackdir::directoriesMade() - before, c.dirs) << c.what;
    if (c.refusal.empty()) {
      EXPECT_EQ(h.rc, 1) << c.what << ": " << h.error;
      continue;
    }
    std::string expected = "zo_bundle_resolve_handle: " + c.refusal;
    expected.replace(expected.find("C: "), 1, container);
    EXPECT_EQ(h.error, expected) << c.what;
    std::vector<std::string> left = entriesOf(d.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"c.wqx", "c.zobundle.wqx_lock"})) << c.what;
  }
}

// Each member is made under its own name: one named like another's part file keeps
// its bytes, and of two members of one name the later one is what is unpacked.
TEST_F(UnpackPlace, EachMemberIsWrittenUnderItsOwnName) {
  const std::string container = t.file("c.wqx");
  WqxWriter()
      .add("x.part", "kept")
      .add("x", "x")
      .add("d/y.part", "kept too")
      .add("d/y", "y")
      .add("twice", "first")
      .add("twice", "second")
      .write(container);
  const Handle h = resolveHandle(container);
  ASSERT_EQ(h.rc, 1) << h.error;
  const struct {
    const char* member;
    const char* bytes;
  } members[] = {{"x.part", "kept"}, {"x", "x"}, {"d/y.part", "kept too"}, {"d/y", "y"}, {"twice", "second"}};
  for (const auto& m : members) EXPECT_EQ(slurp(h.dir + "/" + m.member), m.bytes) << m.member;
  std::vector<std::string> top = entriesOf(h.dir), sub = entriesOf(h.dir + "/d");
  std::sort(top.begin(), top.end());
  std::sort(sub.begin(), sub.end());
  EXPECT_EQ(top, (std::vector<std::string>{"d", "twice", "x", "x.part"}));
  EXPECT_EQ(sub, (std::vector<std::string>{"y", "y.part"}));
}

// A table of a thousand members with names of 252 bytes (a directory and a file
// name near the longest one a file system takes), some 270 KB read in chunks whose
// edges fall inside entries: every member is unpacked under its name with its bytes.
TEST_F(UnpackPlace, EveryMemberOfALongTableIsUnpackedWithItsBytes) {
  constexpr int kMembers = 1000;
  const auto name = [](int i) {
    const std::string n = std::to_string(i);
    return "a/" + n + std::string(250 - n.size(), 'n');
  };
  WqxWriter w;
  for (int i = 0; i < kMembers; ++i) w.add(name(i), "member " + std::to_string(i));
  ASSERT_GT(w.tableBytes(), size_t{4} << 16);
  const std::string container = t.file("c.wqx");
  w.write(container);
  const Handle h = resolveHandle(container);
  ASSERT_EQ(h.rc, 1) << h.error;
  EXPECT_EQ(entriesOf(h.dir + "/a").size(), static_cast<size_t>(kMembers));
  for (int i = 0; i < kMembers; ++i) ASSERT_EQ(slurp(h.dir + "/" + name(i)), "member " + std::to_string(i)) << i;
}

// An honest container is unpacked once, and every later resolve reuses the same
// directory without writing: beside the container and in the cache folder alike.
TEST_F(UnpackPlace, AnHonestContainerIsUnpackedOnceAndReused) {
  const std::string spool = t.file("spool");
  ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
  std::vector<std::string> containers = {spool + "/avatar.wqx"};
  if (HostileAccount::unavailable().empty()) {
    const std::string shared = t.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0);
    containers.push_back(shared + "/other.wqx");
  }
  for (const std::string& container : containers) {
    WqxWriter().add("manifest.json", "{}").add("drive/xs.f32", "1234").write(container);
    StderrCapture first;
    const Handle once = resolveHandle(container);
    ASSERT_EQ(once.rc, 1) << once.error;
    EXPECT_EQ(first.take(), "[zo] unwrapped " + container + " -> " + once.dir + "\n");
    EXPECT_EQ(slurp(once.dir + "/drive/xs.f32"), "1234");
    const uint64_t dirs = unpackdir::directoriesMade();
    struct stat made {};
    ASSERT_EQ(::stat(once.dir.c_str(), &made), 0);
    for (int i = 0; i < 3; ++i) {
      StderrCapture again;
      const Handle h = resolveHandle(container);
      EXPECT_EQ(h.rc, 1);
      EXPECT_EQ(h.dir, once.dir);
      EXPECT_EQ(again.take(), "") << container;
    }
    EXPECT_EQ(unpackdir::directoriesMade(), dirs);
    // The held directory is the one the unpack made and the path names.
    const file::Root root = resolveBundleRoot(container);
    struct stat held {};
    ASSERT_TRUE(root.fd.ok());
    ASSERT_EQ(::fstat(root.fd.get(), &held), 0);
    EXPECT_TRUE(unpackdir::sameFile(held, made));
    EXPECT_EQ(root.path, once.dir);
  }
}

// The container is read through the descriptor whose status the marker records: one
// put in its place while the unpack runs is neither read nor described.
TEST_F(UnpackPlace, TheMarkerDescribesTheContainerThatWasRead) {
  const std::string container = t.file("avatar.wqx");
  WqxWriter().add("m", "first").write(container);
  WqxWriter().add("m", "second").write(t.file("next.wqx"));
  struct stat first {};
  ASSERT_EQ(::stat(container.c_str(), &first), 0);
  bool swapped = false;
  const ScopedGate gate([&](Step step, const std::string&) {
    if (step != Step::workDirMade || swapped) return;
    swapped = true;
    ASSERT_EQ(::rename(t.file("next.wqx").c_str(), container.c_str()), 0);
  });
  const Handle h = resolveHandle(container);
  ASSERT_EQ(h.rc, 1) << h.error;
  EXPECT_TRUE(swapped);
  EXPECT_EQ(slurp(h.dir + "/m"), "first");
  std::vector<std::string> fields;
  std::istringstream marker(slurp(h.dir + ".wqx_unwrapped"));
  for (std::string f; marker >> f;) fields.push_back(f);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[4], std::to_string(first.st_ino));
  // The container now at the path is another: unpacked again.
  EXPECT_EQ(slurp(resolveHandle(container).dir + "/m"), "second");
}

// Someone who can rename names where the host unpacks (the host's own account,
// here) moves a directory the unpack works in for a link to the victim, at the step
// where it does: the unpack writes into the directory it made, or stops, and the
// victim keeps its files and its mode.
TEST_F(UnpackPlace, ADirectoryMovedForALinkMidUnpackLeadsNothingOutside) {
  const std::string root = t.file("unpacked");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const ScopedEnv unwrapRoot("ZO_WQX_UNWRAP_ROOT", root.c_str());
  const std::string dest = root + "/avatar.zobundle";
  struct Case {
    const char* what;
    Step step;
    const char* at;   // the member written, at memberWritten
    bool earlier;     // an earlier unpack is at the destination
    const char* moved;  // beneath the root: what is moved for a link ("" the work directory)
    std::string refusal;
  } cases[] = {
      {"the work directory", Step::workDirMade, "", false, "", "its work directory was moved meanwhile"},
      {"a member's directory", Step::memberWritten, "sub/a", false, "/sub", ""},
      {"the destination", Step::workDirMade, "", true, "DEST", "it was replaced meanwhile"},
  };
  for (const Case& c : cases) {
    TempDir v;
    const Victim victim(v.file("victim"));
    const std::string container = t.file("avatar.wqx");
    WqxWriter().add("sub/a", "a").add("sub/b", "b").add("top", "t").write(container);
    if (c.earlier) {
      ASSERT_EQ(resolveHandle(container).rc, 1);
    }
    setMtime(container, 1000);
    std::string work;
    bool acted = false;
    const ScopedGate gate([&](Step step, const std::string& name) {
      if (step == Step::workDirMade) work = root + "/" + name;
      if (acted || step != c.step || (step == Step::memberWritten && name != c.at)) return;
      acted = true;
      const std::string what = std::string(c.moved) == "DEST" ? dest : work + c.moved;
      ASSERT_EQ(::rename(what.c_str(), (what + ".moved").c_str()), 0);
      ASSERT_EQ(::symlink(victim.path().c_str(), what.c_str()), 0);
    });
    const Handle h = resolveHandle(container);
    EXPECT_TRUE(acted) << c.what;
    EXPECT_TRUE(victim.intact()) << c.what << ": " << victim.state();
    if (c.refusal.empty()) {
      EXPECT_EQ(h.rc, 1) << c.what << ": " << h.error;
      EXPECT_EQ(slurp(dest + "/sub.moved/b"), "b") << c.what << ": written into the directory the unpack made";
    } else {
      EXPECT_EQ(h.error, "zo_bundle_resolve_handle: cannot create unwrap dir " + dest + ": " + c.refusal) << c.what;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  }
}

// The directory a host's name lies in is opened once: when another account that
// may rename it moves it for a link to the victim right after the container in it
// was opened, the unpack goes beside the container that was read, and a resolve of
// an unpack by its path reads the unpack it locked, never what the link leads to.
TEST_F(UnpackPlace, TheDirectoryAHostNamedIsOpenedOnce) {
  const std::string spool = t.file("spool");
  const std::string container = containerIn(spool, 0700);
  {
    TempDir v;
    const Victim victim(v.file("victim"));
    bool acted = false;
    const ScopedGate gate([&](Step step, const std::string&) {
      if (acted || step != Step::containerOpened) return;
      acted = true;
      ASSERT_EQ(::rename(spool.c_str(), (spool + ".moved").c_str()), 0);
      ASSERT_EQ(::symlink(victim.path().c_str(), spool.c_str()), 0);
    });
    const Handle h = resolveHandle(container);
    ASSERT_TRUE(acted);
    EXPECT_EQ(h.rc, 1) << h.error;
    EXPECT_TRUE(victim.intact()) << victim.state();
    EXPECT_EQ(slurp(spool + ".moved/avatar.zobundle/m"), "member");
    ASSERT_EQ(::unlink(spool.c_str()), 0);
    ASSERT_EQ(::rename((spool + ".moved").c_str(), spool.c_str()), 0);
  }
  // Another unpack with its marker where the link leads.
  const std::string other = t.file("other");
  WqxWriter().add("m", "other").write(containerIn(other, 0700));
  ASSERT_EQ(resolveHandle(other + "/avatar.wqx").rc, 1);
  bool acted = false;
  const ScopedGate gate([&](Step step, const std::string&) {
    if (acted || step != Step::currentOpened) return;
    acted = true;
    ASSERT_EQ(::rename(spool.c_str(), (spool + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), spool.c_str()), 0);
  });
  const file::Root root = resolveBundleRoot(spool + "/avatar.zobundle");
  ASSERT_TRUE(acted);
  ASSERT_TRUE(root.fd.ok());
  const int m = ::openat(root.fd.get(), "m", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(m, 0);
  char text[16] = {};
  EXPECT_EQ(::read(m, text, sizeof text), 6);
  ::close(m);
  EXPECT_STREQ(text, "member");
}

// The private cache folder is used only when no account but the host's and root can
// change what its path names: a folder or a link of another account's on the way, a
// folder others may write without the sticky bit, or a cache folder or zo_wqx others
// may write is refused, with a text that says so, and nothing is made where a link
// leads. A link of the host's own is followed.
TEST_F(UnpackPlace, TheCacheFolderIsUsedOnlyWhereNoOtherAccountCanChangeItsPath) {
  const bool nobody = HostileAccount::unavailable().empty();
  const std::string spool = t.file("spool");
  const std::string container = containerIn(spool, 0777);  // so the unpack goes to the cache
  // What a case makes beneath its directory D, in order: a folder of the mode, or a
  // link to target ("VICTIM": the host's private directory), of the other account's
  // when others.
  struct Made {
    const char* path;
    mode_t mode;
    const char* target;
    bool others;
  };
  struct Case {
    const char* what;
    std::vector<Made> made;
    const char* xdg;   // beneath D, or null
    const char* home;  // beneath D, or null
    const char* why;   // with D for the case's directory; empty: unpacked in cache/zo_wqx
    const char* cache;  // beneath D, as the returned path names it
  };
  const std::vector<Case> cases = {
      {"another account's folder holding its link to the host's directory",
       {{"pub", 0755, nullptr, false}, {"pub/cache", 0, "VICTIM", true}, {"pub", 0755, nullptr, true}}, "pub/cache",
       nullptr, "the cache folder D/pub/cache lies beneath D/pub, which another account can change", ""},
      {"HOME in another account's folder, through its link",
       {{"pub", 0755, nullptr, false}, {"pub/home", 0, "VICTIM", true}, {"pub", 0755, nullptr, true}}, nullptr,
       "pub/home", "the cache folder D/pub/home/.cache lies beneath D/pub, which another account can change", ""},
      {"another account's link in a sticky folder", {{"sticky", 01777, nullptr, false}, {"sticky/cache", 0, "VICTIM", true}},
       "sticky/cache", nullptr,
       "the cache folder D/sticky/cache passes through the link D/sticky/cache, which another account owns", ""},
      {"a folder every account may write, without the sticky bit", {{"pub", 0777, nullptr, false}}, "pub/cache",
       nullptr, "the cache folder D/pub/cache lies beneath D/pub, which another account can change", ""},
      {"a cache folder every account may write", {{"cache", 0777, nullptr, false}}, "cache", nullptr,
       "the cache folder D/cache can be written by another account", ""},
      {"zo_wqx every account may write", {{"cache", 0700, nullptr, false}, {"cache/zo_wqx", 0777, nullptr, false}},
       "cache", nullptr, "the folder D/cache/zo_wqx can be written by another account", ""},
      {"zo_wqx sticky and writable by all", {{"cache", 0700, nullptr, false}, {"cache/zo_wqx", 01777, nullptr, false}},
       "cache", nullptr, "the folder D/cache/zo_wqx can be written by another account", ""},
      {"another account's zo_wqx", {{"cache", 0700, nullptr, false}, {"cache/zo_wqx", 0700, nullptr, true}}, "cache",
       nullptr, "the folder D/cache/zo_wqx can be written by another account", ""},
      {"the host's own link to its cache, missing folders made",
       {{"real", 0700, nullptr, false}, {"link", 0, "real/a/b", false}}, "link", nullptr, "", "link"},
      {"the host's own link to an absolute path with a step back on it",
       {{"real", 0700, nullptr, false}, {"abs", 0, "D/real/x/../y", false}}, "abs", nullptr, "", "abs"},
      {"HOME of the host's own", {{"home", 0755, nullptr, false}}, nullptr, "home", "", "home/.cache"},
  };
  const auto inDir = [](std::string text, const std::string& d) {
    for (size_t at = text.find("D/"); at != std::string::npos; at = text.find("D/", at + d.size())) text.replace(at, 1, d);
    return text;
  };
  for (const Case& c : cases) {
    const bool othersOwnSome = std::any_of(c.made.begin(), c.made.end(), [](const Made& m) { return m.others; });
    if (othersOwnSome && !nobody) continue;
    SCOPED_TRACE(c.what);
    TempDir d, v;
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    const Victim victim(v.file("victim"));
    for (const Made& m : c.made) {
      const std::string path = d.file(m.path);
      struct stat st {};
      if (m.target) {
        const std::string target = std::string(m.target) == "VICTIM" ? victim.path() : inDir(m.target, d.path());
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      } else if (::lstat(path.c_str(), &st) != 0) {
        makeFolder(path, m.mode);
      }
      if (m.others) {
        ASSERT_EQ(::lchown(path.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0) << path;
      }
    }
    const std::string xdg = c.xdg ? d.file(c.xdg) : "", home = c.home ? d.file(c.home) : "";
    const ScopedEnv xdgEnv("XDG_CACHE_HOME", c.xdg ? xdg.c_str() : nullptr);
    const ScopedEnv homeEnv("HOME", c.home ? home.c_str() : nullptr);
    const Handle h = resolveHandle(container);
    EXPECT_TRUE(victim.intact()) << victim.state();
    if (std::string(c.why).empty()) {
      ASSERT_EQ(h.rc, 1) << h.error;
      EXPECT_EQ(h.dir, d.file(c.cache) + "/zo_wqx/avatar.zobundle");
      EXPECT_EQ(slurp(h.dir + "/m"), "member");
      continue;
    }
    EXPECT_EQ(h.error, "zo_bundle_resolve_handle: " + container + ": the directory " + spool +
                           " can be written by another account, so the container is not unpacked beside it, and " +
                           inDir(c.why, d.path()) + "; set ZO_WQX_UNWRAP_ROOT to a directory only this user can write");
  }
  EXPECT_EQ(entriesOf(spool).size(), 1u);
}

// The directory a bundle lies in is searched, never listed: a host that may pass
// through it but not read it opens the bundle beneath it (as every context does).
TEST_F(UnpackPlace, ABundleBeneathADirectoryTheHostMayOnlySearchOpens) {
  const std::string why = HostileAccount::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(t.path().c_str(), 0711), 0);
  const std::string locked = t.file("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0711), 0);
  const std::string bundle = locked + "/plain";
  ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
  HostileAccount host([&](HostileAccount::Shared& s) {
    const file::Root root = resolveBundleRoot(bundle);
    std::snprintf(s.note, sizeof s.note, "%s", root.fd.ok() ? "opened" : std::strerror(root.why.err));
  });
  ASSERT_TRUE(host.act());
  EXPECT_STREQ(host.shared().note, "opened");
}

// The host's own entries under names like those the unpack draws (a directory named
// as a retired unpack or a work directory, a file named as a marker's temporary) are
// neither removed nor reused, whether the container is unpacked for the first time
// or again: only what the unpack recorded that it made is removed.
TEST_F(UnpackPlace, TheHostsOwnEntriesUnderNamesLikeTheUnpacksStay) {
  TempDir d;  // apart from the fixture's cache folder
  const std::string container = d.file("avatar.wqx");
  WqxWriter().add("m", "first").write(container);
  const std::vector<std::string> own = {".avatar.zobundle.retired-backup", ".avatar.zobundle.retired-Ab3De9",
                                        ".avatar.zobundle.unpack-mine01", ".avatar.zobundle.retired-abc"};
  for (const std::string& name : own) {
    ASSERT_EQ(::mkdir(d.file(name).c_str(), 0755), 0);
    writeFile(d.file(name + "/kept"), name);
  }
  writeFile(d.file("avatar.zobundle.wqx_unwrapped.bakup1"), "the host's notes");
  ASSERT_EQ(resolveHandle(container).rc, 1);
  WqxWriter().add("m", "second").write(container);
  setMtime(container, 1000);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(resolveHandle(container).rc, 1);  // unpacked again, then reused
  EXPECT_EQ(slurp(d.file("avatar.zobundle/m")), "second");
  for (const std::string& name : own) EXPECT_EQ(slurp(d.file(name + "/kept")), name);
  EXPECT_EQ(slurp(d.file("avatar.zobundle.wqx_unwrapped.bakup1")), "the host's notes");
  EXPECT_EQ(entriesOf(d.path()).size(), 4u + own.size() + 1) << "no earlier unpack is left";
}

// A file system that refuses the finished unpack's mode change: the unpack is refused
// with the cause, nothing of it is placed or left, and an earlier unpack stays.
TEST_F(UnpackPlace, AFailedModeChangeOfTheUnpackIsRefused) {
  TempDir d;  // apart from the fixture's cache folder
  struct Refusing {
    Refusing() { unpackdir::forceModeChangeFailure(EPERM); }
    ~Refusing() { unpackdir::forceModeChangeFailure(0); }
  };
  const std::string container = d.file("avatar.wqx");
  const std::string dest = d.file("avatar.zobundle");
  WqxWriter().add("m", "first").write(container);
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier unpack at the destination" : "a new container");
    if (earlier) {
      ASSERT_EQ(resolveHandle(container).rc, 1);
      WqxWriter().add("m", "second").write(container);
      setMtime(container, 1000);
    }
    Handle h;
    {
      const Refusing refusing;
      h = resolveHandle(container);
    }
    EXPECT_EQ(h.rc, -1);
    EXPECT_EQ(h.error, "zo_bundle_resolve_handle: cannot create unwrap dir " + dest + " (Operation not permitted)");
    std::vector<std::string> left = entriesOf(d.path());
    std::sort(left.begin(), left.end());
    if (earlier) {
      EXPECT_EQ(slurp(dest + "/m"), "first");
      EXPECT_EQ(left, (std::vector<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                                "avatar.zobundle.wqx_unwrapped"}));
    } else {
      EXPECT_EQ(left, (std::vector<std::string>{"avatar.wqx", "avatar.zobundle.wqx_lock"}));
    }
  }
}

// A work directory made while the process is at its descriptor limit cannot be
// opened: it is removed again at once, and the refusal names the cause.
TEST_F(UnpackPlace, AWorkDirectoryThatCannotBeOpenedIsRemovedAtOnce) {
  TempDir d;  // apart from the fixture's cache folder
  const std::string container = d.file("avatar.wqx");
  WqxWriter().add("m", "first").write(container);
  Siblings child(1, [&](Siblings::Child&) {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 256;  // few descriptors to fill
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> filled;
    const ScopedGate gate([&](Step step, const std::string& record) {
      // Just before the work directory is made: every descriptor taken.
      if (step != Step::recorded || record.find("unpack ") == std::string::npos || !filled.empty()) return;
      for (int fd; (fd = ::dup(0)) >= 0;) filled.push_back(fd);
    });
    const Handle h = resolveHandle(container);
    for (const int fd : filled) ::close(fd);
    std::string out = h.error;
    for (const std::string& name : entriesOf(d.path())) out += "|" + name;
    return out;
  });
  child.release();
  const Siblings::Result r = child.finish()[0];
  const std::string refusal = "zo_bundle_resolve_handle: cannot create unwrap dir " + d.file("avatar.zobundle") +
                              " (Too many open files)";
  ASSERT_TRUE(r.text.starts_with(refusal + "|")) << r.text;
  std::vector<std::string> left;
  for (size_t at = refusal.size(); at != std::string::npos && at < r.text.size();) {
    const size_t bar = r.text.find('|', at + 1);
    left.push_back(r.text.substr(at + 1, bar == std::string::npos ? std::string::npos : bar - at - 1));
    at = bar;
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"avatar.wqx", "avatar.zobundle.wqx_lock"}));
}

// A container cut short, or being copied over while it is read: refused with a text
// that says so (not taken for a directory whose manifest is missing), and nothing of
// what was read is kept.
TEST_F(UnpackPlace, AContainerCutShortOrBeingWrittenIsRefusedSayingSo) {
  TempDir d;  // apart from the fixture's cache folder
  const std::string container = d.file("avatar.wqx");
  for (const std::string& head : {std::string(), std::string("WQX"), std::string("WQX\0\2\0\1", 7)}) {
    writeFile(container, head);
    zo_ctx* ctx = zo_create(container.c_str(), "probe", 1, nullptr);
    EXPECT_EQ(ctx, nullptr);
    zo_destroy(ctx);
    EXPECT_EQ(std::string(zo_last_error()), "zo_create: " + container + ": the container is truncated or being written (" +
                                                std::to_string(head.size()) + " bytes, fewer than its 8-byte header)");
  }
  writeFile(container, "notes, not a container");  // a file of another kind is no container cut short
  EXPECT_EQ(resolveHandle(container).dir, container);
  // Copied over in place (truncated, then written), written on or touched while it is
  // read, at the steps where a test stands in for the writer: what was read is never
  // kept, and the resolve reads the container again. One that still changes at its
  // last attempt is refused as being written, whatever was found cut short meanwhile;
  // one whose copy finished, or that was only touched, is unpacked as it is then. One
  // cut short and left so is refused as its table says.
  const WqxWriter next = WqxWriter().add("a", std::string(64, 'A')).add("b", std::string(64, 'B'));
  const std::vector<uint8_t> bytes = next.build();
  const size_t table = next.tableBytes();
  const auto prefix = [&](size_t n) { return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); };
  const auto append = [&](const std::string& more) {
    const int fd = ::open(container.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  };
  // The copy goes on by one more byte of the new container.
  const auto oneMoreByte = [&] { append(prefix(std::filesystem::file_size(container) + 1).substr(std::filesystem::file_size(container))); };
  const std::string beingWritten = container + ": the container is being written (it changed while it was unpacked)";
  using Act = std::function<void(Step, const std::string&, int* acts)>;
  const struct {
    const char* what;
    size_t before;  // bytes of the new container at the path when the resolve starts; 0: the old one, whole
    Act act;        // at every step of every attempt
    std::string refusal;
    std::string a;  // else: member a as unpacked
  } cases[] = {
      {"written on after its members were read, at every attempt", 0,
       [&](Step step, const std::string& member, int* acts) {
         if (step == Step::memberWritten && member == "a" && ++*acts) append("more");
       },
       beingWritten, ""},
      {"copied over while its members are read, the copy then finishing", 0,
       [&](Step step, const std::string& member, int* acts) {
         if (step == Step::memberWritten && member == "a" && *acts == 0 && ++*acts) writeFile(container, prefix(table + 10));
         if (step == Step::containerOpened && *acts == 1 && ++*acts) writeFile(container, prefix(bytes.size()));
       },
       "", std::string(64, 'A')},
      {"opened with its table cut short, the copy going on at every attempt", table - 5,
       [&](Step step, const std::string&, int* acts) {
         if (step == Step::containerOpened && ++*acts) oneMoreByte();
       },
       beingWritten, ""},
      {"opened with a payload cut short, the copy going on at every attempt", table + 64 + 10,
       [&](Step step, const std::string&, int* acts) {
         if (step == Step::containerOpened && ++*acts) oneMoreByte();
       },
       beingWritten, ""},
      {"touched while its members are read", 0,
       [&](Step step, const std::string& member, int* acts) {
         if (step == Step::memberWritten && member == "a" && *acts == 0 && ++*acts) setMtime(container, 5000);
       },
       "", "first"},
      {"cut short and left so", table + 64 + 10,
       [&](Step step, const std::string&, int* acts) {
         if (step == Step::containerOpened) ++*acts;
       },
       container + ": truncated payload for member b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = d.file("avatar.zobundle");
    std::filesystem::remove_all(dest);
    std::filesystem::remove(dest + ".wqx_unwrapped");
    if (c.before) {
      writeFile(container, prefix(c.before));
    } else {
      WqxWriter().add("a", "first").add("b", std::string(64, 'b')).write(container);
    }
    int acts = 0;
    Handle h;
    {
      const ScopedGate gate([&](Step step, const std::string& name) { c.act(step, name, &acts); });
      h = resolveHandle(container);
    }
    EXPECT_GT(acts, 0);
    std::vector<std::string> left = entriesOf(d.path());
    std::sort(left.begin(), left.end());
    if (c.refusal.empty()) {
      ASSERT_EQ(h.rc, 1) << h.error;
      EXPECT_EQ(slurp(h.dir + "/a"), c.a);
      EXPECT_EQ(left, (std::vector<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                                "avatar.zobundle.wqx_unwrapped"}));
    } else {
      EXPECT_EQ(h.error, "zo_bundle_resolve_handle: " + c.refusal);
      EXPECT_EQ(left, (std::vector<std::string>{"avatar.wqx", "avatar.zobundle.wqx_lock"}));
    }
  }
}

// The names in dir that begin with prefix, sorted.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& name : entriesOf(dir))
    if (name.starts_with(prefix)) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// A container of one member m ("first"), unpacked.
struct Unpacked {
  TempDir d;  // apart from the fixture's cache folder
  std::string container = d.file("avatar.wqx");
  std::string lock = d.file("avatar.zobundle.wqx_lock");
  file::Root held;
  Unpacked() {
    WqxWriter().add("m", "first").write(container);
    EXPECT_EQ(resolveHandle(container).rc, 1);
  }
  // The unpack held here, and the container changed ("second") and unpacked again:
  // the first unpack is retired and kept.
  void holdAndChange() {
    held = resolveBundleRoot(container);
    WqxWriter().add("m", "second").write(container);
    setMtime(container, 1000);
    EXPECT_EQ(resolveHandle(container).rc, 1);
  }
};

// The lock's record names what the unpack makes beside the destination only until it
// is placed or removed: it is empty after an unpack, holds a retired tree only while
// a context holds that tree, and is empty again once a later resolve has removed
// what it named (a tree let go, a killed process's work directory).
TEST_F(UnpackPlace, TheLocksRecordIsEmptyOnceWhatItNamesIsGone) {
  Unpacked u;
  const std::string& container = u.container;
  const std::string& lock = u.lock;
  const TempDir& d = u.d;
  EXPECT_EQ(slurp(lock), "") << "after an unpack";
  u.holdAndChange();
  const std::string retired = ".avatar.zobundle.retired-";
  const std::vector<std::string> kept = namesStartingWith(d.path(), retired);
  ASSERT_EQ(kept.size(), 1u);
  const std::string recorded = "retired " + kept[0].substr(retired.size()) + "\nend\n";
  EXPECT_EQ(slurp(lock), recorded) << "while the earlier unpack is held";
  ASSERT_EQ(resolveHandle(container).rc, 1);
  EXPECT_EQ(slurp(lock), recorded) << "swept while the earlier unpack is held";
  u.held = file::Root();
  ASSERT_EQ(resolveHandle(container).rc, 1);
  EXPECT_EQ(slurp(lock), "") << "once the earlier unpack is removed";
  EXPECT_TRUE(namesStartingWith(d.path(), retired).empty());
  // A process killed once its work directory is made.
  setMtime(container, 1001);
  Siblings killed(1, [&](Siblings::Child&) {
    unpackdir::setGate([](Step step, const char*, void*) {
      if (step == Step::workDirMade) ::kill(::getpid(), SIGKILL);
    }, nullptr);
    return resolveHandle(container).error;
  });
  killed.release();
  ASSERT_TRUE(WIFSIGNALED(killed.finish()[0].status));
  const std::vector<std::string> work = namesStartingWith(d.path(), ".avatar.zobundle.unpack-");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(slurp(lock), "unpack " + work[0].substr(std::string(".avatar.zobundle.unpack-").size()) + "\nend\n");
  ASSERT_EQ(resolveHandle(container).rc, 1);
  EXPECT_EQ(slurp(lock), "") << "once the killed process's work directory is removed";
  std::vector<std::string> left = entriesOf(d.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                            "avatar.zobundle.wqx_unwrapped"}));
}

// The lock file replaced under its name (by the host itself) between a resolve's open
// of it and its removal of what the record names: a removal's own description would
// be of another file, whose locks know nothing of the holds, and nothing is removed.
TEST_F(UnpackPlace, AResolveWhoseLockFileIsReplacedMeanwhileRemovesNothingHeld) {
  Unpacked u;
  u.holdAndChange();
  const std::string& container = u.container;
  const std::string& lock = u.lock;
  const TempDir& d = u.d;
  const std::string retired = ".avatar.zobundle.retired-";
  ASSERT_EQ(namesStartingWith(d.path(), retired).size(), 1u);
  bool replaced = false;
  const ScopedGate gate([&](Step step, const std::string&) {
    if (step != Step::locked || replaced) return;
    replaced = true;
    ASSERT_EQ(::rename(lock.c_str(), (lock + ".old").c_str()), 0);
    writeFile(lock, slurp(lock + ".old"));
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  });
  ASSERT_EQ(resolveHandle(container).rc, 1);
  EXPECT_TRUE(replaced);
  const std::vector<std::string> kept = namesStartingWith(d.path(), retired);
  ASSERT_EQ(kept.size(), 1u) << "the held tree was removed";
  EXPECT_EQ(slurp(d.file(kept[0] + "/m")), "first");
}

// The record holds at most 1,024 names. With trees another process holds under
// recorded names (kept, each, by every resolve's removal), an unpack that needs two
// names more (its work directory and its marker's temporary file) runs while they
// make 1,024, and is refused, leaving nothing, when they would make 1,025.
TEST_F(UnpackPlace, TheLocksRecordHoldsAtMost1024Names) {
  constexpr size_t kCap = 1024;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const auto suffix = [&](size_t i) {
    std::string s(6, 'A');
    for (size_t k = 0; k < s.size(); ++k, i /= alphabet.size()) s[s.size() - 1 - k] = alphabet[i % alphabet.size()];
    return s;
  };
  for (const size_t held : {kCap - 2, kCap - 1}) {
    SCOPED_TRACE(std::to_string(held) + " held trees recorded");
    TempDir d;
    const std::string container = d.file("avatar.wqx");
    const std::string lock = d.file("avatar.zobundle.wqx_lock");
    WqxWriter().add("m", "member").write(container);
    std::string record;
    for (size_t i = 0; i < held; ++i) record += "retired " + suffix(i) + "\n";
    record += "end\n";
    writeFile(lock, record);
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    // Each tree held as a context holds it: a shared lock on the byte of its inode.
    const int holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    for (size_t i = 0; i < held; ++i) {
      const std::string tree = d.file(".avatar.zobundle.retired-" + suffix(i));
      ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
      struct stat st {};
      ASSERT_EQ(::stat(tree.c_str(), &st), 0);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = static_cast<off_t>(1 + st.st_ino);
      fl.l_len = 1;
      ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
    }
    const Handle h = resolveHandle(container);
    if (held + 2 <= kCap) {
      EXPECT_EQ(h.rc, 1) << h.error;
      EXPECT_EQ(slurp(d.file("avatar.zobundle/m")), "member");
    } else {
      EXPECT_EQ(h.error, "zo_bundle_resolve_handle: cannot record a new name in the unpack lock " + lock +
                             ": it holds 1024 names still to be removed");
      EXPECT_FALSE(std::filesystem::exists(d.file("avatar.zobundle")));
    }
    EXPECT_EQ(slurp(lock), record) << "the held trees stay recorded, and nothing else does";
    EXPECT_EQ(entriesOf(d.path()).size(), held + (h.rc == 1 ? 4 : 2));
    ::close(holder);
  }
}

// A file of the host's own at the marker's name, beside a directory of the host's at
// the destination's, that does not begin as the library's markers do: the directory
// is not taken for an unpack, neither reused nor replaced, and the resolve is refused.
TEST_F(UnpackPlace, AFileOfTheHostsAtTheMarkersNameDecidesNothing) {
  for (const std::string& text : {std::string("the host's notes"), std::string(), std::string("wqx-unwrapped.v2"),
                                 std::string("wqx-unwrapped.v1 avatar.wqx 10 1000 7")}) {
    SCOPED_TRACE("a marker of '" + text + "'");
    TempDir d;  // apart from the fixture's cache folder
    const std::string own = d.file("avatar.zobundle");
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    for (const char* f : {"manifest.json", "a"}) writeFile(own + "/" + f, std::string("the host's ") + f);
    writeFile(own + ".wqx_unwrapped", text);
    const std::string container = d.file("avatar.wqx");
    WqxWriter().add("manifest.json", "the container's").write(container);
    const Handle h = resolveHandle(container);
    EXPECT_EQ(h.error, "zo_bundle_resolve_handle: " + container + ": refusing to unpack into " + own +
                           ", which is not a directory an unpack of this user made; it is left as it is");
    std::vector<std::string> names = entriesOf(own);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "manifest.json"}));
    for (const char* f : {"manifest.json", "a"}) EXPECT_EQ(slurp(own + "/" + f), std::string("the host's ") + f);
    EXPECT_EQ(slurp(own + ".wqx_unwrapped"), text);
  }
}

// Links of the host's on the cache folder's path are followed up to 40 in all, as the
// kernel follows them in one path; past that, or two that point at each other, the
// cache folder is refused saying so, at once. Each resolve runs in a child, so that a
// walk that never ends fails the test at the wait's bound.
TEST_F(UnpackPlace, LinksOnTheCachePathEndAtTheirBound) {
  const std::string spool = t.file("spool");
  const std::string container = containerIn(spool, 0777);  // so the unpack goes to the cache
  const std::string loop = "cannot be looked at (Too many levels of symbolic links)";
  const struct {
    const char* what;
    int chain;  // links in a row to a folder; 0: two links that point at each other
    bool unpacked;
  } cases[] = {{"two links that point at each other", 0, false},
               {"40 links in a row", 40, true},
               {"41 links in a row", 41, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const auto link = [&](int i) { return d.file("link" + std::to_string(i)); };
    if (c.chain == 0) {
      ASSERT_EQ(::symlink("link1", link(0).c_str()), 0);
      ASSERT_EQ(::symlink("link0", link(1).c_str()), 0);
    } else {
      makeFolder(d.file("real"), 0700);
      for (int i = 0; i < c.chain; ++i)
        ASSERT_EQ(::symlink(i + 1 == c.chain ? "real" : ("link" + std::to_string(i + 1)).c_str(), link(i).c_str()), 0);
    }
    const ScopedEnv xdgEnv("XDG_CACHE_HOME", link(0).c_str());
    Siblings child(1, [&](Siblings::Child&) {
      const Handle h = resolveHandle(container);
      return h.rc == 1 ? "unpacked in " + h.dir : h.error;
    });
    child.release();
    const std::vector<Siblings::Result> r = child.finish();
    ASSERT_TRUE(WIFEXITED(r[0].status)) << r[0].status;
    EXPECT_EQ(r[0].text, c.unpacked ? "unpacked in " + link(0) + "/zo_wqx/avatar.zobundle"
                                    : "zo_bundle_resolve_handle: " + container + ": the directory " + spool +
                                          " can be written by another account, so the container is not unpacked "
                                          "beside it, and the cache folder " + link(0) + " " + loop +
                                          "; set ZO_WQX_UNWRAP_ROOT to a directory only this user can write");
  }
}

}  // namespace
}  // namespace zo::test
