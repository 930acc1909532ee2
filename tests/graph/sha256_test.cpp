// SHA-256 against Python's hashlib on the same bytes, at the lengths where the
// padding changes shape, and incrementally across block boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/zo_sha256.h"
#include "support/fixture.h"
#include "zo/zo_graph.hpp"

namespace zo {
namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
  return b;
}

TEST(Sha256, MatchesHashlibAtPaddingBoundaries) {
  const std::vector<size_t> lengths = {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1 << 20};
  test::TempDir dir;
  std::string args, ours;
  for (size_t n : lengths) {
    const auto bytes = pattern(n);
    const std::string path = dir.file("b" + std::to_string(n));
    test::writeFile(path, bytes.data(), bytes.size());
    ours += sha256Hex(bytes.data(), bytes.size()) + "\n";
  }
  test::writeFile(dir.file("ours.txt"), ours);
  std::string list;
  for (size_t n : lengths) list += (list.empty() ? "" : ",") + std::to_string(n);
  ASSERT_TRUE(test::runPython(R"PY(
import sys, hashlib
d, lengths = sys.argv[1], [int(x) for x in sys.argv[2].split(",")]
ours = open(d + "/ours.txt").read().split()
for n, got in zip(lengths, ours):
    want = hashlib.sha256(open("%s/b%d" % (d, n), "rb").read()).hexdigest()
    assert got == want, (n, got, want)
assert len(ours) == len(lengths)
)PY",
                              {dir.path(), list}));
}

TEST(Sha256, FipsVectorsAndIncrementalUpdates) {
  EXPECT_EQ(sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto bytes = pattern(1000);
  const std::string whole = sha256Hex(bytes.data(), bytes.size());
  for (size_t chunk : {1, 7, 63, 64, 65, 200}) {
    Sha256 h;
    for (size_t i = 0; i < bytes.size(); i += chunk) h.update(bytes.data() + i, std::min(chunk, bytes.size() - i));
    std::string hex;
    for (uint8_t b : h.finish()) {
      static const char* kHex = "0123456789abcdef";
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    EXPECT_EQ(hex, whole) << chunk;
  }
}

}  // namespace
}  // namespace zo
