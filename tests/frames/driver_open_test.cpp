// Choosing a bundle's driver and prior members, the image frame directory, and the
// image helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "bundle/zo_bundle.h"
#include "bundle/zo_driver_jpg.h"
#include "bundle/zo_image.h"
#include "bundle/zo_moviedec_ff.h"
#include "frames/video_fixtures.h"
#include "support/child_run.h"
#include "support/fixture.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_image.hpp"

namespace zo::test {
namespace {

// Each test builds a throwaway bundle in a temporary directory, opens it through DriverCursor or
// straight as a source, and compares the bytes, the stderr notice or the refusal text with exact
// expectations. Frame content is computed from the frame index, so a wrong, stale or misordered
// frame shows up as a byte mismatch. Members have to be on disk before the open, and StderrCapture
// has to be in place before it too, since the notices are checked right after the open returns.
// Cases that could exhaust memory run in a child process.
constexpr int kW = 16, kH = 8;

// The sum wraps at 256, so frame 7 starts at 259 - 256 = 3. Because 37 is odd, two frames fewer
// than 256 indices apart differ in every byte.
std::vector<uint8_t> framePixels(int i, int w = kW, int h = kH) {
  std::vector<uint8_t> px(static_cast<size_t>(w * h * 3));
  for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<uint8_t>(i * 37 + k * 5);
  return px;
}

// A bundle directory with a manifest text and the members a test asks for.
struct Bundle {
  // Declared before the manifest so that its path exists when the constructor fills in man.dir.
  TempDir tmp;
  Manifest man;
  // The geometry goes straight into the Manifest fields; the JSON text written to disk carries
  // only the member names a test wants to change. A test may still alter man after construction,
  // up to the moment it opens the bundle.
  explicit Bundle(const std::string& manifestJson = "{}", int nt = 10, int w = kW, int h = kH, int crop = 32) {
    man.dir = tmp.path();
    man.NT = nt;
    man.W = w;
    man.H = h;
    man.crop = crop;
    writeFile(tmp.file("manifest.json"), manifestJson);
  }
  // Lossless frames (PNG bytes under the .jpg names), so pixels compare exactly.
  void writeFrames(const std::string& dirName, int count, int skip = -1) {
    const std::string dir = tmp.file(dirName);
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < count; ++i) {
      // Leaves a hole at that index while the later frames keep their own numbers.
      if (i == skip) continue;
      // Frames are written as 16x8 whatever size the manifest was given, so a bundle of another
      // geometry needs its frames from elsewhere.
      writePNG(driver::jpgFramePath(dir, i), framePixels(i).data(), kW, kH);
    }
  }
  // A copy: a link to the shared clip would lead out of the bundle, which is refused.
  void placeVideo(const std::string& name, const std::string& from) {
    // A failed ASSERT leaves only this helper, not the calling test. If the target already exists,
    // copy_file throws instead of returning false.
    ASSERT_TRUE(std::filesystem::copy_file(from, tmp.file(name)));
  }
};

TEST(DriverOpen, PopulatedFrameDirectoryIsPlayedOneImagePerPull) {
  Bundle b;
  b.writeFrames("target_frames", 10);
  StderrCapture err;
  // The last two arguments are the look-ahead and the history, in frames.
  auto cur = DriverCursor::open(b.man, 2, 11);
  EXPECT_EQ(err.take(), "[zo-driver] target_frames/ (raw jpg, 10 frames) — read one frame per pull\n");
  EXPECT_EQ(cur->name, "jpg/stb");
  // Two frames ahead, eleven behind and the current one make 14 frames of 16 x 8 x 3 = 384 bytes,
  // 5376 in all. The equality leaves no room for extra memory held by the image source.
  EXPECT_EQ(cur->residentBytes(), 14u * kW * kH * 3);
  std::vector<uint8_t> dst(cur->frameBytes);
  // Thirteen pulls over ten frames cross the loop point: pulls 10, 11 and 12 have to bring indices
  // 0, 1 and 2 again.
  for (int k = 0; k < 13; ++k) {
    ASSERT_EQ(cur->pull(dst.data()), k % 10);
    ASSERT_EQ(dst, framePixels(k % 10)) << "pull " << k;
  }
  // The last pull gave index 2, so index 8 is a step back to a frame delivered four pulls earlier.
  ASSERT_EQ(cur->pullAt(8, dst.data()), 8);
  EXPECT_EQ(dst, framePixels(8));
}

TEST(DriverOpen, FrameOfAnotherSizeFailsEveryPullFromThere) {
  Bundle b;
  b.writeFrames("target_frames", 10);
  const std::string seventh = driver::jpgFramePath(b.tmp.file("target_frames"), 7);
  // The file is replaced, not removed, so the directory still counts as populated and the open
  // succeeds; the mismatch can only surface when frame 7 is read.
  writePNG(seventh, framePixels(7, 8, 8).data(), 8, 8);
  StderrCapture quiet;
  auto cur = DriverCursor::open(b.man, 2, 11);
  std::vector<uint8_t> dst(cur->frameBytes);
  // Frame 7 is decoded only once frame 5 is taken (look-ahead 2), so frames 0 to 5
  // always arrive; frame 6 races the producer meeting frame 7.
  for (int k = 0; k < 6; ++k) ASSERT_EQ(cur->pull(dst.data()), k);
  // The cursor names itself once before the source's own text.
  const std::string text = "zo_driver: " + seventh + " is 8x8, the manifest says 16x8 — refusing";
  // Records the index from inside the lambda, so that a successful pull can be told from a failed
  // one and its frame number checked as well.
  int sixth = -1;
  const std::string raced = errorOf([&] { sixth = cur->pull(dst.data()); });
  EXPECT_TRUE((raced == "(no exception)" && sixth == 6) || raced == text) << raced;
  // The failure is permanent and its text stays the same. Even index 2, which was delivered
  // correctly before, is refused afterwards.
  EXPECT_EQ(errorOf([&] { cur->pull(dst.data()); }), text);
  EXPECT_EQ(errorOf([&] { cur->pullAt(2, dst.data()); }), text);
}

TEST(DriverOpen, ImageSizeIsRefusedFromItsHeaderBeforeDecoding) {
  // A PNG whose header claims 20000 x 10000 (600 MB of pixels) and that carries no pixel data: only
  // the header is read, so the refusal is the size, not a decode failure.
  TempDir tmp;
  const uint8_t png[] = {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,    0,    13,   'I',
                         'H',  'D',  'R',  0,    0,    0x4E, 0x20, 0,    0,    0x27, 0x10, 8,    2,
                         0,    0,    0,    0,    0,    0,    0};
  // The length is passed explicitly because the data contains zero bytes, at which a C string
  // would end.
  writeFile(driver::jpgFramePath(tmp.path(), 0), png, sizeof png);
  // Opened as a bare source without a cursor, so the refusal comes directly out of next().
  auto src = driver::openJpgDir(tmp.path(), 1, kW, kH);
  std::vector<uint8_t> dst(src->frameBytes());
  EXPECT_EQ(errorOf([&] { src->next(dst.data()); }),
            "zo_driver: " + driver::jpgFramePath(tmp.path(), 0) + " is 20000x10000, the manifest says 16x8 — refusing");
  // With one frame the only valid index is 0, so 1 is already one past the end.
  EXPECT_EQ(errorOf([&] { src->seek(1); }), "zo_driver: seek outside the member");
}

// A frame file larger than its canvas could need compressed is refused from its
// size, before it is read: a sparse 2 GiB file costs no memory.
TEST(DriverOpen, AFrameFileTooLargeToDecodeIsRefusedBeforeItIsRead) {
  TempDir tmp;
  ::mkdir(tmp.file("frames").c_str(), 0755);
  const std::string frame = driver::jpgFramePath(tmp.file("frames"), 0);
  writeFile(frame, "");
  // Starting from off_t keeps the addition out of int, where INT_MAX + 1 would overflow. The
  // result is 2147483648 bytes, the number the refusal has to quote.
  ASSERT_EQ(::truncate(frame.c_str(), off_t{INT_MAX} + 1), 0);
  // Peak memory is a property of a whole process, so the attempt gets one of its own, where
  // earlier tests cannot blur the figure.
  const ChildRun run = inChild([&] {
    auto src = driver::openJpgDir(file::shareRoot(file::openRoot(tmp.path())), "frames", 1, kW, kH);
    std::vector<uint8_t> dst(src->frameBytes());
    std::string error = errorOf([&] { src->next(dst.data()); });
    // Swaps the temporary path for a fixed word, since the parent cannot know which directory the
    // child used.
    if (const size_t at = error.find(tmp.path()); at != std::string::npos) error.replace(at, tmp.path().size(), "DIR");
    return error;  // the child's directory lies elsewhere
  });
  // Twice the 16 x 8 x 3 bytes of RGB and 1 MiB of markers.
  EXPECT_EQ(run.text, "DIR/frames/frame_000000.jpg holds 2147483648 bytes, more than the " +
                          std::to_string(2 * kW * kH * 3 + (1 << 20)) +
                          " a 16x8 frame may take compressed — refusing to read it");
  // The bound is 64 MiB, far under the 2 GiB that reading the file would take.
  EXPECT_LT(run.peakGrowthKiB, 64 << 10);
}

TEST(DriverOpen, RealJpegFramesDecode) {
  const Clips& c = clips();
  Bundle b("{}", 3, 64, 48);
  ::mkdir(b.tmp.file("target_frames").c_str(), 0755);
  // Numbering has to start at 0 to match the frame indices; ffmpeg would otherwise begin at 1 and
  // frame 0 would be absent.
  ASSERT_TRUE(ffmpeg("-i " + shellQuote(c.h264()) + " -frames:v 3 -start_number 0 -q:v 2 " +
                     shellQuote(b.tmp.file("target_frames/frame_%06d.jpg"))));
  StderrCapture quiet;
  auto cur = DriverCursor::open(b.man, 2, 11);
  std::vector<uint8_t> dst(cur->frameBytes);
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(cur->pull(dst.data()), k);
    int w = 0, h = 0;
    // JPEG is lossy, so the reference is the image helper's own decode of the same file and not
    // the pixels of the clip.
    EXPECT_EQ(dst, loadImageRGB(driver::jpgFramePath(b.tmp.file("target_frames"), k), &w, &h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
  }
}

TEST(DriverOpen, DirectoryWithoutItsLastFrameIsNotPopulated) {
  Bundle b;
  // Skipping index 9 of ten leaves frames 0 to 8 in place. There is no video to fall back on
  // either, so the refusal has to name both members.
  b.writeFrames("target_frames", 10, 9);
  EXPECT_EQ(errorOf([&] { DriverCursor::open(b.man, 2, 11); }),
            "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" +
                b.tmp.file("target_frames.mp4") + ") — there is no driver video to play. REFUSING to create a session.");
}

TEST(DriverOpen, VideoMemberIsDecodedInPlace) {
  const Clips& c = clips();
  Bundle b("{}", 12, 64, 48);
  b.placeVideo("target_frames.mp4", c.h264());
  StderrCapture err;
  // Values below the allowed range are raised, not refused: look-ahead 0 becomes 1 and history -4
  // becomes 0, as the expected notice shows.
  auto cur = DriverCursor::open(b.man, 0, -4);
  const std::string line = "[zo-driver] target_frames.mp4 decoded IN PLACE (mp4/libavcodec " +
                           driver::libavcodecVersion() +
                           " h264, 12 frames 64x48, look-ahead 1, history 0) — no frame of the driver is expanded "
                           "ahead of the paste\n";
  const std::string text = err.take();
  // Searched for and not compared whole, because decoder notices may be printed around this line.
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(cur->NT, 12);
  std::vector<uint8_t> dst(cur->frameBytes);
  EXPECT_EQ(cur->pull(dst.data()), 0);
}

TEST(DriverOpen, PreferMp4SwitchTakesTheVideoOnlyWhenSetToOneAndPresent) {
  const Clips& c = clips();
  const std::string notice =
      "[zo-driver] ZO_DRIVER_PREFER_MP4=1 — target_frames/ is populated and NOT used; target_frames.mp4 is the member "
      "this consumer reads\n";
  struct Case {
    const char* value;
    bool withVideo;
    const char* backend;
    bool notice;
  };
  // Only the exact text "1" switches. "yes" and "11" guard against a test for any non-empty value
  // or for a leading 1, and the second row shows that the switch without a video falls back to the
  // images quietly.
  for (const Case& tc : {Case{"1", true, "mp4/", true}, Case{"1", false, "jpg/stb", false},
                         Case{"yes", true, "jpg/stb", false}, Case{"11", true, "jpg/stb", false},
                         Case{nullptr, true, "jpg/stb", false}}) {
    SCOPED_TRACE(::testing::Message() << (tc.value ? tc.value : "(unset)") << " video " << tc.withVideo);
    Bundle b("{}", 12, kW, kH);
    b.writeFrames("target_frames", 12);
    // The video is 64x48, so only the choice is opened here, not its frames.
    if (tc.withVideo) b.placeVideo("target_frames.mp4", c.h264());
    // The open refuses a member whose size differs from the manifest, so the manifest has to
    // follow whichever member is expected to win: 64x48 for the video, 16x8 for the images.
    b.man.W = tc.withVideo && tc.notice ? 64 : kW;
    b.man.H = tc.withVideo && tc.notice ? 48 : kH;
    ScopedEnv env("ZO_DRIVER_PREFER_MP4", tc.value);
    StderrCapture err;
    auto cur = DriverCursor::open(b.man, 2, 11);
    const std::string text = err.take();
    // rfind from position 0 is a prefix test; the rest of the video backend's name holds the
    // library version.
    EXPECT_EQ(cur->name.rfind(tc.backend, 0), 0u) << cur->name;
    EXPECT_EQ(text.find(notice) != std::string::npos, tc.notice) << text;
  }
}

TEST(DriverOpen, ManifestKeysRenameTheMembers) {
  const Clips& c = clips();
  {
    Bundle b(R"({"target_frames": "", "target_frames_mp4": "loop.mp4"})");
    b.writeFrames("target_frames", 10);  // an empty name keeps the default directory
    StderrCapture quiet;
    EXPECT_EQ(DriverCursor::open(b.man, 2, 11)->name, "jpg/stb");
  }
  {
    // No target_frames/ exists in this bundle, so the open can succeed only by following the
    // renamed key.
    Bundle b(R"({"target_frames": "idle_frames"})");
    b.writeFrames("idle_frames", 10);
    StderrCapture err;
    DriverCursor::open(b.man, 2, 11);
    EXPECT_EQ(err.take(), "[zo-driver] idle_frames/ (raw jpg, 10 frames) — read one frame per pull\n");
  }
  {
    Bundle b(R"({"target_frames_mp4": "loop.mp4"})", 12, 64, 48);
    b.placeVideo("loop.mp4", c.h264());
    StderrCapture err;
    EXPECT_EQ(DriverCursor::open(b.man, 2, 11)->name.rfind("mp4/", 0), 0u);
    EXPECT_NE(err.take().find("[zo-driver] loop.mp4 decoded IN PLACE"), std::string::npos);
  }
  {
    // A manifest name may not contain a path, so a member cannot be taken from outside the bundle
    // directory.
    Bundle b(R"({"target_frames_mp4": "../../etc/loop.mp4"})");
    EXPECT_NE(errorOf([&] { DriverCursor::open(b.man, 2, 11); }).find("not a plain file name"), std::string::npos);
  }
  {
    Bundle b;  // no manifest to read: the defaults stand
    ::unlink(b.tmp.file("manifest.json").c_str());
    b.writeFrames("target_frames", 10);
    StderrCapture quiet;
    EXPECT_EQ(DriverCursor::open(b.man, 2, 11)->name, "jpg/stb");
  }
}

TEST(PriorOpen, PriorVideoIsFoundUnderEitherName) {
  const Clips& c = clips();
  for (const char* member : {"P_hevc.mov", "source_frames.hevc"}) {
    SCOPED_TRACE(member);
    // The prior is square with the crop as its side, 32x32 here. The 16x8 canvas size plays no
    // part in its check.
    Bundle b("{}", 6, kW, kH, 32);
    b.placeVideo(member, c.hevc444());
    StderrCapture err;
    auto cur = DriverCursor::openPrior(b.man, 2, 11);
    // The notice is the same for both file names: it says P_hevc.mov even when source_frames.hevc
    // was opened.
    EXPECT_EQ(err.take(), "Zentrova: identity source ready — 6 frames 32x32, played straight from P_hevc.mov "
                          "(hevc444/libavcodec " +
                              driver::libavcodecVersion() + " hevc); nothing is unpacked to disk\n");
    // Three planes of two-byte half floats give 6 bytes per pixel, 6144 per frame.
    EXPECT_EQ(cur->frameBytes, 32u * 32u * 6u);
    std::vector<uint8_t> dst(cur->frameBytes);
    // The very first request is by index, with no sequential pull before it.
    EXPECT_EQ(cur->pullAt(4, dst.data()), 4);
  }
  Bundle named(R"({"P_hevc": "prior.mov"})", 6, kW, kH, 32);
  named.placeVideo("prior.mov", c.hevc444());
  StderrCapture err;
  EXPECT_EQ(DriverCursor::openPrior(named.man, 2, 11)->NT, 6);
  EXPECT_NE(err.take().find("played straight from prior.mov"), std::string::npos);
}

TEST(DriverOpen, VideoMembersMustBeRegularFiles) {
  // A FIFO named as the member must be refused at once, not block the open.
  for (const char* member : {"target_frames.mp4", "P_hevc.mov"}) {
    SCOPED_TRACE(member);
    Bundle b("{}", 6, kW, kH, 32);
    const std::string path = b.tmp.file(member);
    makeFifo(path);
    StderrCapture quiet;
    const std::string refusal = "zo_driver: " + path + " is not a regular file — refusing to read a video member from it";
    // Opening a FIFO for reading normally waits until a writer appears, so a file type check made
    // only after a plain open would come too late.
    EXPECT_EQ(errorOfUnblocked(path, [&] {
                if (std::string(member) == "P_hevc.mov") DriverCursor::openPrior(b.man, 2, 11);
                else DriverCursor::open(b.man, 2, 11);
              }),
              refusal);
  }
}

TEST(PriorOpen, MissingPriorIsRefused) {
  Bundle b("{}", 6, kW, kH, 32);
  // The bundle holds nothing but its manifest. The refusal names both forms a prior may take, with
  // the full path of the video one.
  EXPECT_EQ(errorOf([&] { DriverCursor::openPrior(b.man, 2, 11); }),
            "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + b.tmp.file("P_hevc.mov") +
                ") — there is no warp prior to play. REFUSING to create a session.");
}

TEST(Image, PngRoundTripAndRefusals) {
  TempDir tmp;
  // A width of 5 gives rows of 15 bytes, not a multiple of four, so row padding slipping into the
  // reader or writer would shift the later rows.
  const std::vector<uint8_t> px = framePixels(3, 5, 3);
  writePNG(tmp.file("a.png"), px.data(), 5, 3);
  int w = 0, h = 0;
  EXPECT_EQ(loadImageRGB(tmp.file("a.png"), &w, &h), px);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 3);

  writeFile(tmp.file("junk.jpg"), std::string(100, 'j'));
  EXPECT_EQ(errorOf([&] { loadImageRGB(tmp.file("junk.jpg"), &w, &h); }), "decode failed: " + tmp.file("junk.jpg"));
  EXPECT_EQ(errorOf([&] { loadImageRGB(tmp.file("absent.jpg"), &w, &h); }), "decode failed: " + tmp.file("absent.jpg"));
  // Junk data, an absent file and a directory all end in the same message, so callers cannot tell
  // these causes apart by text.
  EXPECT_EQ(errorOf([&] { loadImageRGB(tmp.path(), &w, &h); }), "decode failed: " + tmp.path());  // a directory
  const std::string nowhere = tmp.file("no/such/dir/x.png");
  // The writer does not create missing directories, and it reports a zero width in the same way as
  // an unwritable path.
  EXPECT_EQ(errorOf([&] { writePNG(nowhere, px.data(), 5, 3); }), "png write failed: " + nowhere);
  EXPECT_EQ(errorOf([&] { writePNG(tmp.file("b.png"), px.data(), 0, 3); }), "png write failed: " + tmp.file("b.png"));
}

}  // namespace
}  // namespace zo::test
