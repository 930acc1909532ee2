// Several processes of the host's account around one container, as a prefork
// server's workers, a pool of render workers or a cron job beside a live service
// have it: every open succeeds with the frames of the container it opened, each
// version of the container is unpacked once, a process killed anywhere in its
// unpack leaves nothing after the next resolve, and a process forked in the middle
// of an unpack holds nobody up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bundle/zo_expand.h"
#include "bundle/zo_unpack_dir.h"
#include "capi/capi_fixture.h"
#include "capi/unpack_fixture.h"
#include "support/sibling_processes.h"
#include "support/wqx_writer.h"

namespace zo::test {
namespace {

using unpackdir::Step;

constexpr int kProcesses = 8;
constexpr int kOpens = 6;  // zo_create calls of each process

BundlePlan plan(uint64_t seed, int width) {
  BundlePlan p = capiPlan();
  p.seed = seed;
  p.width = width;
  return p;
}

// Two versions of a bundle (B on another canvas, so that no frame of it can pass for
// one of A), packed; the container avatar.wqx holds A first.
struct Versions {
  TempDir tmp;
  BundlePlan a = plan(1, 96), b = plan(2, 128);
  std::string container = tmp.file("spool/avatar.wqx");
  std::string dest = tmp.file("spool/avatar.zobundle");
  Versions() {
    writeBundle(a, tmp.file("a"));
    writeBundle(b, tmp.file("b"));
    EXPECT_EQ(::mkdir(tmp.file("spool").c_str(), 0755), 0);
    packBundle(tmp.file("a"), container);
    packBundle(tmp.file("b"), tmp.file("b.wqx"));
  }
  // B takes the container's name, as a host's deploy step puts a new one in place.
  void replaceWithB() const {
    ASSERT_EQ(::rename(tmp.file("b.wqx").c_str(), container.c_str()), 0);
    setMtime(container, 2000);
  }
};

// One zo_create on the container and every driver frame read: "A" or "B" for the
// version whose frames it read, else what went wrong.
std::string openOnce(const Versions& v) {
  zo_ctx* ctx = zo_create(v.container.c_str(), "probe", 1, nullptr);
  if (!ctx) return std::string("[zo_create: ") + zo_last_error() + "]";
  const int width = zo_width(ctx);
  const BundlePlan* p = width == v.a.width ? &v.a : width == v.b.width ? &v.b : nullptr;
  std::string got = p == &v.a ? "A" : "B";
  if (!p) got = "[a canvas " + std::to_string(width) + " wide]";
  else if (const std::string diff = framesDiffer(ctx, *p, 1); !diff.empty()) got = "[" + got + ": " + diff + "]";
  zo_destroy(ctx);
  return got;
}

size_t unpacksIn(const std::vector<Siblings::Result>& results) {
  size_t n = 0;
  for (const Siblings::Result& r : results)
    for (size_t at = r.err.find("[zo] unwrapped "); at != std::string::npos; at = r.err.find("[zo] unwrapped ", at + 1))
      ++n;
  return n;
}

// The names in dir, sorted.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names = entriesOf(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// What stays beside the container once no process holds an unpack: the current
// unpack, its marker and its lock file; no work directory, retired tree or temporary.
void expectOnlyTheUnpackLeft(const Versions& v) {
  EXPECT_EQ(sortedEntries(v.tmp.file("spool")),
            (std::vector<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                      "avatar.zobundle.wqx_unwrapped"}));
}

void expectEveryChildEnded(const std::vector<Siblings::Result>& results) {
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_TRUE(WIFEXITED(results[i].status) && WEXITSTATUS(results[i].status) == 0)
        << "process " << i << " (status " << results[i].status << "): " << results[i].err;
}

TEST(UnpackSiblings, EightProcessesOnANewContainerOpenItAndUnpackItOnce) {
  const Versions v;
  Siblings workers(kProcesses, [&](Siblings::Child&) {
    std::string seen;
    for (int i = 0; i < kOpens; ++i) seen += openOnce(v);
    return seen;
  });
  workers.release();  // all at once on a container never unpacked
  const std::vector<Siblings::Result> results = workers.finish();
  expectEveryChildEnded(results);
  for (const Siblings::Result& r : results) EXPECT_EQ(r.text, std::string(kOpens, 'A'));
  EXPECT_EQ(unpacksIn(results), 1u);
  expectOnlyTheUnpackLeft(v);
}

// The container is replaced by a newer one while eight processes open it: halfway
// through every process's opens, or while all but one open on freely. Each open
// reads one version whole, a process that saw the new one never sees the old one
// again, and each version is unpacked once.
TEST(UnpackSiblings, EightProcessesOnAContainerReplacedWhileTheyOpenIt) {
  for (const bool halfway : {true, false}) {
    SCOPED_TRACE(halfway ? "replaced halfway through every process's opens" : "replaced while they open on");
    const Versions v;
    Siblings workers(kProcesses, [&](Siblings::Child& me) {
      std::string seen;
      for (int i = 0; i < kOpens; ++i) {
        seen += openOnce(v);
        // The first process (every one, halfway) waits there for the replacement.
        if ((halfway && i == kOpens / 2 - 1) || (!halfway && me.index() == 0 && i == 0)) {
          me.note();
          me.awaitRelease();
        }
      }
      return seen;
    });
    workers.release();
    ASSERT_TRUE(workers.awaitNotes(halfway ? kProcesses : 1));
    v.replaceWithB();
    if (halfway) {
      workers.release();
    } else {
      workers.release(0);
    }
    const std::vector<Siblings::Result> results = workers.finish();
    expectEveryChildEnded(results);
    const std::string expected = std::string(kOpens / 2, 'A') + std::string(kOpens - kOpens / 2, 'B');
    for (const Siblings::Result& r : results) {
      if (halfway) {
        EXPECT_EQ(r.text, expected);
      } else {
        EXPECT_TRUE(std::regex_match(r.text, std::regex("A*B*"))) << r.text;
        EXPECT_EQ(r.text.size(), static_cast<size_t>(kOpens)) << r.text;
      }
    }
    EXPECT_EQ(results[0].text.back(), 'B');
    EXPECT_EQ(unpacksIn(results), 2u);
    // A's tree, retired while a process still read it, goes at the next resolve.
    ASSERT_EQ(resolveHandle(v.container).rc, 1);
    expectOnlyTheUnpackLeft(v);
  }
}

// A process that opened the container just before it was replaced, and reaches the
// unpack once the new one is unpacked, takes the new one: it unpacks nothing, and
// the old one never takes the new one's place.
TEST(UnpackSiblings, AProcessThatOpenedTheReplacedContainerTakesTheNewOne) {
  const Versions v;
  ASSERT_EQ(resolveHandle(v.container).rc, 1);  // A, unpacked
  Siblings late(1, [&](Siblings::Child& me) {
    const auto pause = [](Step step, const char*, void* self) {
      static bool paused = false;
      if (step != Step::containerOpened || paused) return;
      paused = true;
      static_cast<Siblings::Child*>(self)->note();
      static_cast<Siblings::Child*>(self)->awaitRelease();
    };
    unpackdir::setGate(pause, &me);
    return openOnce(v);
  });
  late.release();
  ASSERT_TRUE(late.awaitNotes(1));  // it holds A's descriptor
  v.replaceWithB();
  {
    StderrCapture quiet;
    ASSERT_EQ(resolveHandle(v.container).rc, 1);  // B, unpacked
  }
  late.release();
  const std::vector<Siblings::Result> results = late.finish();
  expectEveryChildEnded(results);
  EXPECT_EQ(results[0].text, "B");
  EXPECT_EQ(unpacksIn(results), 0u);
  StderrCapture again;
  EXPECT_EQ(openOnce(v), "B");
  EXPECT_EQ(again.take().find("[zo] unwrapped"), std::string::npos) << "B was unpacked again";
}

// A process that reuses the current unpack holds it, and then (names left in the
// lock's record) coordinates to remove what nobody holds. Stopped just there, a
// sibling replaces the container and unpacks it, retiring the held tree and keeping
// it: the reuse open's own removal keeps it too, and the open reads a whole bundle.
TEST(UnpackSiblings, AReuseOpenThatHeldTheUnpackBeforeASiblingReplacedTheContainerReadsItWhole) {
  const Versions v;
  setMtime(v.container, 1000);
  ASSERT_EQ(resolveHandle(v.container).rc, 1);
  // An earlier unpack of A, held here and so kept: a name the record keeps, which
  // makes every later resolve coordinate.
  file::Root earlier = resolveBundleRoot(v.container);
  setMtime(v.container, 1001);
  {
    StderrCapture quiet;
    ASSERT_EQ(resolveHandle(v.container).rc, 1);
  }
  Siblings reuse(1, [&](Siblings::Child& me) {
    const auto pause = [](Step step, const char*, void* self) {
      static bool paused = false;
      if (step != Step::coordinating || paused) return;
      paused = true;  // the current unpack is held
      static_cast<Siblings::Child*>(self)->note();
      static_cast<Siblings::Child*>(self)->awaitRelease();
    };
    unpackdir::setGate(pause, &me);
    return openOnce(v);
  });
  reuse.release();
  ASSERT_TRUE(reuse.awaitNotes(1));
  v.replaceWithB();
  {
    StderrCapture quiet;
    const Handle b = resolveHandle(v.container);  // unpacks B, retiring the held tree
    ASSERT_EQ(b.rc, 1) << b.error;
  }
  reuse.release();
  const std::vector<Siblings::Result> results = reuse.finish();
  expectEveryChildEnded(results);
  EXPECT_EQ(results[0].text, "A");
  EXPECT_EQ(unpacksIn(results), 0u);
  earlier = file::Root();
  EXPECT_EQ(openOnce(v), "B");
  expectOnlyTheUnpackLeft(v);
}

// A process killed at each step of its unpack in turn (the n-th gate it passes: after
// each change on disk and between the steps another process could act at): a new
// container, a changed one, and a changed one whose earlier unpack a context holds.
// The next resolve gives the container's unpack, and the directory holds nothing but
// the container, the unpack, its marker and its lock (and the held earlier unpack,
// until its holder lets go).
TEST(UnpackSiblings, AProcessKilledAtAnyStepOfItsUnpackLeavesNothingAfterTheNextResolve) {
  enum class Start { fresh, changed, changedWhileHeld };
  for (const Start start : {Start::fresh, Start::changed, Start::changedWhileHeld}) {
    SCOPED_TRACE(start == Start::fresh ? "a new container" : start == Start::changed ? "a changed container"
                                                                                      : "a changed container, held");
    int steps = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE("killed at step " + std::to_string(n));
      TempDir t;
      const std::string container = t.file("avatar.wqx");
      const std::string dest = t.file("avatar.zobundle");
      WqxWriter().add("m", "first").add("sub/a", "a").add("sub/b", "b").write(container);
      file::Root held;
      if (start != Start::fresh) {
        ASSERT_EQ(resolveHandle(container).rc, 1);
        if (start == Start::changedWhileHeld) held = resolveBundleRoot(container);
        WqxWriter().add("m", "second").add("sub/a", "A").add("c", "c").write(container);
        setMtime(container, 1000);
      }
      Siblings killed(1, [&](Siblings::Child&) {
        static int passes = 0;
        const auto killAt = [](Step, const char*, void* at) {
          if (++passes == *static_cast<int*>(at)) ::kill(::getpid(), SIGKILL);
        };
        unpackdir::setGate(killAt, &n);
        return resolveHandle(container).error;
      });
      killed.release();
      const Siblings::Result r = killed.finish()[0];
      const bool completed = WIFEXITED(r.status);
      if (completed) {
        ASSERT_EQ(r.text, "") << "the resolve that was not killed";
      } else {
        ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status << ": " << r.err;
      }
      const Handle next = resolveHandle(container);
      ASSERT_EQ(next.rc, 1) << next.error;
      ASSERT_EQ(next.dir, dest);
      EXPECT_EQ(slurp(dest + "/m"), start == Start::fresh ? "first" : "second");
      std::vector<std::string> expected = {"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                           "avatar.zobundle.wqx_unwrapped"};
      std::vector<std::string> left = sortedEntries(t.path());
      if (start == Start::changedWhileHeld) {
        // The held unpack stays, under a retired name, until it is let go.
        const auto retired = std::find_if(left.begin(), left.end(), [](const std::string& name) {
          return name.starts_with(".avatar.zobundle.retired-") || name.starts_with(".avatar.zobundle.unpack-");
        });
        ASSERT_NE(retired, left.end()) << "the held unpack was removed";
        EXPECT_EQ(slurp(t.file(*retired) + "/m"), "first");
        left.erase(retired);
        held = file::Root();
        ASSERT_EQ(resolveHandle(container).rc, 1);
        EXPECT_EQ(sortedEntries(t.path()), expected) << "once let go";
      }
      EXPECT_EQ(left, expected);
      if (completed) break;
      steps = n;
    }
    EXPECT_GT(steps, 10) << "the unpack passed fewer steps than it changes on disk";
  }
}

// A process that opens the container while another has put its unpack in place but
// not yet written its marker is not refused: it takes that unpack, unpacked once.
TEST(UnpackSiblings, AProcessOpeningWhileAnotherFinishesItsUnpackTakesThatUnpack) {
  const Versions v;
  Siblings first(1, [&](Siblings::Child& me) {
    const auto pause = [](Step step, const char* name, void* self) {
      if (step == Step::placed) {
        static_cast<Siblings::Child*>(self)->note();
        static_cast<Siblings::Child*>(self)->awaitRelease();
      }
      (void)name;
    };
    unpackdir::setGate(pause, &me);
    return openOnce(v);
  });
  first.release();
  ASSERT_TRUE(first.awaitNotes(1));  // its unpack is in place, its marker still pending
  Siblings second(1, [&](Siblings::Child& me) {
    const auto seen = [](Step step, const char*, void* self) {
      if (step == Step::coordinating) static_cast<Siblings::Child*>(self)->note();
    };
    unpackdir::setGate(seen, &me);
    return openOnce(v);
  });
  second.release();
  ASSERT_TRUE(second.awaitNotes(1));  // it found no current unpack and waits for the lock
  first.release();
  std::vector<Siblings::Result> results = first.finish();
  const std::vector<Siblings::Result> more = second.finish();
  results.insert(results.end(), more.begin(), more.end());
  expectEveryChildEnded(results);
  for (const Siblings::Result& r : results) EXPECT_EQ(r.text, "A");
  EXPECT_EQ(unpacksIn(results), 1u);
}

// A process forked in the middle of an unpack (a prefork server forking beside the
// thread that opens a bundle) takes no part in the unpack lock: when the process
// that was unpacking is killed there, the lock is free at once, though the forked
// child still runs; and the child resolves a container of its own.
TEST(UnpackSiblings, AChildForkedDuringAnUnpackHoldsNoLock) {
  TempDir t;
  const std::string container = t.file("avatar.wqx");
  WqxWriter().add("m", "first").write(container);
  TempDir elsewhere;
  const std::string other = elsewhere.file("other.wqx");
  WqxWriter().add("m", "other").write(other);
  const std::string forked = t.file("forked");  // what the forked child's resolve gave
  static const std::string* forkedSays = &forked;
  static const std::string* otherContainer = &other;
  Siblings unpacking(1, [&](Siblings::Child& me) {
    const auto forkThere = [](Step step, const char*, void* self) {
      if (step != Step::placed) return;
      Siblings::Child& child = *static_cast<Siblings::Child*>(self);
      if (::fork() == 0) {  // the forked child keeps all it inherited, resolves, and says it runs
        // Outlives the process it was forked from, as the test needs, but not for long
        // once the test has failed.
        ::alarm(2 * static_cast<unsigned>(Siblings::kBound.count()));
        unpackdir::setGate(nullptr, nullptr);
        const Handle h = resolveHandle(*otherContainer);
        writeFile(*forkedSays, h.rc == 1 ? slurp(h.dir + "/m") : h.error);
        child.note();
        child.awaitRelease();
        ::_exit(0);
      }
      child.note();
      child.awaitRelease();  // killed here, its lock taken
    };
    unpackdir::setGate(forkThere, &me);
    return resolveHandle(container).error;
  });
  unpacking.release();
  ASSERT_TRUE(unpacking.awaitNotes(2));  // the unpacking process and its forked child
  EXPECT_EQ(slurp(forked), "other") << "the forked child's own resolve of another container";
  unpacking.kill(0);
  const Siblings::Result r = unpacking.finish()[0];
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << ": " << r.err;
  // The lock's first byte is what an unpack takes alone; a description opened anew
  // conflicts with every other one.
  const int fd = ::open(t.file("avatar.zobundle.wqx_lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0) << "the forked child keeps the lock: " << std::strerror(errno);
  ::close(fd);
  unpacking.release(0);  // the forked child, which waits where the killed process did, ends
  const Handle next = resolveHandle(container);
  EXPECT_EQ(next.rc, 1) << next.error;
  EXPECT_EQ(slurp(next.dir + "/m"), "first");
  EXPECT_EQ(sortedEntries(t.path()), (std::vector<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                                                "avatar.zobundle.wqx_unwrapped", "forked"}))
      << "what the killed unpack left is gone after the next resolve";
  EXPECT_EQ(sortedEntries(elsewhere.path()), (std::vector<std::string>{"other.wqx", "other.zobundle", "other.zobundle.wqx_lock",
                                                                        "other.zobundle.wqx_unwrapped"}));
}

// A child that inherited a resolve's hold of an unpack (a process forked with a
// bundle open) keeps the tree after its parent let go: a sibling's rebuild of the
// changed container keeps it retired, the child reads its members, and the next
// resolve after the child ends removes it. (A hold is never the unpack lock: the
// sibling's rebuild takes that lock while the hold is open.)
TEST(UnpackSiblings, AChildThatInheritedAHoldKeepsTheTree) {
  TempDir t;
  const std::string container = t.file("avatar.wqx");
  WqxWriter().add("m", "first").write(container);
  file::Root held = resolveBundleRoot(container);
  ASSERT_TRUE(held.hold.ok());
  Siblings child(1, [&](Siblings::Child& me) {
    me.note();
    me.awaitRelease();
    const int m = ::openat(held.fd.get(), "m", O_RDONLY | O_CLOEXEC);
    char text[16] = {};
    const ssize_t n = m < 0 ? -1 : ::read(m, text, sizeof text - 1);
    if (m >= 0) ::close(m);
    return n > 0 ? std::string(text) : std::string("the tree it held is gone");
  });
  child.release();
  ASSERT_TRUE(child.awaitNotes(1));
  held = file::Root();  // the parent lets go
  WqxWriter().add("m", "second").write(container);
  setMtime(container, 1000);
  Siblings rebuild(1, [&](Siblings::Child&) { return resolveHandle(container).error; });
  rebuild.release();
  const std::vector<Siblings::Result> rebuilt = rebuild.finish();
  expectEveryChildEnded(rebuilt);
  EXPECT_EQ(rebuilt[0].text, "");
  child.release();
  const std::vector<Siblings::Result> results = child.finish();
  expectEveryChildEnded(results);
  EXPECT_EQ(results[0].text, "first");
  ASSERT_EQ(resolveHandle(container).rc, 1);
  EXPECT_EQ(sortedEntries(t.path()), (std::vector<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_lock",
                                                                "avatar.zobundle.wqx_unwrapped"}));
}

// A child forked while another thread of its process is inside an unpack (stopped
// there: before it takes the unpack lock, or holding it while it writes members), as
// a prefork server or a pool started with fork beside a thread that opens a bundle
// has it: the child resolves a container in another folder at once, and the one the
// thread unpacks as soon as the lock is free; the thread then finishes its unpack.
TEST(UnpackSiblings, AChildForkedWhileAnotherThreadUnpacksResolves) {
  for (const Step at : {Step::coordinating, Step::memberWritten}) {
    const bool locked = at == Step::memberWritten;
    SCOPED_TRACE(locked ? "the thread holds the unpack lock" : "the thread is about to take the unpack lock");
    TempDir t, elsewhere;
    const std::string container = t.file("avatar.wqx");
    const std::string other = elsewhere.file("other.wqx");
    WqxWriter().add("m", "first").add("n", "next").write(container);
    WqxWriter().add("m", "other").write(other);
    StderrCapture quiet;
    // The thread that resolves the container, stopped at the step until it is let go.
    struct Stopped {
      std::mutex mu;
      std::condition_variable cv;
      bool stopped = false, go = false;
      std::thread::id id;
      std::thread thread;
      Handle got;
      void letGo() {
        {
          const std::lock_guard<std::mutex> lock(mu);
          go = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
      }
      ~Stopped() { letGo(); }
    } unpacking;
    const ScopedGate gate([&](Step step, const std::string&) {
      std::unique_lock<std::mutex> lock(unpacking.mu);
      if (step != at || unpacking.stopped || std::this_thread::get_id() != unpacking.id) return;
      unpacking.stopped = true;
      unpacking.cv.notify_all();
      EXPECT_TRUE(unpacking.cv.wait_for(lock, Siblings::kBound, [&] { return unpacking.go; }))
          << "the test never let the thread go";
    });
    const struct JoinedBeforeTheGateGoes {
      Stopped& s;
      ~JoinedBeforeTheGateGoes() { s.letGo(); }
    } joined{unpacking};
    {
      const std::lock_guard<std::mutex> lock(unpacking.mu);
      unpacking.thread = std::thread([&] { unpacking.got = resolveHandle(container); });
      unpacking.id = unpacking.thread.get_id();
    }
    {
      std::unique_lock<std::mutex> lock(unpacking.mu);
      ASSERT_TRUE(unpacking.cv.wait_for(lock, Siblings::kBound, [&] { return unpacking.stopped; }))
          << "the thread never reached the step";
    }
    Siblings child(1, [&](Siblings::Child& me) {
      unpackdir::setGate(nullptr, nullptr);  // the gate is the parent's thread's
      const Handle mine = resolveHandle(other);
      const std::string seen = mine.rc == 1 ? slurp(mine.dir + "/m") : mine.error;
      me.note();
      me.awaitRelease();
      const Handle same = resolveHandle(container);
      return seen + " " + (same.rc == 1 ? slurp(same.dir + "/m") : same.error);
    });
    child.release();
    EXPECT_TRUE(child.awaitNotes(1)) << "the child's resolve of another container";
    if (locked) unpacking.letGo();  // the child then waits for the lock the thread holds
    child.release();
    const std::vector<Siblings::Result> results = child.finish();
    unpacking.letGo();
    expectEveryChildEnded(results);
    EXPECT_EQ(results[0].text, "other first");
    EXPECT_EQ(unpacking.got.rc, 1) << unpacking.got.error;
    EXPECT_EQ(slurp(t.file("avatar.zobundle/n")), "next");
    const std::vector<std::string> unpacked{"avatar.zobundle", "avatar.zobundle.wqx_lock", "avatar.zobundle.wqx_unwrapped"};
    std::vector<std::string> here = unpacked, there = unpacked;
    here.insert(here.begin(), "avatar.wqx");
    for (std::string& name : there) name.replace(0, 6, "other");
    there.insert(there.begin(), "other.wqx");
    EXPECT_EQ(sortedEntries(t.path()), here) << "the thread's unpack and the child's resolve leave the unpack alone";
    EXPECT_EQ(sortedEntries(elsewhere.path()), there);
  }
}

}  // namespace
}  // namespace zo::test
