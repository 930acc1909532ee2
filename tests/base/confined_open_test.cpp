// Opens confined to a root directory: one table of names, links and kinds, held by
// every way an open may take (openat2, the component walk where the kernel lacks
// it, and the reopen by name where /proc is missing), and a member swapped for a
// link out while it is opened, which must never yield the bytes outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "base/zo_file.h"
#include "support/fixture.h"
#include "support/name_swapper.h"

namespace {

namespace fs = std::filesystem;
using zo::file::ConfinedWays;
using zo::file::Failure;

// Restores the default ways when a test ends, whatever it forced.
struct ForcedWays {
  explicit ForcedWays(const ConfinedWays& ways) { zo::file::forceConfinedWays(ways); }
  ~ForcedWays() { zo::file::forceConfinedWays({}); }
};

const ConfinedWays kEveryWay[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string wayName(const ConfinedWays& w) {
  return std::string(w.componentWalk ? "walk" : "openat2") + (w.reopenByName ? "+by-name" : "+proc");
}

void link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at; }

// root/ holds the members, out/ beside it what no open may reach.
struct Tree {
  zo::test::TempDir tmp;
  std::string root = tmp.file("root");
  std::string out = tmp.file("out");
  Tree() {
    fs::create_directories(root + "/sub/deep");
    fs::create_directories(out);
    zo::test::writeFile(root + "/a.txt", "inside a");
    zo::test::writeFile(root + "/sub/b.txt", "inside b");
    zo::test::writeFile(root + "/sub/deep/c.txt", "inside c");
    zo::test::writeFile(out + "/secret", "outside!");
  }
  std::string at(const std::string& name) const { return root + "/" + name; }
};

enum class Want { bytes, outside, notRegular, absent, loop, notDirectory };

struct Case {
  const char* name;       // opened as root + "/" + name
  Want want;
  const char* bytes = "";  // with Want::bytes
};

void plantLinks(const Tree& t) {
  link("a.txt", t.at("to_a"));
  link("sub/../a.txt", t.at("to_a_round"));
  link("to_a", t.at("chain"));
  link("sub", t.at("dir_link"));
  link("deep/c.txt", t.at("sub/to_c"));
  link("../a.txt", t.at("sub/up_a"));
  link("../out/secret", t.at("rel_out"));
  link(t.out + "/secret", t.at("abs_out"));
  link(t.at("a.txt"), t.at("abs_in"));  // absolute, even to a member, is refused
  link("../out", t.at("dir_out"));
  link("/", t.at("fs_root"));
  link("..", t.at("up"));
  link("loop2", t.at("loop1"));
  link("loop1", t.at("loop2"));
  link("a.txt/", t.at("to_a_slash"));
  ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0600), 0);
}

const std::vector<Case> kCases = {
    {"a.txt", Want::bytes, "inside a"},
    {"sub/b.txt", Want::bytes, "inside b"},
    {"sub//deep/./c.txt", Want::bytes, "inside c"},
    {"sub/../a.txt", Want::bytes, "inside a"},
    {"to_a", Want::bytes, "inside a"},
    {"to_a_round", Want::bytes, "inside a"},
    {"chain", Want::bytes, "inside a"},
    {"dir_link/b.txt", Want::bytes, "inside b"},
    {"dir_link/to_c", Want::bytes, "inside c"},
    {"sub/up_a", Want::bytes, "inside a"},
    {"dir_link/../a.txt", Want::bytes, "inside a"},
    {"rel_out", Want::outside},
    {"abs_out", Want::outside},
    {"abs_in", Want::outside},
    {"dir_out/secret", Want::outside},
    {"fs_root/etc/passwd", Want::outside},
    {"up/root/a.txt", Want::outside},  // out and back in still passes outside
    {"../out/secret", Want::outside},
    {"sub/../../out/secret", Want::outside},
    {"fifo", Want::notRegular},
    {"sub", Want::notRegular},
    {"dir_link", Want::notRegular},
    {"absent", Want::absent},
    {"sub/absent/x", Want::absent},
    {"loop1", Want::loop},
    // A name followed by a slash must be a directory, or lead to one.
    {"a.txt/", Want::notDirectory},
    {"a.txt/.", Want::notDirectory},
    {"a.txt/..", Want::notDirectory},
    {"sub/b.txt/", Want::notDirectory},
    {"to_a/", Want::notDirectory},
    {"to_a_slash", Want::notDirectory},
    {"fifo/", Want::notDirectory},
    {"sub/", Want::notRegular},
    {"dir_link/", Want::notRegular},
    {"sub/deep/../", Want::notRegular},
};

