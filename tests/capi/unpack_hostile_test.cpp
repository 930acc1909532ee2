// A container's author as another account (nobody, where the host runs as root),
// acting on the names an unpack works with while it runs: nothing of the host's
// outside what the unpack made is written, has its mode changed or is deleted.
#include <gtest/gtest.h>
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
  }

  ScopedEnv tmp{"TMPDIR", memoryTmpDir()};
  TempDir t;
};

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
