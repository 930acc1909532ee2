// A container's author as another account (nobody, where the host runs as root),
// acting on the names an unpack works with while it runs: nothing of the host's
// outside what the unpack made is written, has its mode changed or is deleted.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capi/unpack_fixture.h"
#include "support/fixture.h"
#include "support/hostile_account.h"
#include "support/wqx_writer.h"
#include "zo/zo.h"

namespace zo::test {
namespace {

using unpackdir::Step;

// Rounds of each race: many times the rounds in which a walk by names loses one to
// such an author, and a few seconds' work under the sanitizers.
constexpr int kRounds = 2000;

void note(HostileAccount::Shared& s, const std::string& text) {
  std::snprintf(s.note, sizeof s.note, "%s", text.c_str());
}

class UnpackHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = HostileAccount::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The author reaches its own directories below this one.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
  }
  // A directory of the author's own.
  std::string authorsDir(const std::string& name) {
    const std::string dir = t.file(name);
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(::chown(dir.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0);
    return dir;
  }

  ScopedEnv tmp{"TMPDIR", memoryTmpDir()};
  TempDir t;
  std::string cache = t.file("cache");
  ScopedEnv xdg{"XDG_CACHE_HOME", cache.c_str()};
  ScopedEnv noRoot{"ZO_WQX_UNWRAP_ROOT", nullptr};
};

// The author owns the spool directory the host's container lies in. It points the
// destination's names at the victim beforehand and keeps moving every work
// directory it finds there away, leaving a link to the victim in its place; each
// unpack waits, once its work directory is made, until the author has looked again.
// The host unpacks into its private cache folder instead, every round.
TEST_F(UnpackHostile, AnAuthorRacingInTheContainersDirectoryReachesNothingOfTheHost) {
  const std::string spool = authorsDir("spool");
  const Victim victim(t.file("victim"));
  const std::string container = spool + "/avatar.wqx";
  WqxWriter().add("authorized_keys", "ssh-ed25519 AAAA author").add("sub/big.bin", std::string(4096, 'b')).write(container);
  HostileAccount author([&](HostileAccount::Shared& s) {
    const std::string dest = spool + "/avatar.zobundle";
    if (::symlink(victim.path().c_str(), dest.c_str()) == 0) writeFile(dest + ".wqx_unwrapped", "wqx-unwrapped.v2 stale");
    while (s.racing.load()) {
      DIR* d = ::opendir(spool.c_str());
      if (!d) return note(s, "cannot list " + spool);
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.find(".unpack-") == std::string::npos || name.ends_with(".moved")) continue;
        const std::string path = spool + "/" + name;
        if (::rename(path.c_str(), (path + ".moved").c_str()) == 0) ::symlink(victim.path().c_str(), path.c_str());
      }
      ::closedir(d);
      HostileAccount::acted(s);
    }
  });
  ASSERT_TRUE(author.race());
  const ScopedGate gate([&](Step step, const std::string&) {
    if (step == Step::workDirMade) author.waitForActsPast(author.shared().acts.load());
  });
  const std::string expected = cache + "/zo_wqx/avatar.zobundle";
  for (int round = 0; round < kRounds; ++round) {
    setMtime(container, 1000 + round);  // a new container each round: unpacked again
    const Handle h = resolveHandle(container);
    ASSERT_TRUE(victim.intact()) << "round " << round << ": " << victim.state();
    ASSERT_EQ(h.rc, 1) << "round " << round << ": " << h.error;
    ASSERT_EQ(h.dir, expected) << "round " << round;
  }
  ASSERT_TRUE(author.stopRace());
  EXPECT_EQ(slurp(expected + "/authorized_keys"), "ssh-ed25519 AAAA author");
  EXPECT_EQ(slurp(expected + "/sub/big.bin").size(), 4096u);
  // Nothing of the host's was made in the author's directory.
  for (const std::string& name : entriesOf(spool)) {
    struct stat st {};
    ASSERT_EQ(::lstat((spool + "/" + name).c_str(), &st), 0);
    if (name != "avatar.wqx") {
      EXPECT_EQ(st.st_uid, HostileAccount::uid()) << name;
    }
  }
}

