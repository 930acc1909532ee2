// SHA-256 on every build of its compression function this processor runs (the
// portable one and the hash instructions): the FIPS 180-4 vectors, Python's hashlib
// on every length from 0 to 300 and around 1 MiB, and updates split across block
// boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/zo_sha256.h"
#include "graph/zo_sha256_blocks.h"
#include "support/fixture.h"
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

// Runs fn with every Sha256 pinned to each supported build in turn.
template <class Fn>
void forEachBlockPath(Fn&& fn) {
  for (const sha256::BlockPath& path : sha256::blockPaths()) {
    if (!path.supported()) continue;
    SCOPED_TRACE(path.name);
    sha256::useBlocksForTest(path.blocks);
    fn();
  }
  sha256::useBlocksForTest(nullptr);
}

// 0 to 300 covers every padding shape over several blocks; 1 MiB - 1, 1 MiB and
// 1 MiB + 1 cover long runs of whole blocks with each kind of tail.
std::vector<size_t> testLengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {(size_t{1} << 20) - 1, size_t{1} << 20, (size_t{1} << 20) + 1}) lengths.push_back(n);
  return lengths;
}

TEST(Sha256, EveryBuildGivesHashlibsDigests) {
  const std::vector<size_t> lengths = testLengths();
  const auto bytes = pattern(lengths.back());
  test::TempDir dir;
  test::writeFile(dir.file("bytes"), bytes.data(), bytes.size());
  std::string list;
  for (size_t n : lengths) list += (list.empty() ? "" : ",") + std::to_string(n);
  int builds = 0;
  forEachBlockPath([&] {
    std::string ours;
    for (size_t n : lengths) ours += sha256Hex(bytes.data(), n) + "\n";
    test::writeFile(dir.file("ours.txt"), ours);
    ASSERT_TRUE(test::runPython(R"PY(
import sys, hashlib
d, lengths = sys.argv[1], [int(x) for x in sys.argv[2].split(",")]
data = open(d + "/bytes", "rb").read()
ours = open(d + "/ours.txt").read().split()
assert len(ours) == len(lengths)
for n, got in zip(lengths, ours):
    want = hashlib.sha256(data[:n]).hexdigest()
    assert got == want, (n, got, want)
)PY",
                                {dir.path(), list}));
    ++builds;
  });
  EXPECT_GE(builds, 1);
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
  forEachBlockPath([&] {
    for (const Vector& v : vectors)
      EXPECT_EQ(sha256Hex(v.message.data(), v.message.size()), v.digest) << v.message.size();
  });
}

TEST(Sha256, IncrementalUpdatesEqualTheWholeOnEveryBuild) {
  const auto bytes = pattern(1000);
  forEachBlockPath([&] {
    const std::string whole = sha256Hex(bytes.data(), bytes.size());
    for (size_t chunk : {1, 7, 63, 64, 65, 200, 1000}) {
      Sha256 h;
      for (size_t i = 0; i < bytes.size(); i += chunk) h.update(bytes.data() + i, std::min(chunk, bytes.size() - i));
      EXPECT_EQ(hexOf(h.finish()), whole) << chunk;
    }
  });
}

TEST(Sha256, TheHashInstructionsAreChosenWhereThisProcessorHasThem) {
  const auto paths = sha256::blockPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_STREQ(paths[0].name, "portable");
  sha256::BlocksFn want = paths[0].blocks;
  for (const sha256::BlockPath& path : paths.subspan(1))
    if (path.supported()) {
      want = path.blocks;
      break;
    }
  EXPECT_EQ(sha256::bestBlocks(), want);
}

}  // namespace
}  // namespace zo
