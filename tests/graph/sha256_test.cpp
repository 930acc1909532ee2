// SHA-256 on every build of its compression function this processor runs, each
// pinned in turn (the portable one, the vectorised schedule on every instruction-set
// target, the hash instructions): the FIPS 180-4 vectors, Python's hashlib on every
// length from 0 to 300 and around 1 MiB at aligned and unaligned starts, updates
// split across block boundaries, and the compression of exact-size runs of blocks
// against the portable reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "graph/zo_sha256.h"
#include "graph/zo_sha256_blocks.h"
#include "support/fixture.h"
#include "support/kernel_targets.h"
#include "zo/zo_graph.hpp"

namespace zo {
namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
  return b;
}

std::string hexOf(const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Runs fn(path) with every Sha256 pinned to each supported build in turn, the
// vectorised schedule once per instruction-set target.
template <class Fn>
void forEachBlockPath(Fn&& fn) {
  for (const sha256::BlockPath& path : sha256::blockPaths()) {
    if (!path.supported()) continue;
    SCOPED_TRACE(path.name);
    sha256::useBlocksForTest(path.blocks);
    if (path.blocks == sha256::scheduledBlocks)
      test::forEachTarget([&](int64_t) { fn(path); });
    else
      fn(path);
  }
  sha256::useBlocksForTest(nullptr);
}

// 0 to 300 covers every padding shape (55, 56, 63, 64, 119, 120 bytes among them)
// over several blocks and groups of blocks; 1 MiB - 1, 1 MiB and 1 MiB + 1 cover long
// runs of whole blocks with each kind of tail.
std::vector<size_t> testLengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {(size_t{1} << 20) - 1, size_t{1} << 20, (size_t{1} << 20) + 1}) lengths.push_back(n);
  return lengths;
}

TEST(Sha256, EveryBuildGivesHashlibsDigests) {
  const std::vector<size_t> lengths = testLengths();
  const std::vector<size_t> starts = {0, 1, 3};  // the message at an aligned and at unaligned addresses
  const auto bytes = pattern(lengths.back() + starts.back());
  test::TempDir dir;
  test::writeFile(dir.file("bytes"), bytes.data(), bytes.size());
  std::string lengthList, startList;
  for (size_t n : lengths) lengthList += (lengthList.empty() ? "" : ",") + std::to_string(n);
  for (size_t s : starts) startList += (startList.empty() ? "" : ",") + std::to_string(s);
  int builds = 0;
  forEachBlockPath([&](const sha256::BlockPath&) {
    std::string ours;
    for (size_t s : starts)
      for (size_t n : lengths) ours += sha256Hex(bytes.data() + s, n) + "\n";
    test::writeFile(dir.file("ours.txt"), ours);
    ASSERT_TRUE(test::runPython(R"PY(
import sys, hashlib
d, lengths, starts = sys.argv[1], [int(x) for x in sys.argv[2].split(",")], [int(x) for x in sys.argv[3].split(",")]
data = open(d + "/bytes", "rb").read()
ours = open(d + "/ours.txt").read().split()
assert len(ours) == len(lengths) * len(starts)
i = 0
for s in starts:
    for n in lengths:
        want = hashlib.sha256(data[s:s + n]).hexdigest()
        assert ours[i] == want, (s, n, ours[i], want)
        i += 1
)PY",
                                {dir.path(), lengthList, startList}));
    ++builds;
  });
  EXPECT_GE(builds, 2);
}

TEST(Sha256, EveryBuildGivesTheFipsVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  forEachBlockPath([&](const sha256::BlockPath&) {
    for (const Vector& v : vectors) {
      // An exact-size copy, so that the sanitizer sees any read past the message.
      test::ExactBuffer<char> message(v.message.size());
      std::copy(v.message.begin(), v.message.end(), message.begin());
      EXPECT_EQ(sha256Hex(message.data(), message.size()), v.digest) << v.message.size();
    }
  });
}

TEST(Sha256, IncrementalUpdatesEqualTheWholeOnEveryBuild) {
  const auto bytes = pattern(1000);
  forEachBlockPath([&](const sha256::BlockPath&) {
    const std::string whole = sha256Hex(bytes.data(), bytes.size());
    for (size_t chunk : {1, 7, 63, 64, 65, 200, 1000}) {
      Sha256 h;
      for (size_t i = 0; i < bytes.size(); i += chunk) h.update(bytes.data() + i, std::min(chunk, bytes.size() - i));
      EXPECT_EQ(hexOf(h.finish()), whole) << chunk;
    }
  });
}

// The compression function itself on runs of 0 to 40 blocks (every partial group of
// up to 16 blocks, and several whole groups), from any state, in buffers that end
// where the run ends, at aligned and unaligned starts.
TEST(Sha256, EveryBuildCompressesAsThePortableReference) {
  std::mt19937 rng(52);
  forEachBlockPath([&](const sha256::BlockPath& path) {
    if (path.blocks == sha256::portableBlocks) return;
    for (size_t blocks = 0; blocks <= 40; ++blocks)
      for (size_t start : {0, 1, 2, 3, 5}) {
        test::ExactBuffer<uint8_t> buffer(start + 64 * blocks);
        for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
        uint32_t want[8], got[8];
        for (int i = 0; i < 8; ++i) want[i] = got[i] = static_cast<uint32_t>(rng());
        sha256::portableBlocks(want, buffer.data() + start, blocks);
        path.blocks(got, buffer.data() + start, blocks);
        EXPECT_TRUE(std::equal(got, got + 8, want)) << blocks << " blocks from offset " << start;
      }
  });
}

TEST(Sha256, TheHashInstructionsAreChosenWhereThisProcessorHasThem) {
  const auto paths = sha256::blockPaths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_STREQ(paths[0].name, "portable");
  EXPECT_EQ(paths[1].blocks, sha256::scheduledBlocks);
  sha256::BlocksFn want = sha256::scheduledBlocks;
  for (const sha256::BlockPath& path : paths.subspan(2))
    if (path.supported()) {
      want = path.blocks;
      break;
    }
  EXPECT_EQ(sha256::bestBlocks(), want);
}

// No processor here may lack the hash instructions, so the choice is also made from
// tables of builds of which none, or only a later one, is supported.
TEST(Sha256, TheVectorScheduleIsChosenWhereNoHashInstructionsAre) {
  const auto no = [] { return false; };
  const auto yes = [] { return true; };
  const sha256::BlockPath none[] = {{"first", no, sha256::portableBlocks}, {"second", no, sha256::portableBlocks}};
  EXPECT_EQ(sha256::chooseBlocks(none), sha256::scheduledBlocks);
  EXPECT_EQ(sha256::chooseBlocks({}), sha256::scheduledBlocks);
  const sha256::BlockPath later[] = {{"first", no, sha256::scheduledBlocks}, {"second", yes, sha256::portableBlocks}};
  EXPECT_EQ(sha256::chooseBlocks(later), sha256::portableBlocks);
}

}  // namespace
}  // namespace zo