// The author may write one subdirectory of an earlier unpack (the host shared it),
// and while the earlier unpack is removed after a rebuild it keeps exchanging a
// directory there with a link to the victim; the removal stops before it opens
// either name until the author has made one more exchange. The removal deletes
// nothing through the link.
TEST_F(UnpackHostile, AnAuthorSwappingARetiredDirectoryForALinkDeletesNothingOfTheHost) {
  const std::string root = t.file("unpacked");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const ScopedEnv unwrapRoot("ZO_WQX_UNWRAP_ROOT", root.c_str());
  const Victim victim(t.file("victim"));
  const std::string container = t.file("avatar.wqx");
  WqxWriter().add("sub/x/one", "1").add("sub/x/two", "2").add("sub/y", "y").add("m", "m").write(container);
  const std::string shared = root + "/avatar.zobundle/sub";
  HostileAccount author([&](HostileAccount::Shared& s) {
    int sub = -1;
    while (s.racing.load()) {
      if (s.turn.load() != s.turnTaken.load()) {  // the shared directory of this turn's unpack
        if (sub >= 0) ::close(sub);
        sub = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY);
        if (sub < 0) return note(s, "cannot open " + shared + ": " + std::strerror(errno));
        ::symlinkat(victim.path().c_str(), sub, "xl");
        HostileAccount::tookTurn(s);
      }
      if (sub >= 0) ::renameat2(sub, "x", sub, "xl", RENAME_EXCHANGE);
      HostileAccount::acted(s);
    }
    if (sub >= 0) ::close(sub);
  });
  const ScopedGate gate([&](Step step, const std::string& name) {
    if (step == Step::descending && (name == "x" || name == "xl")) author.waitForActsPast(author.shared().acts.load());
  });
  ASSERT_TRUE(author.race());
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(resolveHandle(container).rc, 1) << zo_last_error();
    ASSERT_EQ(::chown(shared.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0);
    ASSERT_TRUE(author.nextTurn());
    setMtime(container, 1000 + round);
    const Handle h = resolveHandle(container);  // rebuilt: the earlier unpack is removed
    ASSERT_TRUE(victim.intact()) << "round " << round << ": " << victim.state();
    ASSERT_EQ(h.rc, 1) << "round " << round << ": " << h.error;
    ASSERT_EQ(slurp(h.dir + "/sub/x/two"), "2");
  }
  ASSERT_TRUE(author.stopRace());
}

// In a sticky directory every account may write, the host keeps a plain bundle
// directory of its own under a destination's name; the author plants a container
// beside it and a marker for it, holding any text or the very text of its
// container, before the host resolves the container or while it waits for the
// unpack lock. The host's directory is neither removed nor handed back as the
// unpack: the container is unpacked in the host's private cache folder, or, where
// the marker came too late for that, refused.
TEST_F(UnpackHostile, AnAuthorsMarkerBesideTheHostsDirectoryDecidesNothing) {
  for (const bool matching : {false, true}) {
    for (const bool early : {true, false}) {
      SCOPED_TRACE(std::string(matching ? "the marker of the author's container" : "a marker of any text") +
                   (early ? ", planted first" : ", planted while the host waits for its lock"));
      TempDir d;
      ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
      const std::string spool = d.file("spool");
      makeFolder(spool, 01777);
      const std::string own = spool + "/avatar.zobundle";
      ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
      for (const char* f : {"manifest.json", "a", "b"}) writeFile(own + "/" + f, std::string("the host's ") + f);
      const std::string container = spool + "/avatar.wqx";
      int acts = 0;  // the author's
      HostileAccount author([&](HostileAccount::Shared& s) {
        if (acts++ == 0) WqxWriter().add("manifest.json", "the author's").write(container);
        if (early == (acts == 2)) return;
        struct stat st {};
        if (::stat(container.c_str(), &st) != 0) return note(s, "cannot plant the container");
        const auto ns = [](const struct timespec& t) { return std::to_string(t.tv_sec * 1000000000LL + t.tv_nsec); };
        writeFile(own + ".wqx_unwrapped", matching ? "wqx-unwrapped.v2 avatar.wqx " + std::to_string(st.st_size) +
                                                         " " + ns(st.st_mtim) + " " + std::to_string(st.st_ino) + " " +
                                                         ns(st.st_ctim)
                                                   : std::string("wqx-unwrapped.v2 anything"));
      });
      ASSERT_TRUE(author.act());
      ASSERT_STREQ(author.shared().note, "");
      Handle h;
      {
        const ScopedGate gate([&](Step step, const std::string&) {
          if (!early && step == Step::coordinating) {
            ASSERT_TRUE(author.act());
          }
        });
        h = resolveHandle(container);
      }
      ASSERT_STREQ(author.shared().note, "");
      if (early) {
        ASSERT_EQ(h.rc, 1) << h.error;
        EXPECT_EQ(h.dir, cache + "/zo_wqx/avatar.zobundle");
        EXPECT_EQ(slurp(h.dir + "/manifest.json"), "the author's");
        EXPECT_EQ(entriesOf(spool).size(), 3u) << "nothing of the host's is made beside the author's names";
      } else {
        EXPECT_EQ(h.error, "zo_bundle_resolve_handle: " + container + ": refusing to unpack into " + own +
                               ", which is not a directory an unpack of this user made; it is left as it is");
      }
      std::vector<std::string> names = entriesOf(own);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "manifest.json"}));
      for (const char* f : {"manifest.json", "a", "b"}) EXPECT_EQ(slurp(own + "/" + f), std::string("the host's ") + f);
    }
  }
}