TEST(ConfinedOpen, EveryWayResolvesTheSameTableOfNames) {
  const Tree t;
  plantLinks(t);
  for (const ConfinedWays& way : kEveryWay) {
    const ForcedWays forced(way);
    for (const Case& c : kCases) {
      SCOPED_TRACE(wayName(way) + " " + c.name);
      Failure why;
      const zo::file::Fd fd = zo::file::openRegularWithin(t.root, t.at(c.name), &why);
      std::vector<uint8_t> got;
      switch (c.want) {
        case Want::bytes:
          ASSERT_TRUE(fd.ok()) << why.what();
          ASSERT_TRUE(zo::file::readOpened(fd, 64, got));
          EXPECT_EQ(std::string(got.begin(), got.end()), c.bytes);
          break;
        case Want::outside:
          EXPECT_FALSE(fd.ok());
          EXPECT_TRUE(why.outside);
          break;
        case Want::notRegular:
          EXPECT_FALSE(fd.ok());
          EXPECT_TRUE(why.notRegular);
          EXPECT_FALSE(why.outside);
          break;
        case Want::absent:
          EXPECT_FALSE(fd.ok());
          EXPECT_FALSE(why.outside);
          EXPECT_EQ(why.step, Failure::Step::open);
          EXPECT_EQ(why.err, ENOENT);
          break;
        case Want::loop:
          EXPECT_FALSE(fd.ok());
          EXPECT_FALSE(why.outside);
          EXPECT_EQ(why.err, ELOOP);
          break;
        case Want::notDirectory:
          EXPECT_FALSE(fd.ok());
          EXPECT_FALSE(why.outside);
          EXPECT_EQ(why.step, Failure::Step::open);
          EXPECT_EQ(why.err, ENOTDIR);
          break;
      }
      // Locating takes the same walk and stops short of opening: any kind is found.
      Failure locWhy;
      const zo::file::Fd located = zo::file::locateWithin(t.root, t.at(c.name), &locWhy);
      EXPECT_EQ(located.ok(), c.want == Want::bytes || c.want == Want::notRegular);
      EXPECT_EQ(locWhy.outside, c.want == Want::outside);
    }
  }
}

TEST(ConfinedOpen, APathNotWrittenBelowItsRootIsOutside) {
  const Tree t;
  for (const std::string& path : {t.out + "/secret", t.root + "x/a.txt", std::string("a.txt")}) {
    Failure why;
    EXPECT_FALSE(zo::file::openRegularWithin(t.root, path, &why).ok()) << path;
    EXPECT_TRUE(why.outside) << path;
  }
  // A root given with trailing slashes, or reached through a link, holds the same.
  link(t.root, t.tmp.file("root_link"));
  for (const std::string& root : {t.root + "//", t.tmp.file("root_link")}) {
    Failure why;
    const zo::file::Fd fd = zo::file::openRegularWithin(root, root + "/a.txt", &why);
    EXPECT_TRUE(fd.ok()) << root << ": " << why.what();
  }
}

