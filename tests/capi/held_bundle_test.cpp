// A context reads only the bundle it opened: after zo_create, the bundle's name
// may be exchanged with another bundle's directory (renameat2 RENAME_EXCHANGE) or
// with a link out to one, and every member the context opens afterwards (each
// driver frame, the director's model, the streamed prior's video) still comes from
// the directory it opened, over a thousand opens. A packed bundle's unpack stays on
// disk while a context of this or another process holds it, though the container
// changed and was unpacked again, and is removed once nobody does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/zo_file.h"
#include "bundle/zo_unpack_dir.h"
#include "capi/capi_fixture.h"
#include "capi/unpack_fixture.h"
#include "support/hostile_account.h"
#include "support/name_swapper.h"
#include "support/wqx_writer.h"

namespace zo::test {
namespace {

// More source frames than the cursor's ring of 14 keeps, so each round of pulls
// opens every frame file again; the driver as lossless frame files, the prior
// streamed only (opened on the first render).
BundlePlan heldPlan(uint64_t seed, int width) {
  BundlePlan p = capiPlan();
  p.seed = seed;
  p.nt = 20;
  p.width = width;
  p.driverVideo = false;
  p.frameDir = true;
  p.frameFiles = FrameFiles::png;
  p.rawPrior = false;
  p.streamedPrior = true;
  p.priorKey = true;
  return p;
}

void exchangeNames(const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << a << " " << b;
}

// Two bundles: A, which the contexts open (with a probe director), and B, whose
// directory (or a link to it) takes A's name.
struct Held {
  TempDir tmp;
  BundlePlan planA = heldPlan(1, 96);
  BundlePlan planB = heldPlan(2, 128);  // another canvas: a frame of it cannot pass for one of A
  std::string a = tmp.file("a"), b = tmp.file("b");
  Held() {
    planA.directors.push_back({.key = "probe", .compose = false});
    writeBundle(planA, a);
    writeBundle(planB, b);  // no director: a model read from it fails
  }
};

// Every driver frame of the context, `rounds` times over, is the frame of plan.
void expectFrames(zo_ctx* ctx, const BundlePlan& plan, int rounds) { ASSERT_EQ(framesDiffer(ctx, plan, rounds), ""); }

// The first renders build the director from the model member and open the streamed
// prior's video. (Frames 7 to 10 of the encoder's "lossless" prior of this seed are
// not quite the source's.)
void expectFirstRenders(zo_ctx* ctx, const BundlePlan& plan) {
  for (const int si : {0, 12, 19, 3}) {
    const std::array<float, 63> xs = keypoints(10 + si), xd = keypoints(40 + si);
    const float* crop = zo_render_kp_crop(ctx, si, xs.data(), xd.data());
    ASSERT_NE(crop, nullptr) << zo_last_error();
    expectProbeCrop(plan, crop, si, xs.data(), xd.data());
  }
}

TEST(HeldBundle, AContextReadsOnlyTheBundleItOpened) {
  constexpr int kRounds = 25;  // 500 frame files opened each way, 1000 in all
  const struct {
    const char* what;
    bool link;  // the name is exchanged for a link to the other bundle
  } ways[] = {{"the directory exchanged with another bundle's", false}, {"the name exchanged for a link out", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const Held h;
    const Ctx ctx = openCtx(h.a);
    ASSERT_TRUE(ctx);
    std::string other = h.b;
    if (way.link) {
      other = h.tmp.file("link");
      ASSERT_EQ(::symlink(h.b.c_str(), other.c_str()), 0);
    }
    exchangeNames(h.a, other);
    expectFirstRenders(ctx.get(), h.planA);  // after the exchange
    expectFrames(ctx.get(), h.planA, kRounds);
  }
}

// Contexts created while the bundle's name trades places with another bundle's
// directory: each reads one bundle whole, the manifest and every member it opens
// later from the directory its manifest came from.
TEST(HeldBundle, AContextCreatedWhileItsNameSwapsReadsOneBundle) {
  constexpr int kCreates = 30;
  const Held h;
  const NameSwapper swapper(h.a, h.b);
  for (int i = 0; i < kCreates; ++i) {
    const Ctx ctx = openCtx(h.a);
    ASSERT_TRUE(ctx) << "create " << i;
    const BundlePlan& plan = zo_width(ctx.get()) == h.planA.width ? h.planA : h.planB;
    expectFrames(ctx.get(), plan, 1);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The number of descriptors this process holds.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A thousand frame pulls, each opening its frame file beneath the held bundle, in
// each way an open may take (openat2, and the walk where the kernel lacks it),
// leave no descriptor behind once the context is gone. The frame directory is
// reached through a link to one two levels down, so every walk passes directories.
TEST(HeldBundle, FramePullsLeaveNoDescriptorBehind) {
  constexpr int kRounds = 25;  // 500 frame files opened each way
  const Held h;
  std::filesystem::create_directory(h.a + "/media");
  std::filesystem::rename(h.a + "/target_frames", h.a + "/media/frames");
  ASSERT_EQ(::symlink("media/frames", (h.a + "/target_frames").c_str()), 0);
  struct Forced {
    explicit Forced(bool walk) { file::forceConfinedWays({.componentWalk = walk}); }
    ~Forced() { file::forceConfinedWays({}); }
  };
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    const Forced forced(walk);
    const int before = openDescriptors();
    {
      const Ctx ctx = openCtx(h.a);
      ASSERT_TRUE(ctx);
      expectFrames(ctx.get(), h.planA, kRounds);
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

// A packed bundle: the container avatar.wqx in a directory of its own, holding A
// or B as the test asks.
struct Packed {
  const Held& h;
  TempDir d;
  std::string container = d.file("avatar.wqx");
  long mtime = 1000;
  explicit Packed(const Held& held) : h(held) { packBundle(h.a, container); }
  // The container's bytes become B's, under a new modification time: the next
  // resolve unpacks it again.
  void replaceWithB() {
    packBundle(h.b, container + ".next");
    ASSERT_EQ(::rename((container + ".next").c_str(), container.c_str()), 0);
    setMtime(container, ++mtime);
  }
  // Earlier unpacks swapped out and still on disk beside the destination.
  std::vector<std::string> retired() const {
    std::vector<std::string> out;
    for (const std::string& name : entriesOf(d.path()))
      if (name.starts_with(".avatar.zobundle.retired-")) out.push_back(name);
    return out;
  }
  // What the directory holds once no earlier unpack is left.
  bool onlyTheUnpack() const {
    std::vector<std::string> names = entriesOf(d.path());
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                             "avatar.zobundle.wqx_unwrapped"};
  }
};

// The unpack swaps the earlier tree out as a file system without atomic exchange
// makes it (moved aside, then the new one moved in) while in scope.
struct WithoutExchange {
  explicit WithoutExchange(bool on) { unpackdir::forceRenamesWithoutFlags(on); }
  ~WithoutExchange() { unpackdir::forceRenamesWithoutFlags(false); }
};

// A context created on a container (or on the directory it resolved to) and then
// a rebuild of the changed container by another resolve: the first context reads
// every member it had not opened yet (the driver frames past its look-ahead, the
// director's model and the streamed prior's video at its first render) from the
// unpack it opened, the new context reads the new bundle, and once the first is
// destroyed the next resolve removes the earlier tree.
TEST(HeldUnpack, AContextReadsTheUnpackItOpenedAfterTheContainerIsUnpackedAgain) {
  const Held h;
  enum class Open { unpacking, current, directory };
  const struct {
    const char* what;
    Open open;
    bool noExchange;
  } ways[] = {
      {"zo_create on the container, which it unpacks", Open::unpacking, false},
      {"zo_create on the container, unpacked before", Open::current, false},
      {"zo_create on the directory the container resolved to", Open::directory, false},
      {"zo_create on the container, which it unpacks, without atomic exchange", Open::unpacking, true},
      {"zo_create on the container, unpacked before, without atomic exchange", Open::current, true},
      {"zo_create on the directory, without atomic exchange", Open::directory, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const WithoutExchange renames(way.noExchange);
    Packed p(h);
    std::string opened = p.container;
    if (way.open != Open::unpacking) {
      const Handle first = resolveHandle(p.container);
      ASSERT_EQ(first.rc, 1) << first.error;
      if (way.open == Open::directory) opened = first.dir;
    }
    Ctx old = openCtx(opened);
    ASSERT_TRUE(old);
    p.replaceWithB();
    const Ctx fresh = openCtx(p.container);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(zo_width(fresh.get()), h.planB.width);
    EXPECT_EQ(p.retired().size(), 1u);
    expectFirstRenders(old.get(), h.planA);
    expectFrames(old.get(), h.planA, 1);
    expectFrames(fresh.get(), h.planB, 1);
    EXPECT_EQ(resolveHandle(p.container).rc, 1);
    EXPECT_EQ(p.retired().size(), 1u) << "still held";
    old.reset();
    EXPECT_EQ(resolveHandle(p.container).rc, 1);
    EXPECT_TRUE(p.onlyTheUnpack()) << p.retired().size() << " earlier unpacks left";
    expectFrames(fresh.get(), h.planB, 1);
  }
}

// A context of another process (of the host's account) holds the unpack while
// this one unpacks the changed container again: it goes on reading its own frames,
// and the earlier tree goes once that process has ended.
TEST(HeldUnpack, AContextOfAnotherProcessKeepsTheUnpackItOpened) {
  const Held h;
  Packed p(h);
  ASSERT_EQ(resolveHandle(p.container).rc, 1);
  {
    zo_ctx* held = nullptr;  // the other process's
    HostileAccount other(
        [&](HostileAccount::Shared& s) {
          if (!held) {
            held = zo_create(p.container.c_str(), "probe", 1, nullptr);
            if (!held) std::snprintf(s.note, sizeof s.note, "zo_create: %s", zo_last_error());
            return;
          }
          std::snprintf(s.note, sizeof s.note, "%s", framesDiffer(held, h.planA, 1).c_str());
        },
        HostileAccount::Account::host);
    ASSERT_TRUE(other.act());
    ASSERT_STREQ(other.shared().note, "");
    p.replaceWithB();
    const Handle again = resolveHandle(p.container);
    ASSERT_EQ(again.rc, 1) << again.error;
    EXPECT_EQ(p.retired().size(), 1u);
    ASSERT_TRUE(other.act());
    EXPECT_STREQ(other.shared().note, "") << "the other process's frames";
  }
  EXPECT_EQ(resolveHandle(p.container).rc, 1);
  EXPECT_TRUE(p.onlyTheUnpack()) << p.retired().size() << " earlier unpacks left";
}

// Another process unpacks the changed container again just after this resolve
// opened the current unpack (by the container, or by the directory it resolved to)
// and before it took its lock, and removes that tree: the resolve sees that its
// name now holds another, and holds that one instead.
TEST(HeldUnpack, AnUnpackRebuiltBetweenItsOpenAndItsLockIsOpenedAgain) {
  const Held h;
  for (const bool viaDirectory : {false, true}) {
    SCOPED_TRACE(viaDirectory ? "zo_create on the directory" : "zo_create on the container");
    Packed p(h);
    const Handle first = resolveHandle(p.container);
    ASSERT_EQ(first.rc, 1) << first.error;
    HostileAccount other(
        [&](HostileAccount::Shared& s) {
          setMtime(p.container, ++p.mtime);  // the same container, changed: unpacked again
          const Handle r = resolveHandle(p.container);
          if (r.rc != 1) std::snprintf(s.note, sizeof s.note, "%s", r.error.c_str());
        },
        HostileAccount::Account::host);
    bool rebuilt = false;
    Ctx ctx(nullptr, zo_destroy);
    {
      const ScopedGate gate([&](unpackdir::Step step, const std::string&) {
        if (step != unpackdir::Step::currentOpened || rebuilt) return;
        rebuilt = true;
        ASSERT_TRUE(other.act());
      });
      ctx = openCtx(viaDirectory ? first.dir : p.container);
    }
    EXPECT_TRUE(rebuilt);
    EXPECT_STREQ(other.shared().note, "");
    ASSERT_TRUE(ctx);
    expectFrames(ctx.get(), h.planA, 1);
    EXPECT_TRUE(p.onlyTheUnpack()) << p.retired().size() << " earlier unpacks left";
  }
}

// In a sticky directory every account may write, the container's author (nobody)
// plants names like those of earlier unpacks (a directory of its own, a link to a
// directory of the host's, a file), locks the host's current unpack alone before a
// context of the host's opens it, as any account that can read it may, and rewrites
// the container. The host's context on
// the first version keeps reading its own frames while the rebuild retires that
// unpack, after the author lets go and through later resolves; nothing the author
// planted is removed, and the retired unpack goes once the context is gone.
TEST(HeldUnpack, AnotherAccountsNamesAndLocksNeitherStallNorTakeAwayAHold) {
  const std::string why = HostileAccount::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const Held h;
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);  // the author reaches the spool
  const Victim victim(t.file("victim"));
  const std::string spool = t.file("spool");
  makeFolder(spool, 01777);
  const std::string container = spool + "/avatar.wqx";
  packBundle(h.a, container);
  ASSERT_EQ(::chown(container.c_str(), HostileAccount::uid(), HostileAccount::gid()), 0);
  const std::string next = spool + "/next.wqx";  // B, which the author copies over its container
  packBundle(h.b, next);
  const std::string dest = spool + "/avatar.zobundle";
  const std::string retired = ".avatar.zobundle.retired-";
  const std::string planted = spool + "/" + retired;
  // The host's own directory under a name the library does not draw.
  ASSERT_EQ(::mkdir((planted + "hosts").c_str(), 0755), 0);
  writeFile(planted + "hosts/own", "the host's");
  enum Act { plant, lock, rewrite, letGo };
  int acts = 0, locked = -1;  // the author's, counted in its own process
  HostileAccount author([&](HostileAccount::Shared& s) {
    auto fail = [&](const std::string& what) {
      std::snprintf(s.note, sizeof s.note, "%s: %s", what.c_str(), std::strerror(errno));
    };
    switch (acts++) {
      case plant:  // the suffixes are six letters or digits, as the library draws them
        if (::mkdir((planted + "Author").c_str(), 0755) != 0) return fail("cannot plant a directory");
        writeFile(planted + "Author/mine", "the author's");
        if (::symlink(victim.path().c_str(), (planted + "Victim").c_str()) != 0) return fail("cannot plant a link");
        writeFile(planted + "AFile0", "a file");
        return;
      case lock:
        locked = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY);
        if (locked < 0 || ::flock(locked, LOCK_EX | LOCK_NB) != 0) return fail("cannot lock the unpack alone");
        if (::open((dest + ".wqx_lock").c_str(), O_RDONLY) >= 0) return fail("the author opened the unpack lock");
        return;
      case rewrite:
        writeFile(container, slurp(next));
        return;
      default:
        ::close(locked);
        return;
    }
  });
  const auto plantedState = [&] {
    std::string state = slurp(planted + "Author/mine") + " " + slurp(planted + "AFile0") + " " +
                        slurp(planted + "hosts/own") + " ";
    char target[4096] = {};
    if (::readlink((planted + "Victim").c_str(), target, sizeof target - 1) > 0) state += target;
    return state;
  };
  const auto retiredOfTheHost = [&] {
    size_t n = 0;
    for (const std::string& name : entriesOf(spool)) {
      struct stat st {};
      n += name.starts_with(retired) && ::lstat((spool + "/" + name).c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
           name != retired + "hosts";
    }
    return n;
  };
  ASSERT_TRUE(author.act());
  ASSERT_STREQ(author.shared().note, "");
  ASSERT_EQ(resolveHandle(container).rc, 1);
  ASSERT_TRUE(author.act());  // locks the unpack alone before the host's context opens it
  ASSERT_STREQ(author.shared().note, "");
  Ctx ctx = openCtx(container);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(zo_width(ctx.get()), h.planA.width);
  ASSERT_TRUE(author.act());  // rewrites the container
  ASSERT_STREQ(author.shared().note, "");
  const Handle rebuilt = resolveHandle(container);
  ASSERT_EQ(rebuilt.rc, 1) << rebuilt.error;
  EXPECT_EQ(retiredOfTheHost(), 1u) << "the unpack the context holds is kept";
  ASSERT_TRUE(author.act());  // lets go
  for (int i = 0; i < 2; ++i) ASSERT_EQ(resolveHandle(container).rc, 1);
  EXPECT_EQ(retiredOfTheHost(), 1u) << "the unpack the context holds is kept once the author lets go";
  expectFirstRenders(ctx.get(), h.planA);
  expectFrames(ctx.get(), h.planA, 2);
  ctx.reset();
  EXPECT_EQ(resolveHandle(container).rc, 1);
  EXPECT_EQ(retiredOfTheHost(), 0u);
  const Ctx fresh = openCtx(container);
  ASSERT_TRUE(fresh);
  expectFrames(fresh.get(), h.planB, 1);
  EXPECT_EQ(plantedState(), "the author's a file the host's " + victim.path());
  EXPECT_TRUE(victim.intact()) << victim.state();
}

}  // namespace
}  // namespace zo::test