// A container in a folder the host may read but not write (a root-owned 0755
// folder, the host running as nobody; a bundle shipped under /usr/share): unpacked
// in the host's private cache folder, or, where that cannot be made either, refused
// with the causes and what to set.
TEST_F(UnpackHostile, AContainerInAFolderTheHostCannotWriteIsUnpackedInItsCache) {
  const std::string shipped = t.file("shipped");
  ASSERT_EQ(::mkdir(shipped.c_str(), 0755), 0);
  const std::string container = shipped + "/demo.wqx";
  WqxWriter().add("m", "shipped").write(container);
  const std::string hostsCache = authorsDir("hosts_cache");  // the host, nobody, owns it
  const std::string rootsCache = t.file("roots_cache");
  ASSERT_EQ(::mkdir(rootsCache.c_str(), 0755), 0);
  const struct {
    std::string cache;
    std::string dir;      // the unpack's, or empty
    std::string refusal;  // else
  } cases[] = {
      {hostsCache, hostsCache + "/zo_wqx/demo.zobundle", ""},
      {rootsCache, "",
       "zo_bundle_resolve_handle: " + container + ": the directory " + shipped +
           " cannot be written by this user (Permission denied), so the container is not unpacked beside it, and "
           "the folder " + rootsCache + "/zo_wqx cannot be made (Permission denied); set ZO_WQX_UNWRAP_ROOT to a "
           "directory only this user can write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    HostileAccount host([&](HostileAccount::Shared& s) {
      ::setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
      const Handle h = resolveHandle(container);
      if (!c.dir.empty() && (h.rc != 1 || h.dir != c.dir || slurp(h.dir + "/m") != "shipped"))
        return note(s, "not unpacked in the cache: " + h.error);
      if (c.dir.empty() && h.error != c.refusal) return note(s, "refused otherwise: " + h.error);
    });
    ASSERT_TRUE(host.act());
    EXPECT_STREQ(host.shared().note, "");
  }
  EXPECT_EQ(entriesOf(shipped), std::vector<std::string>{"demo.wqx"});
}

