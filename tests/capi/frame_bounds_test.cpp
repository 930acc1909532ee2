// What a driver frame may cost a pull: a compressed frame is bounded by the canvas
// it decodes to before it is read. Each case runs in a child, which measures its
// peak growth; huge members are sparse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "capi/capi_fixture.h"
#include "support/child_run.h"

namespace zo::test {
namespace {

// zo_target_frame of source frame si on a context of b: "(pulled)" or the refusal,
// the bundle's directory shown as DIR.
std::string pullText(const CapiBundle& b, int si) {
  Ctx ctx(zo_create(b.dir().c_str(), "probe", 1, nullptr), zo_destroy);
  std::string text = !ctx ? zo_last_error() : zo_target_frame(ctx.get(), si) ? "(pulled)" : zo_last_error();
  for (size_t at; (at = text.find(b.dir())) != std::string::npos;) text.replace(at, b.dir().size(), "DIR");
  return text;
}

TEST(FrameBounds, ACompressedFrameIsBoundedByItsCanvasBeforeItIsRead) {
  BundlePlan plan = capiPlan();
  plan.frameDir = true;
  const uint64_t rgb = static_cast<uint64_t>(plan.width) * static_cast<uint64_t>(plan.height) * 3;
  const uint64_t bound = 2 * rgb + (1u << 20);
  struct Row {
    const char* name;
    uint64_t bytes;  // frame 0 grown to this (zeros after its own bytes); 0: as written
    std::string want;
  };
  const std::string frame = "target_frames/frame_000000.jpg";
  const std::vector<Row> rows = {
      {"as written", 0, "(pulled)"},
      {"at its bound", bound, "(pulled)"},
      {"one byte past its bound", bound + 1,
       "zo_target_frame: zo_driver: DIR/" + frame + " holds " + std::to_string(bound + 1) + " bytes, more than the " +
           std::to_string(bound) + " a 96x64 frame may take compressed — refusing to read it"},
      {"INT_MAX bytes, the most the image decoder takes", INT_MAX,
       "zo_target_frame: zo_driver: DIR/" + frame + " holds 2147483647 bytes, more than the " + std::to_string(bound) +
           " a 96x64 frame may take compressed — refusing to read it"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CapiBundle b(plan);  // built again in each child
    if (r.bytes) {
      ASSERT_EQ(::truncate(b.path(frame).c_str(), static_cast<off_t>(r.bytes)), 0);
    }
    const ChildRun run = inChild([&] { return pullText(b, 0); });
    EXPECT_EQ(run.text, r.want);
    EXPECT_GE(run.peakGrowthKiB, 0);
    EXPECT_LT(run.peakGrowthKiB, kResidentPerReadByte * (64 << 10));
  }
}

// The first error of pulling source frames 0 to n - 1, or "(pulled)".
std::string pullAllText(const CapiBundle& b, int n) {
  Ctx ctx(zo_create(b.dir().c_str(), "probe", 1, nullptr), zo_destroy);
  std::string text = "(pulled)";
  if (!ctx) text = zo_last_error();
  for (int si = 0; ctx && si < n && text == "(pulled)"; ++si) {
    if (!zo_target_frame(ctx.get(), si)) text = zo_last_error();
  }
  for (size_t at; (at = text.find(b.dir())) != std::string::npos;) text.replace(at, b.dir().size(), "DIR");
  return text;
}

// A driver video that switches to 4096 x 4096 after its first frames: the packet
// that carries the larger size is refused before the decoder sees it, so the pull
// costs nothing of that size (a frame takes 24 MiB, and a decoder of four threads
// holds several, and tables for each).
TEST(FrameBounds, ADriverVideoThatGrowsMidStreamIsRefusedBeforeItsFramesAreAllocated) {
  ASSERT_FALSE(ffmpegTool().empty()) << "no ffmpeg tool";
  BundlePlan plan = capiPlan();
  const CapiBundle b(plan);
  const std::string ff = shellQuote(ffmpegTool()) + " -loglevel error -y ";
  const std::string small = b.tmp.file("small.h264"), large = b.tmp.file("large.h264"), both = b.tmp.file("both.h264");
  ASSERT_EQ(runCommand(ff + "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v " + std::to_string(plan.nt - 1) +
                       " -c:v libx264 -bf 0 -f h264 " + shellQuote(small)),
            0);
  ASSERT_EQ(runCommand(ff + "-f lavfi -i color=gray:size=4096x4096:rate=25 -frames:v 1 -c:v libx264 -preset "
                            "ultrafast -f h264 " + shellQuote(large)),
            0);
  std::vector<uint8_t> stream = readFile(small);
  const std::vector<uint8_t> tail = readFile(large);
  stream.insert(stream.end(), tail.begin(), tail.end());
  writeFile(both, stream.data(), stream.size());
  ASSERT_EQ(runCommand(ff + "-r 25 -f h264 -i " + shellQuote(both) + " -c copy " +
                       shellQuote(b.path("target_frames.mp4"))),
            0);
  const ChildRun control = inChild([&] { return pullAllText(CapiBundle(plan), plan.nt); });
  EXPECT_EQ(control.text, "(pulled)");
  const ChildRun run = inChild([&] { return pullAllText(b, plan.nt); });
  EXPECT_EQ(run.text, "zo_target_frame: zo_driver: DIR/target_frames.mp4 changed size mid-stream — refusing");
  EXPECT_GE(run.peakGrowthKiB, 0);
  EXPECT_LT(run.peakGrowthKiB, control.peakGrowthKiB + kResidentPerReadByte * (8 << 10));
}

}  // namespace
}  // namespace zo::test
