// Members that trade places with a link out of the bundle (renameat2
// RENAME_EXCHANGE) while they are read: every read yields the member's own bytes
// or a refusal, never the file outside, whichever moment the swap hits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bundle/zo_member_io.h"
#include "capi/capi_fixture.h"
#include "support/name_swapper.h"

namespace zo::test {
namespace {

BundlePlan framePlan(uint64_t seed) {
  BundlePlan p = capiPlan();
  p.seed = seed;
  p.driverVideo = false;
  p.frameDir = true;
  return p;
}

// A link at `at` (replacing what is there) to `target`.
void plantLink(const std::string& at, const std::string& target) {
  ::unlink(at.c_str());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// The readers every member goes through: a text, an exact read and a map.
TEST(MemberSwaps, AMemberSwappedForALinkOutNeverYieldsTheBytesOutside) {
  constexpr int kRounds = 2000;
  const CapiBundle b;
  const std::string member = b.path("manifest.json");
  const std::vector<uint8_t> insideBytes = readFile(member);
  const std::string inside(insideBytes.begin(), insideBytes.end());
  std::string decoy = inside;
  for (char& c : decoy) c = c == '4' ? '5' : c;  // the same size, other numbers
  ASSERT_NE(decoy, inside);
  writeFile(b.tmp.file("decoy.json"), decoy);
  for (const std::string& target : {b.tmp.file("decoy.json"), std::string("../decoy.json")}) {
    SCOPED_TRACE(target);
    plantLink(b.path("swap"), target);
    const NameSwapper swapper(member, b.path("swap"));
    for (int i = 0; i < kRounds; ++i) {
      try {
        ASSERT_EQ(member::readText(file::openRoot(b.dir()), "manifest.json"), inside) << "round " << i;
      } catch (const std::runtime_error&) {
      }
      try {
        const std::vector<uint8_t> got = member::readExact(file::openRoot(b.dir()), "manifest.json", inside.size());
        ASSERT_EQ(std::string(got.begin(), got.end()), inside) << "round " << i;
      } catch (const std::runtime_error&) {
      }
      try {
        const member::MappedFile m = member::mapFile(file::openRoot(b.dir()), "manifest.json", inside.size());
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), inside) << "round " << i;
      } catch (const std::runtime_error&) {
      }
    }
  }
}

// The frame of the driver a context hands the host: a JPEG frame of the bundle, and
// then its directory, trade places with a link to another bundle's frame.
TEST(MemberSwaps, AFrameSwappedForALinkOutNeverShowsThePixelsOutside) {
  constexpr int kRounds = 200;  // each round opens a context, whose frame source a refusal ends
  const CapiBundle b(framePlan(1));
  const CapiBundle other(framePlan(2));
  const std::string frame = "target_frames/frame_000002.jpg";
  std::vector<uint8_t> inside;
  {
    Ctx ctx = openCtx(b.dir());
    ASSERT_TRUE(ctx);
    const uint8_t* px = zo_target_frame(ctx.get(), 2);
    ASSERT_NE(px, nullptr) << zo_last_error();
    inside.assign(px, px + rgbBytes(ctx.get()));
    Ctx outside = openCtx(other.dir());
    ASSERT_TRUE(outside);
    const uint8_t* opx = zo_target_frame(outside.get(), 2);
    ASSERT_NE(opx, nullptr) << zo_last_error();
    ASSERT_NE(std::vector<uint8_t>(opx, opx + inside.size()), inside);
  }
  const std::string outsideFrame = b.tmp.file("other_frame.jpg");
  const std::vector<uint8_t> otherBytes = readFile(other.path(frame));
  writeFile(outsideFrame, otherBytes.data(), otherBytes.size());
  for (const std::string& target : {outsideFrame, std::string("../../other_frame.jpg")}) {
    SCOPED_TRACE(target);
    plantLink(b.path("target_frames/swap"), target);  // beside the frame: the swap trades its own name
    const NameSwapper swapper(b.path(frame), b.path("target_frames/swap"));
    for (int i = 0; i < kRounds; ++i) {
      Ctx ctx(zo_create(b.dir().c_str(), "probe", 1, nullptr), zo_destroy);
      if (!ctx) continue;
      const uint8_t* px = zo_target_frame(ctx.get(), 2);
      if (!px) continue;
      ASSERT_EQ(std::vector<uint8_t>(px, px + inside.size()), inside) << "round " << i;
    }
  }
  // The directory in the middle of the frame's path trades places with a link to
  // the other bundle's frame directory.
  plantLink(b.path("frames_swap"), other.path("target_frames"));
  const NameSwapper swapper(b.path("target_frames"), b.path("frames_swap"));
  for (int i = 0; i < kRounds; ++i) {
    Ctx ctx(zo_create(b.dir().c_str(), "probe", 1, nullptr), zo_destroy);
    if (!ctx) continue;
    const uint8_t* px = zo_target_frame(ctx.get(), 2);
    if (!px) continue;
    ASSERT_EQ(std::vector<uint8_t>(px, px + inside.size()), inside) << "directory round " << i;
  }
}

// A video member, read by FFmpeg through the member's descriptor: the streamed
// prior trades places with a link to another bundle's prior.
TEST(MemberSwaps, AVideoMemberSwappedForALinkOutNeverDecodesTheVideoOutside) {
  constexpr int kRounds = 150;
  BundlePlan plan = capiPlan();
  const CapiBundle b(plan);
  plan.seed = 2;
  const CapiBundle other(plan);
  const auto firstRow = [](const std::string& dir, std::vector<uint8_t>* row) {
    zo_prior* p = zo_prior_open(dir.c_str(), 2, 0);
    if (!p) return false;
    row->assign(zo_prior_row_bytes(p), 0);
    const int ok = zo_prior_row(p, 0, row->data(), row->size());
    zo_prior_close(p);
    return ok == 1;
  };
  std::vector<uint8_t> inside, outside;
  ASSERT_TRUE(firstRow(b.dir(), &inside)) << zo_last_error();
  ASSERT_TRUE(firstRow(other.dir(), &outside)) << zo_last_error();
  ASSERT_NE(inside, outside);
  const std::vector<uint8_t> otherBytes = readFile(other.path("P_hevc.mov"));
  writeFile(b.tmp.file("other_prior.mov"), otherBytes.data(), otherBytes.size());
  for (const std::string& target : {b.tmp.file("other_prior.mov"), std::string("../other_prior.mov")}) {
    SCOPED_TRACE(target);
    plantLink(b.path("swap"), target);
    const NameSwapper swapper(b.path("P_hevc.mov"), b.path("swap"));
    for (int i = 0; i < kRounds; ++i) {
      std::vector<uint8_t> row;
      if (!firstRow(b.dir(), &row)) continue;
      ASSERT_EQ(row, inside) << "round " << i;
    }
  }
}

}  // namespace
}  // namespace zo::test