// Nothing that is no regular file is opened to learn so: a device acts when it is
// opened, and a FIFO gains a reader.
TEST(ConfinedOpen, AFifoOrADeviceIsRefusedWithoutBeingOpened) {
  const Tree t;
  ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0600), 0);
  std::vector<std::string> nodes = {"fifo"};
  if (::mknod(t.at("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) nodes.push_back("null");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& n : nodes) ASSERT_GE(::inotify_add_watch(watch, t.at(n).c_str(), IN_OPEN), 0);
  for (const ConfinedWays& way : kEveryWay) {
    const ForcedWays forced(way);
    for (const std::string& n : nodes) {
      Failure why;
      EXPECT_FALSE(zo::file::openRegularWithin(t.root, t.at(n), &why).ok()) << n;
      EXPECT_TRUE(why.notRegular) << n;
    }
  }
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a node was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
}

// The member and a link out of the same size trade places while it is opened: what
// is read is the member's bytes or a refusal, never the file outside.
TEST(ConfinedOpen, AMemberSwappedForALinkOutNeverYieldsTheBytesOutside) {
  constexpr int kRounds = 3000;
  for (const ConfinedWays& way : kEveryWay) {
    SCOPED_TRACE(wayName(way));
    const Tree t;
    link(t.out + "/secret", t.at("swap"));
    link("../out/secret", t.at("swap_rel"));
    const ForcedWays forced(way);
    for (const char* other : {"swap", "swap_rel"}) {
      zo::test::NameSwapper swapper(t.at("a.txt"), t.at(other));
      for (int i = 0; i < kRounds; ++i) {
        const zo::file::Fd fd = zo::file::openRegularWithin(t.root, t.at("a.txt"));
        std::vector<uint8_t> got;
        if (!fd.ok() || !zo::file::readOpened(fd, 64, got)) continue;
        ASSERT_EQ(std::string(got.begin(), got.end()), "inside a") << "round " << i;
      }
    }
  }
}

// The same with a directory in the middle of the path: sub/ trades places with a
// link to a directory outside that holds a file of the same name and size.
TEST(ConfinedOpen, ADirectorySwappedForALinkOutNeverYieldsTheBytesOutside) {
  constexpr int kRounds = 3000;
  for (const ConfinedWays& way : kEveryWay) {
    SCOPED_TRACE(wayName(way));
    const Tree t;
    fs::create_directories(t.out + "/sub");
    zo::test::writeFile(t.out + "/sub/b.txt", "outside!");
    link(t.out + "/sub", t.at("swap"));
    const ForcedWays forced(way);
    zo::test::NameSwapper swapper(t.at("sub"), t.at("swap"));
    for (int i = 0; i < kRounds; ++i) {
      const zo::file::Fd fd = zo::file::openRegularWithin(t.root, t.at("sub/b.txt"));
      std::vector<uint8_t> got;
      if (!fd.ok() || !zo::file::readOpened(fd, 64, got)) continue;
      ASSERT_EQ(std::string(got.begin(), got.end()), "inside b") << "round " << i;
    }
  }
}

// The soft limit on open descriptors lowered for the life of the object.
struct DescriptorLimit {
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

// Makes `depth` directories "d" one inside the other below dir, each from its
// parent's descriptor (their path outgrows what a path call takes), and writes
// `text` into file `name` of the deepest and `atDepth` levels down.
void makeDeepTree(const std::string& dir, int depth, int atDepth, const std::string& text) {
  int at = ::open(dir.c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0) << level;
    const int next = ::openat(at, "d", O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0) << level;
    at = next;
    if (level == atDepth || level == depth) {
      const int f = ::openat(at, "f.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(f);
    }
  }
  ::close(at);
}

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Every way opens a member 1,500 directories deep, and one reached from there by
// 40 ".." back up, under a limit of 256 open descriptors: the walk does not hold a
// descriptor per directory. A name of PATH_MAX bytes or more is refused alike.
TEST(ConfinedOpen, EveryWayOpensADeepMemberUnderALowDescriptorLimit) {
  constexpr int kDepth = 1500;
  constexpr int kClimb = 40;
  const Tree t;
  makeDeepTree(t.root, kDepth, kDepth - kClimb, "deep");
  const std::string deepest = repeated("d/", kDepth) + "f.txt";
  const std::string climbed = repeated("d/", kDepth) + repeated("../", kClimb) + "f.txt";
  const std::string tooLong = repeated("./", (PATH_MAX - 4) / 2) + "a.txt";  // PATH_MAX + 1 bytes
  ASSERT_GE(tooLong.size(), static_cast<size_t>(PATH_MAX));
  const DescriptorLimit limit(256);
  for (const ConfinedWays& way : kEveryWay) {
    SCOPED_TRACE(wayName(way));
    const ForcedWays forced(way);
    for (const std::string& name : {deepest, climbed}) {
      Failure why;
      const zo::file::Fd fd = zo::file::openRegularWithin(t.root, t.at(name), &why);
      ASSERT_TRUE(fd.ok()) << why.what();
      std::vector<uint8_t> got;
      ASSERT_TRUE(zo::file::readOpened(fd, 64, got));
      EXPECT_EQ(std::string(got.begin(), got.end()), "deep");
    }
    Failure why;
    EXPECT_FALSE(zo::file::openRegularWithin(t.root, t.at(tooLong), &why).ok());
    EXPECT_EQ(why.err, ENAMETOOLONG);
  }
}

// The number of descriptors this process holds.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Thousands of opens and locates in every way, through directories, links and
// ".." back up, leave no descriptor behind.
TEST(ConfinedOpen, NoWayLeavesADescriptorBehind) {
  constexpr int kOpens = 1000;
  const Tree t;
  plantLinks(t);
  const int before = openDescriptors();
  for (const ConfinedWays& way : kEveryWay) {
    SCOPED_TRACE(wayName(way));
    const ForcedWays forced(way);
    for (int i = 0; i < kOpens; ++i) {
      for (const char* name : {"sub/deep/c.txt", "dir_link/to_c", "sub/deep/../../a.txt", "sub/up_a", "abs_out"}) {
        (void)zo::file::openRegularWithin(t.root, t.at(name));
        (void)zo::file::locateWithin(t.root, t.at(name));
      }
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

// Where the located file is opened again by its name (no /proc), the open must be
// of the file located: a member that trades places with a directory or a FIFO
// meanwhile yields its own bytes or a refusal, never a descriptor of another kind.
TEST(ConfinedOpen, AReopenByNameHandsBackOnlyTheFileItLocated) {
  constexpr int kRounds = 5000;
  for (const ConfinedWays& way : {ConfinedWays{false, true}, ConfinedWays{true, true}}) {
    SCOPED_TRACE(wayName(way));
    const Tree t;
    ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0600), 0);
    const ForcedWays forced(way);
    for (const char* other : {"sub", "fifo"}) {
      SCOPED_TRACE(other);
      zo::test::NameSwapper swapper(t.at("a.txt"), t.at(other));
      for (int i = 0; i < kRounds; ++i) {
        const zo::file::Fd fd = zo::file::openRegularWithin(t.root, t.at("a.txt"));
        if (!fd.ok()) continue;
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << "round " << i << ": a descriptor of mode " << std::oct << st.st_mode;
      }
    }
  }
}

// The walk's reopen by name opens its last component without following it: a
// member swapped for a link to a FIFO outside meanwhile never opens the FIFO (a
// device there would act on the open, whatever the check after it finds).
TEST(ConfinedOpen, TheWalksReopenNeverOpensWhatALinkSwappedInLeadsTo) {
  constexpr int kRounds = 20000;
  const Tree t;
  ASSERT_EQ(::mkfifo((t.out + "/fifo").c_str(), 0600), 0);
  link(t.out + "/fifo", t.at("swap"));
  link("../out/fifo", t.at("swap_rel"));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (t.out + "/fifo").c_str(), IN_OPEN), 0);
  {
    const ForcedWays forced({true, true});
    for (const char* other : {"swap", "swap_rel"}) {
      zo::test::NameSwapper swapper(t.at("a.txt"), t.at(other));
      for (int i = 0; i < kRounds; ++i) (void)zo::file::openRegularWithin(t.root, t.at("a.txt"));
    }
  }
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the FIFO outside was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
}

}  // namespace
