// A container's author as another account (nobody, where the host runs as root),
// acting on the names an unpack works with while it runs: nothing of the host's
// outside what the unpack made is written, has its mode changed or is deleted.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

}  // namespace
}  // namespace zo::test