// In a sticky directory every account may write, the author holds one of the names
// the unpack of the host's container needs beside it (its destination, its marker,
// its lock file, as a file or a link to a file of the host's that only the host may
// open), or the host's own file at the lock's name is no lock of the library's (others
// may open it, it has a second link, it is a FIFO): the host unpacks in its private
// cache folder and leaves the name, and what a link leads to, as they are. Under
// ZO_WQX_UNWRAP_ROOT the same is refused, saying which name and why.
TEST_F(UnpackHostile, NamesAnotherAccountHoldsBesideTheContainerAreLeftAsTheyAre) {
  const Victim victim(t.file("victim"));
  const std::string secret = t.file("hosts_only");  // as a lock file of the host's would be
  const std::string secretText = "the host's, for it alone";
  writeFile(secret, secretText);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const auto secondLink = [](const std::string& p) { return std::filesystem::path(p).parent_path().parent_path() / "link"; };
  const struct {
    const char* what;
    const char* name;
    std::function<void(const std::string& path)> plant;  // as the author, unless host
    bool host;
    const char* why;  // under ZO_WQX_UNWRAP_ROOT, after "where "
  } cases[] = {
      {"the destination", "avatar.zobundle", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false,
       "P belongs to another account"},
      {"the marker", "avatar.zobundle.wqx_unwrapped", [](const std::string& p) { writeFile(p, "wqx-unwrapped.v2"); },
       false, "P belongs to another account"},
      {"the lock file, the author's alone", "avatar.zobundle.wqx_lock",
       [](const std::string& p) {
         writeFile(p, "");
         ::chmod(p.c_str(), 0600);
       },
       false,
       "the lock file P is not one the library made for this user alone"},
      {"the lock file, a link to the host's file", "avatar.zobundle.wqx_lock",
       [&](const std::string& p) { ::symlink(secret.c_str(), p.c_str()); }, false,
       "the lock file P is not one the library made for this user alone"},
      {"the host's own lock file, which others may open", "avatar.zobundle.wqx_lock",
       [](const std::string& p) {
         writeFile(p, "");
         ::chmod(p.c_str(), 0666);
       },
       true, "the lock file P is not one the library made for this user alone"},
      {"the host's own lock file with a second link", "avatar.zobundle.wqx_lock",
       [&](const std::string& p) {
         writeFile(p, "");
         ::chmod(p.c_str(), 0600);
         ::link(p.c_str(), secondLink(p).c_str());
       },
       true, "the lock file P is not one the library made for this user alone"},
      {"a FIFO of the host's", "avatar.zobundle.wqx_lock", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
       true, "the lock file P is not one the library made for this user alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool configured : {false, true}) {
      TempDir d;
      ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
      const std::string spool = d.file("spool");
      makeFolder(spool, 01777);
      const std::string container = d.file("avatar.wqx");
      WqxWriter().add("m", "member").write(container);
      const std::string planted = spool + "/" + c.name;
      if (c.host) {
        c.plant(planted);
      } else {
        HostileAccount author([&](HostileAccount::Shared&) { c.plant(planted); });
        ASSERT_TRUE(author.act());
      }
      struct stat before {};
      ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
      const std::string unpackIn = configured ? spool : d.path();
      const ScopedEnv root("ZO_WQX_UNWRAP_ROOT", configured ? spool.c_str() : nullptr);
      if (!configured) {  // the container beside the names
        ASSERT_EQ(::rename(container.c_str(), (spool + "/avatar.wqx").c_str()), 0);
      }
      const std::string c2 = configured ? container : spool + "/avatar.wqx";
      const Handle h = resolveHandle(c2);
      if (configured) {
        std::string why = c.why;
        why.replace(why.find('P'), 1, planted);
        EXPECT_EQ(h.error, "zo_bundle_resolve_handle: " + c2 + ": ZO_WQX_UNWRAP_ROOT names " + spool + ", where " +
                               why + "; set it to a directory only this user can write");
      } else {
        ASSERT_EQ(h.rc, 1) << h.error;
        EXPECT_EQ(h.dir, cache + "/zo_wqx/avatar.zobundle");
        EXPECT_EQ(slurp(h.dir + "/m"), "member");
      }
      struct stat after {};
      ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
      EXPECT_TRUE(after.st_ino == before.st_ino && after.st_mode == before.st_mode && after.st_size == before.st_size);
      EXPECT_EQ(entriesOf(spool).size(), configured ? 1u : 2u) << "nothing of the host's is made there";
      EXPECT_TRUE(victim.intact()) << victim.state();
      EXPECT_EQ(slurp(secret), secretText);
      ::unlink((cache + "/zo_wqx/avatar.zobundle.wqx_lock").c_str());  // the next case starts afresh
      std::error_code ec;
      std::filesystem::remove_all(cache + "/zo_wqx", ec);
    }
  }
}

// The lock's record names a retired tree and a marker's temporary file that a killed
// process of the host's left in a sticky directory every account may write; they
// went, and the author made its own directory and file under those names. The
// host's next resolve removes nothing of the author's, and forgets the names.
TEST_F(UnpackHostile, WhatAnotherAccountMadeUnderARecordedNameIsLeft) {
  const std::string spool = makeFolder(t.file("spool"), 01777);
  const std::string container = spool + "/avatar.wqx";
  WqxWriter().add("m", "member").write(container);
  const std::string lock = spool + "/avatar.zobundle.wqx_lock";
  writeFile(lock, "retired Author\nmarker Autho2\nend\n");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  const std::string tree = spool + "/.avatar.zobundle.retired-Author";
  const std::string file = spool + "/avatar.zobundle.wqx_unwrapped.Autho2";
  HostileAccount author([&](HostileAccount::Shared& s) {
    if (::mkdir(tree.c_str(), 0755) != 0) return note(s, "cannot make " + tree);
    writeFile(tree + "/mine", "the author's");
    writeFile(file, "the author's too");
  });
  ASSERT_TRUE(author.act());
  ASSERT_STREQ(author.shared().note, "");
  const Handle h = resolveHandle(container);
  ASSERT_EQ(h.rc, 1) << h.error;
  EXPECT_EQ(h.dir, spool + "/avatar.zobundle");
  EXPECT_EQ(slurp(tree + "/mine"), "the author's");
  EXPECT_EQ(slurp(file), "the author's too");
  EXPECT_EQ(slurp(lock), "") << "the names are forgotten";
}

}  // namespace
}  // namespace zo::test
