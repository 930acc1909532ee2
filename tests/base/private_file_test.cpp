// The one way the library writes files of its own accord: a new private file that
// takes its name only when the name is free or holds a plain file of the user's
// own; links of either kind, FIFOs and the files behind links are left as they are.
#include "base/zo_private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace zo::test {
namespace {

using file::Existing;

std::string textOf(const std::string& path) {
  const std::vector<uint8_t> b = readFile(path);
  return std::string(b.begin(), b.end());
}

// Uses lstat, so a symlink at the path is described itself. With stat, the S_ISLNK check below
// would see the victim's regular file and fail.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What a name in the directory holds before a write.
enum class Held { nothing, ownFile, hardLink, symlink, fifo };

// The victim that links point to lives outside dir, so expectNoStaging can treat every entry of
// dir other than name as a leftover.
struct Planted {
  // Must stay ahead of name, whose initializer calls dir.file.
  TempDir dir, elsewhere;
  std::string name;

  explicit Planted(Held held) : name(dir.file("dump.bin")) {
    writeFile(elsewhere.file("victim"), "victim");
    switch (held) {
      case Held::nothing: break;
      case Held::ownFile:
        writeFile(name, "old");
        // chmod ignores the umask, so the old file really is 0644, and a write that merely kept
        // its mode would fail the 0600 checks.
        EXPECT_EQ(::chmod(name.c_str(), 0644), 0);
        break;
      // A hard link cannot cross file systems, so both temporary directories have to be on the
      // same one.
      case Held::hardLink: EXPECT_EQ(::link(elsewhere.file("victim").c_str(), name.c_str()), 0); break;
      case Held::symlink: EXPECT_EQ(::symlink(elsewhere.file("victim").c_str(), name.c_str()), 0); break;
      case Held::fifo: EXPECT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
    }
  }

  // Nothing of the writer's own is left beside the name.
  void expectNoStaging() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().string(), name) << "left behind";
  }
};

TEST(PrivateFile, WritesTakeOnlyAFreeNameOrAPlainFileOfTheirOwn) {
  // The mask belongs to the whole process. The loop uses EXPECT checks, which do not return on
  // failure, so the call that restores it is still reached.
  const mode_t mask = ::umask(0);  // the new file is private whatever the mask allows
  const struct {
    Held held;
    Existing existing;
    bool written;
  } cases[] = {
      {Held::nothing, Existing::replace, true}, {Held::nothing, Existing::keep, true},
      {Held::ownFile, Existing::replace, true}, {Held::ownFile, Existing::keep, false},
      {Held::hardLink, Existing::replace, false}, {Held::symlink, Existing::replace, false},
      {Held::fifo, Existing::replace, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << static_cast<int>(c.held) << " keep "
                                    << (c.existing == Existing::keep));
    // Planted anew for each row, so one write cannot affect the next case.
    Planted p(c.held);
    EXPECT_EQ(file::writePrivateFile(p.name, "new", 3, c.existing), c.written);
    EXPECT_EQ(textOf(p.elsewhere.file("victim")), "victim");
    const struct stat st = statOf(p.name);
    if (c.written) {
      EXPECT_EQ(textOf(p.name), "new");
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // A staging file hard-linked to the name and then not removed would show up here as a count
      // of 2.
      EXPECT_EQ(st.st_nlink, 1u);
    } else if (c.held == Held::ownFile) {
      EXPECT_EQ(textOf(p.name), "old");
    } else if (c.held == Held::hardLink) {
      // Still two names for one file: the refused write neither unlinked the name nor put a new
      // file in its place.
      EXPECT_EQ(st.st_nlink, 2u);
    } else if (c.held == Held::symlink) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    p.expectNoStaging();
  }
  ::umask(mask);
  TempDir dir;
  // The parent directory does not exist, so the write has to report failure rather than succeed by
  // creating it.
  EXPECT_FALSE(file::writePrivateFile(dir.file("missing/dump.bin"), "x", 1));
}

TEST(PrivateFile, AppendsOnlyToAPlainFileOfItsOwnAndMakesItPrivate) {
  const struct {
    Held held;
    bool written;
    // Null for refused rows; read only when written is true.
    const char* content;
  } cases[] = {
      {Held::nothing, true, "new"}, {Held::ownFile, true, "oldnew"}, {Held::hardLink, false, nullptr},
      {Held::symlink, false, nullptr}, {Held::fifo, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.held));
    Planted p(c.held);
    // Nobody reads the planted FIFO, and a blocking open for writing would wait for a reader, so
    // this row also shows that the call returns.
    EXPECT_EQ(file::appendPrivateFile(p.name, "new", 3), c.written);
    EXPECT_EQ(textOf(p.elsewhere.file("victim")), "victim");
    const struct stat st = statOf(p.name);
    if (c.written) {
      EXPECT_EQ(textOf(p.name), c.content);
      // For ownFile the mode has to drop from 0644 to 0600 although the old content stays, giving
      // "oldnew".
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    p.expectNoStaging();
  }
}

// The steps build on each other: "a" takes the free name, "b" is refused while "first" holds it,
// and the same "b" then replaces it.
TEST(PrivateFile, PlacingAFinishedFileKeepsOrReplacesAsAsked) {
  TempDir dir;
  writeFile(dir.file("a"), "first");
  EXPECT_TRUE(file::placeFile(dir.file("a"), dir.file("named"), Existing::keep));
  EXPECT_EQ(textOf(dir.file("named")), "first");
  EXPECT_NE(::access(dir.file("a").c_str(), F_OK), 0) << "moved, not copied";
  writeFile(dir.file("b"), "second");
  EXPECT_FALSE(file::placeFile(dir.file("b"), dir.file("named"), Existing::keep));
  EXPECT_EQ(textOf(dir.file("b")), "second") << "stays where it was";
  EXPECT_TRUE(file::placeFile(dir.file("b"), dir.file("named"), Existing::replace));
  EXPECT_EQ(textOf(dir.file("named")), "second");
}

}  // namespace
}  // namespace zo::test
