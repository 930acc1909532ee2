/*
 * Exercises the path from a WQX container to an unpacked directory: deriving the destination from
 * the container's name, reading and checking the member table, and writing the members. Three
 * things can appear beside the destination: a marker that records which state of the container was
 * unpacked, a lock file, and a work directory that must be gone afterwards. A resolve compares the
 * marker with the container's present stat data and unpacks again on a difference, so the tests
 * change a container, resolve it, and look at the files, the stderr line and the refusal text.
 * Since rewriting or touching a container changes that data, an expected marker has to be computed
 * after the last change.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/zo_text.h"
#include "bundle/zo_expand.h"
#include "bundle/zo_wqx.h"
#include "support/child_run.h"
#include "support/fixture.h"
#include "support/sibling_processes.h"
#include "support/wqx_writer.h"

namespace {

namespace fs = std::filesystem;
using zo::test::ScopedEnv;
using zo::test::StderrCapture;
using zo::test::TempDir;
using zo::test::WqxWriter;
using zo::test::writeFile;

// Built from the iterator range, so NUL bytes in a file are kept and compared too.
std::string slurp(const std::string& path) {
  const std::vector<uint8_t> b = zo::test::readFile(path);
  return std::string(b.begin(), b.end());
}

// Every path under root, relative to it.
std::set<std::string> tree(const std::string& root) {
  // Directories are listed as well as files, so a/b.bin yields both "a" and "a/b.bin". Hidden
  // names are included, which lets a comparison of the whole set catch a forgotten work directory.
  // The set also makes the result independent of the order in which the file system lists its
  // entries.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string());
  return out;
}

// The outcome of one resolve. After a refusal dir stays empty, so tests check refusal before they
// rely on dir.
struct Resolved {
  std::string dir;
  std::string err;     // what went to stderr
  std::string refusal;  // the exception text, if any
};

// Turns a refusal into data, so that a test can compare its text and still look at the disk
// afterwards. Only runtime_error is caught; an exception of another type leaves the helper and
// fails the test.
Resolved resolve(const std::string& path) {
  Resolved r;
  StderrCapture cap;
  try {
    r.dir = zo::resolveBundlePath(path);
  } catch (const std::runtime_error& e) {
    r.refusal = e.what();
  }
  // Taken after the try block, so output is kept for a refused resolve as well.
  r.err = cap.take();
  return r;
}

// Rebuilds the marker text from the container's current stat data: form, shown name, size,
// modification time, inode, change time, each separated by one space. stat follows symbolic links,
// so for a link the numbers belong to the target while the name is the one passed in.
std::string expectedMarker(const std::string& container, const std::string& shownName) {
  struct stat st {};
  EXPECT_EQ(::stat(container.c_str(), &st), 0);
  // Seconds and nanoseconds become one number: a time set by bumpMtime(path, 1000000) reads
  // 1000000000000000. The LL constant is there so that the product is computed in at least 64
  // bits.
  const auto ns = [](const struct timespec& t) { return std::to_string(t.tv_sec * 1000000000LL + t.tv_nsec); };
  return "wqx-unwrapped.v2 " + shownName + " " + std::to_string(st.st_size) + " " + ns(st.st_mtim) + " " +
         std::to_string(st.st_ino) + " " + ns(st.st_ctim);
}

// Sets access and modification time to a whole second, so a test's change of time does not depend
// on how finely the clock ticks. With flags 0 a link is followed to its target. The ASSERT needs a
// function returning void, and on failure it leaves only this helper, not the calling test.
void bumpMtime(const std::string& path, long sec) {
  const struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// ------------------------------------------------------------------ naming

TEST(WqxPaths, DestinationIsDerivedFromTheContainerName) {
  // A root set in the environment would replace the directory part of the results below, as the
  // last checks of this test show.
  ScopedEnv noRoot("ZO_WQX_UNWRAP_ROOT", nullptr);
  struct Case {
    const char* container;
    const char* dir;
  } cases[] = {
      {"/r/avatar.wqx", "/r/avatar.zobundle"},
      {"/r/avatar.zobundle.wqx", "/r/avatar.zobundle"},
      {"/r/avatar", "/r/avatar.zobundle"},
      {"/r/avatar.wqx//", "/r/avatar.zobundle"},
      {"avatar.wqx", "./avatar.zobundle"},
      {"/avatar.wqx", "/avatar.zobundle"},
      {"/r/.wqx", "/r/.zobundle"},
      {"/r/wqx", "/r/wqx.zobundle"},
      {"/r/a.wqx", "/r/a.zobundle"},
      {"/r/x.zobundle", "/r/x.zobundle"},       // already ends in .zobundle
  };
  // The marker name is the directory name plus a suffix, so the marker lies beside the directory
  // and not in it. Replacing the directory therefore does not touch the marker, and the marker
  // never shows up among the members.
  for (const Case& c : cases) {
    const zo::expand::Destination d = zo::expand::destinationFor(c.container);
    EXPECT_EQ(d.dir, c.dir) << c.container;
    EXPECT_EQ(d.marker, std::string(c.dir) + ".wqx_unwrapped");
  }
  // With a root, only the last part of the container's path is used: /r is dropped and
  // avatar.zobundle is placed under the root, whose trailing slashes are removed first.
  ScopedEnv root("ZO_WQX_UNWRAP_ROOT", "/cache/unpacked//");
  EXPECT_EQ(zo::expand::destinationFor("/r/avatar.wqx").dir, "/cache/unpacked/avatar.zobundle");
  ScopedEnv empty("ZO_WQX_UNWRAP_ROOT", "");
  EXPECT_EQ(zo::expand::destinationFor("/r/avatar.wqx").dir, "/r/avatar.zobundle");
}

// The edge cases matter to destinationFor's results: a path of slashes alone must stay "/" and not
// become empty, and a bare name has "." as its directory, which is where "./avatar.zobundle" comes
// from.
TEST(WqxPaths, HelpersStripAndSplit) {
  EXPECT_EQ(zo::expand::rstripSlash("a///"), "a");
  EXPECT_EQ(zo::expand::rstripSlash("///"), "/");
  EXPECT_EQ(zo::expand::baseName("/x/y/"), "y");
  EXPECT_EQ(zo::expand::baseName("y"), "y");
  EXPECT_EQ(zo::expand::dirName("/x/y/"), "/x");
  EXPECT_EQ(zo::expand::dirName("/y"), "/");
  EXPECT_EQ(zo::expand::dirName("y"), ".");
}

// ------------------------------------------------------------------ table reader

std::string tableRefusal(const std::vector<uint8_t>& bytes) {
  // Runs the two stages in the order they depend on each other: readTable parses the entries, then
  // checkEntries compares them with the size of the source. An empty result means that both
  // accepted the container.
  zo::wqx::MemorySource src(bytes.data(), bytes.size());
  try {
    const auto entries = zo::wqx::readTable(src, "C");
    zo::wqx::checkEntries(entries, src.size(), "C");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Takes the container by value, so the caller's bytes stay whole for the next cut. n must not
// exceed the size, because resize would then append zeros instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

// Each table entry is a 2-byte name length, the name, then 16 bytes for offset and size. With
// entry 3 starting at 68, a cut at 69 splits the length, one at 74 leaves 4 of the 5 name bytes,
// and one at 90 lacks the last byte of the offsets.
TEST(WqxTable, MalformedContainersAreRefusedWithTheirTexts) {
  const auto four = WqxWriter().add("m0", "a").add("m1", "b").add("m2", "c").add("name3", "d").build();
  // Offsets of entry 3 in the table: 8 + 3 * (2 + 2 + 16).
  const size_t entry3 = 8 + 3 * 20;
  // Byte 3 is the NUL that ends the magic, so this shows that all four bytes are compared and not
  // just the three letters.
  std::vector<uint8_t> badMagic = four;
  badMagic[3] = 'x';
  // The "wrap" case guards the bounds check against overflow: UINT64_MAX + 2 wraps to 1, which
  // would look inside the container. In the sharing cases the message names the member with the
  // lower offset first, whatever the table order: "early" covers 38 to 40 and "late" 40 to 43, so
  // byte 40 is shared. The last case claims 3 * 100 bytes of a container of 65 + 100, and the
  // total is reported instead of the shared pair.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string refusal;
  } cases[] = {
      {cut(four, 7), R"(C: not an WQX\0 container)"},
      {badMagic, R"(C: not an WQX\0 container)"},
      {WqxWriter().version(3).build(), "C: unsupported WQX container version 3"},
      {WqxWriter().version(1).add("a", "b").build(), "C: unsupported WQX container version 1"},
      {cut(four, entry3 + 1), "C: truncated TOC at member 3"},
      {cut(four, entry3 + 2 + 4), "C: truncated member name at 3"},
      {cut(four, entry3 + 2 + 5), "C: truncated TOC offsets at member name3"},
      {cut(four, entry3 + 2 + 5 + 15), "C: truncated TOC offsets at member name3"},
      {WqxWriter().raw("big", 8, 1u << 20).build(), "C: truncated payload for member big"},
      {WqxWriter().raw("wrap", UINT64_MAX, 2).build(), "C: truncated payload for member wrap"},
      {WqxWriter().raw("end", 30, 1).build(), "C: truncated payload for member end"},
      {WqxWriter().add("ok", "x").add("../x", "y").build(), "C: refusing unsafe member name '../x'"},
      {WqxWriter().add(std::string("a\0b", 3), "y").build(), "C: refusing unsafe member name 'a\\x00b'"},
      // Payloads are written out in full, so members may not share bytes.
      {WqxWriter().add("a", "xyz").add("b", "w").alias("c", "a").build(), "C: members a and c share bytes of the container"},
      {WqxWriter().raw("late", 40, 4).raw("early", 38, 3).build(), "C: members early and late share bytes of the container"},
      {WqxWriter().raw("inner", 41, 1).raw("outer", 38, 8).build(), "C: members outer and inner share bytes of the container"},
      {WqxWriter().add("a", std::string(100, 'a')).alias("b", "a").alias("c", "a").build(),
       "C: members claim more than the container's 165 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(tableRefusal(c.bytes), c.refusal) << c.refusal;
  // An entry that ends exactly at the end of the container is inside it.
  EXPECT_EQ(tableRefusal(WqxWriter().raw("end", 28, 1).build()), "");
  // The container is 8 + 2 + 3 + 16 = 29 bytes long, so 29 is the offset just past its end. That
  // is accepted for an empty member, while one byte at offset 28 is the last that fits.
  EXPECT_EQ(tableRefusal(WqxWriter().raw("end", 29, 0).build()), "");
  // A container without members is valid; the table check has no minimum count.
  EXPECT_EQ(tableRefusal(WqxWriter().build()), "");
  // Payloads that touch without sharing a byte, and empty ones anywhere.
  EXPECT_EQ(tableRefusal(WqxWriter().raw("b", 46, 2).raw("a", 44, 2).raw("e", 45, 0).raw("f", 45, 0).build()), "");
}

TEST(WqxTable, MemberNamesMustStayInsideTheDestination) {
  for (const char* ok : {"a", "a/b.bin", "drive/xs.f32", "idle_loop/x.v1.bin", ".hidden", "a.b.c"})
    EXPECT_TRUE(zo::wqx::isSafeMemberName(ok)) << ok;
  // Two points in a row are refused anywhere in a name, so a..b fails although it could not climb
  // out of a directory. Backslashes and empty or "." components are refused too, while a single
  // leading point is fine.
  for (const char* bad : {"", "/x", "\\x", "x\\y", "../x", "a/../b", "a..b", "..", ".", "./x", "a/./b",
                          "a//b", "a/", "x/.."})
    EXPECT_FALSE(zo::wqx::isSafeMemberName(bad)) << bad;
  // Written with its length, as the literal alone would lose the NUL and become the valid name
  // "x".
  EXPECT_FALSE(zo::wqx::isSafeMemberName(std::string("x\0", 2)));
}

TEST(WqxTable, FileProbeNeedsARegularVersionTwoFile) {
  TempDir t;
  WqxWriter().write(t.file("v2.wqx"));
  WqxWriter().version(3).write(t.file("v3.wqx"));
  // Three bytes, shorter than the magic itself: the probe has to answer false on a short read and
  // not compare bytes it never got.
  writeFile(t.file("short.wqx"), "WQX");
  ::mkdir(t.file("dir.wqx").c_str(), 0755);
  ::symlink(t.file("v2.wqx").c_str(), t.file("link.wqx").c_str());
  ::mkfifo(t.file("fifo.wqx").c_str(), 0644);
  EXPECT_TRUE(zo::isWqxV2File(t.file("v2.wqx")));
  // The link counts as a regular file because its target is one.
  EXPECT_TRUE(zo::isWqxV2File(t.file("link.wqx")));
  EXPECT_FALSE(zo::isWqxV2File(t.file("v3.wqx")));
  EXPECT_FALSE(zo::isWqxV2File(t.file("short.wqx")));
  EXPECT_FALSE(zo::isWqxV2File(t.file("dir.wqx")));
  // Opening a fifo for reading normally waits for a writer, and none ever comes here. A probe that
  // simply opened the path would block the whole run.
  EXPECT_FALSE(zo::isWqxV2File(t.file("fifo.wqx")));  // and it must not hang
  EXPECT_FALSE(zo::isWqxV2File(t.file("missing.wqx")));
  EXPECT_FALSE(zo::isWqxV2File(""));
}

// ------------------------------------------------------------------ unpacking

class Unpack : public ::testing::Test {
 protected:
  // Overwrites a root inherited from the environment; otherwise the unpack could land there and
  // the checks on dest would look in the wrong place.
  void SetUp() override { ::setenv("ZO_WQX_UNWRAP_ROOT", "", 1); }
  void TearDown() override { ::unsetenv("ZO_WQX_UNWRAP_ROOT"); }
  TempDir t;
  std::string container = t.file("avatar.wqx");
  std::string dest = t.file("avatar.zobundle");
  // Members are initialised in the order declared, so t must stay above container and dest, and
  // dest above marker.
  std::string marker = dest + ".wqx_unwrapped";
};

TEST_F(Unpack, WritesMembersAndTheMarkerOnce) {
  WqxWriter().add("manifest.json", "{}").add("a/b.bin", "bee").add("empty", "").write(container);
  const Resolved first = resolve(container);
  ASSERT_EQ(first.refusal, "");
  EXPECT_EQ(first.dir, dest);
  EXPECT_EQ(first.err, "[zo] unwrapped " + container + " -> " + dest + "\n");
  EXPECT_EQ(slurp(dest + "/a/b.bin"), "bee");
  EXPECT_EQ(slurp(dest + "/empty"), "");
  EXPECT_EQ(tree(dest), (std::set<std::string>{"manifest.json", "a", "a/b.bin", "empty"}));
  EXPECT_EQ(slurp(marker), expectedMarker(container, "avatar.wqx"));
  // The whole temporary directory is compared, not only the destination, so a stray work directory
  // or temporary file would fail here. The lock file stays after a successful unpack.
  EXPECT_EQ(tree(t.path()), (std::set<std::string>{"avatar.wqx", "avatar.zobundle", "avatar.zobundle.wqx_unwrapped",
                                                   "avatar.zobundle.wqx_lock",
                                                   "avatar.zobundle/manifest.json", "avatar.zobundle/a",
                                                   "avatar.zobundle/a/b.bin", "avatar.zobundle/empty"}));

  // Current: nothing printed, nothing written, a hand-placed file survives.
  writeFile(dest + "/by_hand", "h");
  struct stat before {};
  ::stat(marker.c_str(), &before);
  // Besides the container itself, its name without the extension leads to it, with or without a
  // trailing slash, although no file called avatar exists.
  for (const std::string& p : {container, t.file("avatar"), t.file("avatar/")}) {
    const Resolved again = resolve(p);
    EXPECT_EQ(again.dir, dest) << p;
    EXPECT_EQ(again.err, "") << p;
  }
  struct stat after {};
  ::stat(marker.c_str(), &after);
  // Two ways of rewriting the marker are told apart: writing in place would move the modification
  // time, and replacing the file by a new one would normally change the inode.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(dest + "/by_hand"), "h");
}

// No members is still a complete unpack: the directory has to exist and the marker has to be
// written, or the next resolve would start over.
TEST_F(Unpack, EmptyContainerGivesAnEmptyDirectory) {
  WqxWriter().write(container);
  const Resolved r = resolve(container);
  ASSERT_EQ(r.refusal, "");
  EXPECT_TRUE(tree(dest).empty());
  EXPECT_EQ(slurp(marker), expectedMarker(container, "avatar.wqx"));
}

TEST_F(Unpack, AChangedContainerIsUnpackedAgainWithoutDisturbingOpenFiles) {
  WqxWriter().add("old.bin", std::string(4096, 'o')).add("keep.bin", "1").write(container);
  ASSERT_EQ(resolve(container).refusal, "");
  // A live reader holds a mapping of an old member.
  const int fd = ::open((dest + "/old.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The mapping stays valid after the descriptor is closed and keeps the old file's contents alive
  // even once its name is gone.
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);

  WqxWriter().add("keep.bin", "2").add("new.bin", "n").write(container);
  bumpMtime(container, 1000000);
  const Resolved r = resolve(container);
  ASSERT_EQ(r.refusal, "");
  EXPECT_EQ(r.err, "[zo] unwrapped " + container + " -> " + dest + "\n");
  // old.bin is missing from the new container and must disappear: the directory is replaced as a
  // whole, not merged with what was there.
  EXPECT_EQ(tree(dest), (std::set<std::string>{"keep.bin", "new.bin"}));
  EXPECT_EQ(slurp(dest + "/keep.bin"), "2");
  EXPECT_EQ(slurp(marker), expectedMarker(container, "avatar.wqx"));
  // Reads the last mapped byte. Had the rebuild truncated old.bin in place, this access would
  // raise SIGBUS; had it overwritten the file, the value could differ.
  EXPECT_EQ(static_cast<const char*>(map)[4095], 'o');
  ::munmap(map, 4096);
  // No work directory is left beside the destination.
  EXPECT_EQ(tree(t.path()).count("avatar.zobundle.wqx_unwrapped"), 1u);
  for (const std::string& p : tree(t.path())) EXPECT_EQ(p.find(".unpack-"), std::string::npos) << p;

  // Touching alone is a change too.
  bumpMtime(container, 2000000);
  // The contents are the same as before, yet the unpack runs again: the decision rests on the
  // recorded stat data, and the members are not compared.
  EXPECT_NE(resolve(container).err, "");
}

TEST_F(Unpack, ALinkIsJudgedByWhatItPointsAt) {
  // The target has no .wqx extension. The destination is named after the link, link.zobundle,
  // while the numbers in the marker come from real.bin.
  const std::string target = t.file("real.bin");
  WqxWriter().add("x", "1").write(target);
  const std::string link = t.file("link.wqx");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(resolve(link).refusal, "");
  const std::string d = t.file("link.zobundle");
  EXPECT_EQ(slurp(d + "/x"), "1");
  EXPECT_EQ(slurp(d + ".wqx_unwrapped"), expectedMarker(link, "link.wqx"));
  // The link stays as it was; its target is rewritten.
  WqxWriter().add("x", "22").write(target);
  // Only the target's times move. Judged by its own stat data the link would look unchanged, and
  // the old contents would be kept.
  bumpMtime(target, 3000000);
  const Resolved r = resolve(link);
  ASSERT_EQ(r.refusal, "");
  EXPECT_EQ(slurp(d + "/x"), "22");
}

TEST_F(Unpack, TheUnpackedDirectoryResolvesThroughItsSiblingContainer) {
  const std::string c2 = t.file("ada.zobundle.wqx");
  const std::string d2 = t.file("ada.zobundle");
  WqxWriter().add("v", "1").write(c2);
  ASSERT_EQ(resolve(c2).dir, d2);
  // Given the directory, resolve looks for a container named like it plus .wqx. That works for
  // ada.zobundle.wqx, so the directory is refreshed when that container changes, even though the
  // caller never names the container.
  EXPECT_EQ(resolve(d2).dir, d2);
  WqxWriter().add("v", "2").write(c2);
  bumpMtime(c2, 4000000);
  const Resolved r = resolve(d2 + "/");
  EXPECT_EQ(r.dir, d2);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(slurp(d2 + "/v"), "2");

  // avatar.wqx unpacks to avatar.zobundle, whose sibling avatar.zobundle.wqx does not exist.
  WqxWriter().add("v", "1").write(container);
  ASSERT_EQ(resolve(container).refusal, "");
  // Without a sibling container the path is returned exactly as given, slash included, whereas the
  // refreshed path above came back without it.
  EXPECT_EQ(resolve(dest + "/").dir, dest + "/");
  ::unlink(c2.c_str());
  // Once the container is gone there is nothing to compare with, and the directory is used as it
  // stands.
  EXPECT_EQ(resolve(d2).dir, d2);
}

TEST_F(Unpack, OtherPathsComeBackAsGiven) {
  ::mkdir(t.file("plain").c_str(), 0755);
  // Neither a missing path nor an empty one is an error at this stage: the caller gets its own
  // string back, not even trimmed of slashes.
  for (const std::string& p : {t.file("plain//"), t.file("plain"), t.file("missing"), std::string()})
    EXPECT_EQ(resolve(p).dir, p);
  writeFile(t.file("notes.wqx"), "not a container");
  // The extension alone decides nothing; the contents have to be a version 2 container before
  // anything is unpacked.
  EXPECT_EQ(resolve(t.file("notes.wqx")).dir, t.file("notes.wqx"));
  // A container without the extension is unpacked too.
  WqxWriter().add("m", "1").write(t.file("bare"));
  EXPECT_EQ(resolve(t.file("bare")).dir, t.file("bare.zobundle"));
}

// The bad member stands between two good ones, so the test also shows that all names are checked
// before the first member is written: "first" must not reach the disk.
TEST_F(Unpack, UnsafeMemberNamesWriteNothing) {
  for (const std::string& bad : {std::string("../x"), std::string("/x"), std::string("\\x"), std::string(),
                                 std::string("a\0b", 3), std::string("sub/../../x"), std::string("a\\b")}) {
    TempDir root;
    const std::string c = root.file("c.wqx");
    WqxWriter().add("first", "1").add(bad, "evil").add("last", "2").write(c);
    const Resolved r = resolve(c);
    // The message carries the escaped form of the name, so a NUL or other control character does
    // not reach the terminal or log raw.
    EXPECT_EQ(r.refusal, c + ": refusing unsafe member name '" + zo::text::escapeControl(bad) + "'");
    // The lock file is already there when the container is refused, so it belongs to the expected
    // set even though nothing was unpacked.
    EXPECT_EQ(tree(root.path()), (std::set<std::string>{"c.wqx", "c.zobundle.wqx_lock"}))
        << zo::text::escapeControl(bad);
  }
}

TEST_F(Unpack, ATruncatedPayloadLeavesNoDirectory) {
  WqxWriter().add("ok", "1").raw("long", 8, 1u << 16).write(container);
  const Resolved r = resolve(container);
  EXPECT_EQ(r.refusal, container + ": truncated payload for member long");
  EXPECT_EQ(tree(t.path()), (std::set<std::string>{"avatar.wqx", "avatar.zobundle.wqx_lock"}));
}

TEST_F(Unpack, AFailedRebuildKeepsTheEarlierUnpack) {
  WqxWriter().add("m", "good").write(container);
  ASSERT_EQ(resolve(container).refusal, "");
  WqxWriter().add("m", "bad").raw("broken", 1u << 20, 1).write(container);
  bumpMtime(container, 5000000);
  // The rebuild fails before the old directory is replaced, so "good" is still readable. The
  // container's data no longer matches the marker, and a later resolve tries again.
  EXPECT_EQ(resolve(container).refusal, container + ": truncated payload for member broken");
  EXPECT_EQ(slurp(dest + "/m"), "good");
  // Fixed container: rebuilt.
  WqxWriter().add("m", "fixed").write(container);
  bumpMtime(container, 6000000);
  ASSERT_EQ(resolve(container).refusal, "");
  EXPECT_EQ(slurp(dest + "/m"), "fixed");
}

// A marker grown to gigabytes (sparse: no byte of it on disk) matches no container:
// the unpack is rebuilt without reading it.
TEST_F(Unpack, AHugeMarkerIsNotReadAndTheUnpackIsRebuilt) {
  WqxWriter().add("m", "good").write(container);
  ASSERT_EQ(resolve(container).refusal, "");
  // 2 << 30 is 2147483648 bytes, 2 GiB. truncate extends the file without writing data, so the
  // marker costs almost no disk space but would need that much memory if read whole.
  constexpr off_t kHugeMarker = off_t{2} << 30;
  ASSERT_EQ(::truncate(marker.c_str(), kHugeMarker), 0);
  // The child makes its own fixture: what the rebuild left is read there.
  const zo::test::ChildRun run = zo::test::inChild([&] {
    const std::string refusal = resolve(container).refusal;
    if (!refusal.empty()) return refusal;
    // The size is looked at before slurp, or a marker left at 2 GiB would be read into memory by
    // the test itself.
    if (fs::file_size(marker) > 4096) return std::string("the marker was not rewritten");
    const std::string now = slurp(marker);
    return (now == expectedMarker(container, "avatar.wqx") ? std::string("current") : now) + "|" + slurp(dest + "/m");
  });
  EXPECT_EQ(run.text, "current|good");
  // A negative growth stands for a child that died. It would pass the upper bound below, so it has
  // to be ruled out separately.
  EXPECT_GE(run.peakGrowthKiB, 0) << "the child died";
  // 64 << 10 KiB is 64 MiB, far below the 2 GiB a full read would take.
  EXPECT_LT(run.peakGrowthKiB, 64 << 10) << "the marker was read whole";
}

TEST_F(Unpack, SyntheticManifestIsSkippedOnlyWithinItsSizes) {
  const std::string tag = "{\"_wqx_synthetic_manifest\": true}";
  WqxWriter().add("manifest.json", tag).add("m", "1").write(container);
  ASSERT_EQ(resolve(container).refusal, "");
  EXPECT_EQ(tree(dest), std::set<std::string>{"m"});

  // One byte over 4 MiB (4194305): the tag is present, yet the manifest is written out like any
  // other member. Padding with spaces keeps the text valid JSON.
  const std::string big = tag + std::string((4u << 20) + 1 - tag.size(), ' ');
  const std::string c2 = t.file("big.wqx");
  WqxWriter().add("manifest.json", big).write(c2);
  ASSERT_EQ(resolve(c2).refusal, "");
  EXPECT_EQ(slurp(t.file("big.zobundle/manifest.json")).size(), big.size());

  // Exactly 4 MiB (4194304) is still skipped, so the limit is inclusive. The same tag in
  // sub/manifest.json has no effect, because only the manifest at the top of the container is
  // treated specially.
  const std::string atLimit = tag + std::string((4u << 20) - tag.size(), ' ');
  const std::string c3 = t.file("limit.wqx");
  WqxWriter().add("manifest.json", atLimit).add("sub/manifest.json", tag).write(c3);
  ASSERT_EQ(resolve(c3).refusal, "");
  EXPECT_EQ(tree(t.file("limit.zobundle")), (std::set<std::string>{"sub", "sub/manifest.json"}));
}

// The marker is what tells an earlier unpack from somebody's own directory. Without it a
// replacement would delete files that no container can bring back, so the unpack stops and names
// the marker it looked for.
TEST_F(Unpack, AForeignDirectoryIsRefusedAndKept) {
  ::mkdir(dest.c_str(), 0755);
  writeFile(dest + "/manifest.json", "hand-made");
  WqxWriter().add("manifest.json", "packed").write(container);
  const Resolved r = resolve(container);
  EXPECT_EQ(r.refusal, container + ": refusing to unpack into " + dest + ", which exists and carries no unwrap marker (" + marker + "); it was not made by an unpack and is left as it is");
  EXPECT_EQ(slurp(dest + "/manifest.json"), "hand-made");
  EXPECT_TRUE(fs::exists(container));
  // A plain file in the way is not ours either.
  TempDir t2;
  const std::string c2 = t2.file("x.wqx");
  WqxWriter().write(c2);
  writeFile(t2.file("x.zobundle"), "a file");
  // The same rule holds for a regular file at the destination, even when the container has no
  // members to write.
  EXPECT_NE(resolve(c2).refusal.find("carries no unwrap marker"), std::string::npos);
  EXPECT_EQ(slurp(t2.file("x.zobundle")), "a file");
}

TEST_F(Unpack, TheContainerItselfIsNeverReplaced) {
  // "avatar.zobundle" is the container and would be its own destination.
  const std::string self = t.file("ada.zobundle");
  WqxWriter().add("m", "1").write(self);
  // The marker is planted so that the refusal for a missing marker cannot apply. What remains to
  // stop the unpack is the comparison of the destination with the container.
  writeFile(self + ".wqx_unwrapped", "wqx-unwrapped.v2 stale");
  const Resolved r = resolve(self);
  EXPECT_EQ(r.refusal, self + ": refusing to unpack over the container itself (" + self + "); give the container a name ending in .wqx or set ZO_WQX_UNWRAP_ROOT");
  EXPECT_TRUE(zo::isWqxV2File(self));

  // A container inside the directory it would replace.
  TempDir root;
  ::mkdir(root.file("b.zobundle").c_str(), 0755);
  const std::string inner = root.file("b.zobundle/b.wqx");
  WqxWriter().add("m", "1").write(inner);
  writeFile(root.file("b.zobundle.wqx_unwrapped"), "wqx-unwrapped.v2 stale");
  // With this root the destination becomes b.zobundle under root, the very directory that holds
  // b.wqx. Replacing it would remove the container along with it.
  ScopedEnv env("ZO_WQX_UNWRAP_ROOT", root.path().c_str());
  EXPECT_NE(resolve(inner).refusal.find("refusing to unpack over the container itself"), std::string::npos);
  EXPECT_TRUE(zo::isWqxV2File(inner));
}

TEST_F(Unpack, UnpacksUnderTheConfiguredRoot) {
  TempDir root;
  // Neither deep nor deep/er exists yet, so the unpack has to create both levels.
  const std::string where = root.file("deep/er");
  ScopedEnv env("ZO_WQX_UNWRAP_ROOT", where.c_str());
  WqxWriter().add("m", "1").write(container);
  const Resolved r = resolve(container);
  ASSERT_EQ(r.refusal, "");
  EXPECT_EQ(r.dir, where + "/avatar.zobundle");
  EXPECT_EQ(slurp(where + "/avatar.zobundle/m"), "1");
  EXPECT_TRUE(fs::exists(where + "/avatar.zobundle.wqx_unwrapped"));
  EXPECT_TRUE(fs::exists(where + "/avatar.zobundle.wqx_lock"));
  // Marker and lock follow the destination to the root. The container's own directory gains
  // nothing, so it need not be writable for the unpack.
  EXPECT_EQ(tree(t.path()), std::set<std::string>{"avatar.wqx"});
}

// The resolve's refusal in a child whose files may grow to 1 MiB at most: an unpack
// that writes more than that fails there (EFBIG) instead of filling the disk every
// test shares.
std::string refusalWithFilesUpTo1MiB(const std::string& container) {
  // The limit holds for a whole process, hence the child: the test process must not be restricted.
  // By default SIGXFSZ kills a process that writes past the limit; ignoring it makes the write
  // return EFBIG, which the unpack can report as a refusal.
  zo::test::Siblings child(1, [&](zo::test::Siblings::Child&) {
    const struct rlimit lim = {1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::signal(SIGXFSZ, SIG_IGN);
    return resolve(container).refusal;
  });
  child.release();
  return child.finish()[0].text;
}

TEST_F(Unpack, MembersLargerThanTheFreeSpaceAreRefusedBeforeWriting) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(t.path().c_str(), &vfs), 0);
  // The cast comes first so that blocks times block size is computed in 64 bits.
  const uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (freeBytes > (uint64_t{4} << 40)) GTEST_SKIP() << "too much free space for a sparse container to claim";
  // A sparse container (no byte of its payload on disk) whose one member needs
  // twice the free space, so that others freeing space meanwhile cannot let it fit.
  const uint64_t need = 2 * freeBytes + (uint64_t{1} << 30);
  WqxWriter probe;
  // The payload has to start right after the table, but its offset is part of the table. Offsets
  // have a fixed width, so a first writer with offset 0 gives the same table size: 8 + 2 + 3 + 16
  // = 29 bytes for "big".
  const uint64_t table = probe.raw("big", 0, need).tableBytes();
  WqxWriter().raw("big", table, need).write(container);
  // Extends the file to the end of the claimed payload. Otherwise the member would be refused as
  // truncated and the check on free space would not be reached.
  ASSERT_EQ(::truncate(container.c_str(), static_cast<off_t>(table + need)), 0);
  const std::string refusal = refusalWithFilesUpTo1MiB(container);
  // The match stops before the number of free bytes, which may have changed since statvfs was
  // called above.
  EXPECT_NE(refusal.find(container + ": members need " + std::to_string(need) + " bytes, more than the "),
            std::string::npos)
      << refusal;
  EXPECT_EQ(tree(t.path()), (std::set<std::string>{"avatar.wqx", "avatar.zobundle.wqx_lock"}));
}

// A write that fails (the disk full, here a file size limit) is refused with its
// cause and the path written: the work directory's member, not the destination's.
TEST_F(Unpack, AFailedWriteNamesItsCauseAndThePathWritten) {
  // "small" fits under the 1 MiB limit and "big", at 2 MiB, does not. The failure therefore comes
  // when the work directory already holds a file, and the final check shows that it is removed
  // with its contents.
  WqxWriter().add("small", "s").add("big", std::string(2 << 20, 'b')).write(container);
  const std::string refusal = refusalWithFilesUpTo1MiB(container);
  // A pattern is needed because the six characters at the end of the work directory's name are not
  // known beforehand. regex_match has to match the whole text, so nothing may follow the cause.
  EXPECT_TRUE(std::regex_match(refusal, std::regex("short write materialising " + t.path() +
                                                   "/\\.avatar\\.zobundle\\.unpack-[A-Za-z0-9]{6}/big \\(File too large\\)")))
      << refusal;
  EXPECT_EQ(tree(t.path()), (std::set<std::string>{"avatar.wqx", "avatar.zobundle.wqx_lock"}));
}

// The marker records the container's change time, which no owner can set back: a
// container rewritten at the same size with its modification time restored is
// unpacked again, and a marker of the earlier form (without it) is rebuilt once.
TEST_F(Unpack, AContainerRewrittenWithItsTimesSetBackIsUnpackedAgain) {
  WqxWriter().add("m", "aaaa").write(container);
  ASSERT_EQ(resolve(container).refusal, "");
  struct stat before {};
  ASSERT_EQ(::stat(container.c_str(), &before), 0);
  WqxWriter().add("m", "bbbb").write(container);  // the same size
  // The order utimensat expects is access time, then modification time. The call itself updates
  // the change time, which is the difference left for the marker to detect.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, container.c_str(), times, 0), 0);
  const Resolved again = resolve(container);
  ASSERT_EQ(again.refusal, "");
  EXPECT_EQ(again.err, "[zo] unwrapped " + container + " -> " + dest + "\n");
  EXPECT_EQ(slurp(dest + "/m"), "bbbb");
  // The earlier form: the same fields without the change time.
  const std::string current = slurp(marker);
  // The change time is the last field, so cutting at the last space leaves a text that ends with
  // the inode.
  writeFile(marker, current.substr(0, current.rfind(' ')));
  EXPECT_NE(resolve(container).err, "") << "an earlier marker is rebuilt";
  EXPECT_EQ(slurp(marker), expectedMarker(container, "avatar.wqx"));
  // The rebuild wrote the marker in its current form, so this resolve finds it up to date and
  // prints nothing.
  EXPECT_EQ(resolve(container).err, "") << "once";
  EXPECT_EQ(slurp(dest + "/m"), "bbbb");
}

TEST_F(Unpack, ConcurrentResolvesUnpackOnce) {
  WqxWriter().add("m", std::string(1 << 20, 'm')).write(container);
  // Sized before the threads start, so the elements never move and each thread writes only its own
  // slot without a lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // One capture spans all threads, which therefore call resolveBundlePath directly and not through
  // resolve, whose captures would be one per call. A refusal in a thread would go uncaught and end
  // the process.
  StderrCapture cap;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = zo::resolveBundlePath(container); });
  for (auto& th : threads) th.join();
  // Read after the joins, when no thread can print any more. Exactly one line means that one
  // thread unpacked and the other seven found the marker current.
  const std::string err = cap.take();
  for (const std::string& g : got) EXPECT_EQ(g, dest);
  EXPECT_EQ(err, "[zo] unwrapped " + container + " -> " + dest + "\n");
}

}  // namespace
