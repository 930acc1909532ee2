// Files read up to a cap, at the cap and one byte past it, through the functions
// that read them: an unpack marker at its cap is still read (the unpack stays
// current) and one byte more is not (the unpack is rebuilt); a manifest at the text
// members' cap opens its context and one byte more is refused with its size.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bundle/zo_member_io.h"
#include "capi/capi_fixture.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// A marker is one short line; what a reader may take is capped at 4 KiB.
constexpr size_t kMarkerCap = 4096;

// Reads back a file this test or the unpack wrote, refusing one of more than
// maxBytes before it is read.
std::string readWhole(const std::string& path, uintmax_t maxBytes) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  EXPECT_LE(size, maxBytes) << path;
  if (ec || size > maxBytes) return {};
  const std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// text with trailing white space cut, padded with spaces and a final newline to
// exactly `bytes`: the same text to a reader that trims, or to a JSON parser.
std::string paddedTo(std::string text, size_t bytes) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  EXPECT_LT(text.size() + 1, bytes);
  text.resize(bytes - 1, ' ');
  text.push_back('\n');
  return text;
}

std::string resolved(const std::string& container) {
  std::vector<char> out(4096, '\0');
  EXPECT_EQ(zo_bundle_resolve_handle(container.c_str(), out.data(), out.size()), 1) << zo_last_error();
  return out.data();
}

TEST(SizeCaps, AnUnpackMarkerAtItsCapIsReadAndOneByteMoreIsNot) {
  TempDir tmp;
  const std::string container = tmp.file("b.wqx");
  packBundle(directorBundle().dir(), container);
  const std::string dir = resolved(container);
  const std::string marker = dir + ".wqx_unwrapped";
  const std::string current = readWhole(marker, kMarkerCap);  // the unpack's marker is one short line
  ASSERT_FALSE(current.empty());
  const std::string byHand = dir + "/by_hand";
  writeFile(byHand, "h");

  writeFile(marker, paddedTo(current, kMarkerCap));
  EXPECT_EQ(resolved(container), dir);
  EXPECT_TRUE(fs::exists(byHand)) << "a marker of exactly 4 KiB was not read: the unpack was rebuilt";

  writeFile(marker, paddedTo(current, kMarkerCap + 1));
  EXPECT_EQ(resolved(container), dir);
  EXPECT_FALSE(fs::exists(byHand)) << "a marker one byte past its cap still matched";
  EXPECT_EQ(readWhole(marker, kMarkerCap), current) << "the rebuild writes its marker afresh";
  EXPECT_TRUE(fs::is_regular_file(dir + "/manifest.json"));
}

TEST(SizeCaps, AManifestAtTheTextMembersCapOpensAndOneByteMoreIsRefused) {
  TempDir tmp;
  const std::string dir = tmp.file("bundle");
  fs::copy(directorBundle().dir(), dir, fs::copy_options::recursive);
  const auto cap = static_cast<size_t>(member::kMaxTextBytes);
  // The fixture's manifest, which any reader of the bundle would refuse past the cap.
  const std::string manifest = readWhole(dir + "/manifest.json", cap);

  writeFile(dir + "/manifest.json", paddedTo(manifest, cap));
  {
    Ctx ctx(zo_create(dir.c_str(), "probe", 1, nullptr), zo_destroy);
    EXPECT_TRUE(ctx) << "a manifest of exactly 64 MiB: " << zo_last_error();
  }

  writeFile(dir + "/manifest.json", paddedTo(manifest, cap + 1));
  Ctx ctx(zo_create(dir.c_str(), "probe", 1, nullptr), zo_destroy);
  EXPECT_FALSE(ctx);
  EXPECT_NE(std::string(zo_last_error()).find("holds " + std::to_string(cap + 1) +
                                               " bytes, more than the 64 MiB a text member may hold"),
            std::string::npos)
      << zo_last_error();
}

}  // namespace
}  // namespace zo::test
