/*
 * Checks that zo::file::readExact and Mapping::openExact accept the same paths and report the same
 * Failure when they refuse one. The first test passes rows of path, size and Outcome to
 * expectBoth, which makes both calls on the path. The second test compares the bytes that
 * successful calls deliver.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/zo_file.h"
#include "support/fixture.h"

namespace {

using zo::file::Failure;
using Step = Failure::Step;

// What an exact-size read and an exact-size map of the same path report.
struct Outcome {
  bool ok;
  Step step;
  bool wrongSize;
  bool notRegular;
};

// On success only the two sizes are compared, so step and the flags in want matter just for
// refusals. A refused map must also be left empty.
void expectBoth(const std::string& path, uint64_t bytes, const Outcome& want) {
  std::vector<uint8_t> read;
  Failure readWhy;
  EXPECT_EQ(zo::file::readExact(path, bytes, read, &readWhy), want.ok) << path;
  zo::file::Mapping map;
  Failure mapWhy;
  EXPECT_EQ(map.openExact(path, bytes, &mapWhy), want.ok) << path;
  if (want.ok) {
    EXPECT_EQ(read.size(), bytes);
    EXPECT_EQ(map.size(), bytes);
    return;
  }
  for (const Failure& why : {readWhy, mapWhy}) {
    EXPECT_EQ(why.step, want.step) << path;
    EXPECT_EQ(why.wrongSize, want.wrongSize) << path;
    EXPECT_EQ(why.notRegular, want.notRegular) << path;
  }
  EXPECT_TRUE(map.empty());
}

TEST(File, ExactSizeCallsRefuseEveryOtherSizeAndKind) {
  zo::test::TempDir dir;
  zo::test::writeFile(dir.file("four"), "abcd");
  zo::test::writeFile(dir.file("none"), "");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // must not block the open

  expectBoth(dir.file("four"), 4, {true, Step::open, false, false});
  expectBoth(dir.file("none"), 0, {true, Step::open, false, false});
  expectBoth(dir.file("four"), 3, {false, Step::inspect, true, false});
  expectBoth(dir.file("four"), 5, {false, Step::inspect, true, false});
  expectBoth(dir.file("none"), 1, {false, Step::inspect, true, false});
  expectBoth(dir.file("fifo"), 0, {false, Step::inspect, false, true});
  // A directory's own stat size need not be 0, yet wrongSize must stay false: for anything but a
  // regular file the kind is reported, not the size.
  expectBoth(dir.path(), 0, {false, Step::inspect, false, true});
  expectBoth(dir.file("absent"), 0, {false, Step::open, false, false});
}

TEST(File, ExactMapHoldsTheBytesAndAnEmptyFileMapsNothing) {
  zo::test::TempDir dir;
  zo::test::writeFile(dir.file("four"), "abcd");
  zo::test::writeFile(dir.file("none"), "");
  zo::file::Mapping map;
  ASSERT_TRUE(map.openExact(dir.file("four"), 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), "abcd");
  // Reopens the Mapping that still holds the four bytes. They must be dropped even though an empty
  // file gives nothing to map, or data() would not be null.
  ASSERT_TRUE(map.openExact(dir.file("none"), 0));
  EXPECT_EQ(map.data(), nullptr);
  EXPECT_TRUE(map.empty());

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(zo::file::readExact(dir.file("four"), 4, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
}

}  // namespace
