// The FFmpeg frame sources against the ffmpeg tool's own decode of the same member,
// converted with the system's formulas.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "bundle/zo_driver_ff.h"
#include "bundle/zo_moviedec_ff.h"
#include "bundle/zo_yuv2rgb_simd.h"
#include "compute/zo_half.h"
#include "frames/video_fixtures.h"
#include "support/child_run.h"
#include "support/fixture.h"
#include "zo/zo_moviedec.hpp"

namespace zo::test {
namespace {

using driver::FfOpenOptions;
using driver::Source;

// Frame k of planar yuv420p in the tool's raw output, as packed RGB24.
std::vector<uint8_t> rgbFromYuv420(const std::vector<uint8_t>& raw, int w, int h, int k) {
  // Chroma sizes round up, so an odd width or height keeps a sample for its last column or row. A
  // 64x48 frame takes 3072 + 2 * 32 * 24 = 4608 bytes, and frame k starts at k times that.
  const size_t cw = static_cast<size_t>((w + 1) / 2), ch = static_cast<size_t>((h + 1) / 2);
  const size_t frame = static_cast<size_t>(w * h) + 2 * cw * ch;
  const uint8_t* Y = raw.data() + frame * static_cast<size_t>(k);
  const uint8_t* U = Y + w * h;
  const uint8_t* V = U + cw * ch;
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
  for (int y = 0; y < h; ++y) {
    // Each chroma row serves two luma rows: y = 0 and y = 1 both read row 0. The argument 1 after
    // the width is the distance between neighbouring chroma samples, here in separate planes.
    simd::ref::yuv420RowToRgb24(Y + y * w, U + (y >> 1) * cw, V + (y >> 1) * cw, w, 1, rgb.data() + y * w * 3);
  }
  return rgb;
}

std::vector<uint8_t> rgbFromNv12(const std::vector<uint8_t>& raw, int w, int h, int k) {
  // U and V share one plane as byte pairs, so a row is twice the rounded-up half width. At 63x48
  // that is 64 bytes, and a frame is 63 * 48 + 64 * 24 = 4560.
  const size_t cw = static_cast<size_t>(2 * ((w + 1) / 2)), ch = static_cast<size_t>((h + 1) / 2);
  const size_t frame = static_cast<size_t>(w * h) + cw * ch;
  const uint8_t* Y = raw.data() + frame * static_cast<size_t>(k);
  const uint8_t* C = Y + w * h;
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
  for (int y = 0; y < h; ++y) {
    // V starts one byte after U, and the step of 2 jumps over the other component.
    simd::ref::yuv420RowToRgb24(Y + y * w, C + (y >> 1) * cw, C + (y >> 1) * cw + 1, w, 2, rgb.data() + y * w * 3);
  }
  return rgb;
}

// The prior's conversion, written out again: BT.601 with 16 fraction bits, each
// channel clamped and looked up as binary16 of value / 255.
int clampChannel(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
uint16_t halfOf(int v) { return f32ToF16(static_cast<float>(v) / 255.0f); }

std::vector<uint16_t> halfPlanesFromYuv444(const uint8_t* frame, int w, int h) {
  const size_t n = static_cast<size_t>(w * h);
  std::vector<uint16_t> out(3 * n);
  for (size_t i = 0; i < n; ++i) {
    // Luma is scaled by 76312 / 65536, about 255 / 219, which stretches 16..235 to 0..255. The
    // input is three full-size planes, so one index i reaches all three samples of a pixel.
    const int c = (frame[i] - 16) * 76312, d = frame[n + i] - 128, e = frame[2 * n + i] - 128;
    // Adding 32768, half of 65536, before the shift rounds to nearest. With neutral chroma, Y =
    // 235 gives 219 * 76312 + 32768 = 16745096, which shifts down to 255. Y = 0 gives -19, which
    // is why the clamp has to come before the conversion to half.
    out[i] = halfOf(clampChannel((c + 104600 * e + 32768) >> 16));
    out[n + i] = halfOf(clampChannel((c - 25672 * d - 53280 * e + 32768) >> 16));
    out[2 * n + i] = halfOf(clampChannel((c + 132200 * d + 32768) >> 16));
  }
  return out;
}

// Copying the bytes avoids reading a byte buffer through a uint16_t pointer. The values stay in
// the machine's byte order, the same order the source wrote them in.
std::vector<uint16_t> asHalves(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Stderr is captured only while the member is opened, which keeps decoder notices out of the test
// log; output from later decoding is not held back.
std::unique_ptr<Source> quietMp4(const std::string& path, int nt, int w, int h, const FfOpenOptions& o = {}) {
  StderrCapture quiet;
  return driver::openMp4(path, nt, w, h, o);
}

// Replaces the list of container formats a member may have and leaves the other options at their
// defaults.
FfOpenOptions withFormats(const char* formats) {
  FfOpenOptions o;
  o.formats = formats;
  return o;
}

TEST(FfDriver, DecodesEveryFrameAsTheToolsPlanesThroughTheRowFormula) {
  const Clips& c = clips();
  auto src = quietMp4(c.h264(), 12, 64, 48);
  EXPECT_EQ(src->frameBytes(), 64u * 48u * 3u);
  EXPECT_EQ(src->name(), "mp4/libavcodec " + driver::libavcodecVersion() + " h264");
  std::vector<uint8_t> dst(src->frameBytes());
  for (int k = 0; k < 12; ++k) {
    ASSERT_TRUE(src->next(dst.data())) << k;
    ASSERT_EQ(dst, rgbFromYuv420(c.h264Yuv(), 64, 48, k)) << "frame " << k;
  }
  // The end of the member is a plain false, not an exception. Only the cursor, which knows the
  // frame count it was promised, turns an early end into an error.
  EXPECT_FALSE(src->next(dst.data()));
  EXPECT_FALSE(src->next(dst.data()));  // stays at the end until a rewind
  // Being at the end is not final: after a rewind the decoder has to deliver frame 0 again with
  // identical bytes, without leftovers from the previous run.
  src->rewind();
  ASSERT_TRUE(src->next(dst.data()));
  EXPECT_EQ(dst, rgbFromYuv420(c.h264Yuv(), 64, 48, 0));
}

TEST(FfDriver, InterleavedChromaOfOddWidthFollowsTheFormula) {
  const Clips& c = clips();
  // The nut container has to be allowed by name, because the default list refuses it. At width 63
  // the last luma column, x = 62, has chroma pair 31 to itself.
  auto src = quietMp4(c.nv12Nut(), 5, 63, 48, withFormats("nut"));
  std::vector<uint8_t> dst(src->frameBytes());
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(src->next(dst.data()));
    ASSERT_EQ(dst, rgbFromNv12(c.nv12Raw(), 63, 48, k)) << "frame " << k;
  }
  EXPECT_FALSE(src->next(dst.data()));
}

TEST(FfDriver, SeekAndRewindDeliverTheFrameAsked) {
  const Clips& c = clips();
  auto src = quietMp4(c.h264(), 12, 64, 48);
  std::vector<uint8_t> dst(src->frameBytes());
  // Valid indices are 0 to 11. Both refusals come before any frame is read, and the loop below
  // shows that the source still plays from frame 0 after them.
  EXPECT_EQ(errorOf([&] { src->seek(12); }), "zo_driver: seek outside the member");
  EXPECT_EQ(errorOf([&] { src->seek(-1); }), "zo_driver: seek outside the member");
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(src->next(dst.data()));
  // The order covers different moves: 5 is where the source already stands, 2 goes back, 9 jumps
  // ahead, 11 is the last frame, 0 returns from the end and 7 skips forward again.
  for (int target : {5, 2, 9, 11, 0, 7}) {
    SCOPED_TRACE(target);
    src->seek(target);
    ASSERT_TRUE(src->next(dst.data()));
    EXPECT_EQ(dst, rgbFromYuv420(c.h264Yuv(), 64, 48, target));
  }
  // The rewind starts from the middle, after frame 7, and the whole member is then compared so
  // that a frame lost or doubled after a seek would be noticed.
  src->rewind();
  for (int k = 0; k < 12; ++k) {
    ASSERT_TRUE(src->next(dst.data()));
    ASSERT_EQ(dst, rgbFromYuv420(c.h264Yuv(), 64, 48, k)) << "after rewind, frame " << k;
  }
}

TEST(FfDriver, HardwareDecoderIsTriedAndItsRefusalAnnounced) {
  const Clips& c = clips();
  // The test expects h264_cuvid to be refused, so it holds only on a machine where that decoder
  // cannot open.
  const std::string fallback = "[zo-driver] h264_cuvid refused " + c.h264() +
                               " — falling back to the software h264 decoder (same samples, more CPU)\n";
  const std::string skipped =
      "[zo-driver] ZO_DRIVER_HWDEC=0 — h264_cuvid not attempted; the software decoder is the one decoder on "
      "this fleet (same samples)\n";
  struct Case {
    const char* env;
    bool attempted;
  };
  // Only the exact text "0" turns the attempt off; "00" and "false" still try the hardware.
  for (const Case& tc : {Case{nullptr, true}, Case{"00", true}, Case{"false", true}, Case{"1", true},
                         Case{"0", false}}) {
    SCOPED_TRACE(tc.env ? tc.env : "(unset)");
    ScopedEnv env("ZO_DRIVER_HWDEC", tc.env);
    StderrCapture err;
    auto src = driver::openMp4(c.h264(), 12, 64, 48);
    const std::string text = err.take();
    // The two notices exclude each other, so each case checks that one is present and the other
    // absent.
    EXPECT_EQ(text.find(fallback) != std::string::npos, tc.attempted) << text;
    EXPECT_EQ(text.find(skipped) != std::string::npos, !tc.attempted) << text;
    EXPECT_EQ(src->name(), "mp4/libavcodec " + driver::libavcodecVersion() + " h264");
  }
}

TEST(FfDriver, SwitchedOffHardwareIsAnnouncedForThePriorToo) {
  const Clips& c = clips();
  {
    // With the switch at 0 the notice appears although the prior is HEVC and no H.264 decoder
    // would be tried for it. With the variable unset, the same open prints nothing from the
    // driver.
    ScopedEnv env("ZO_DRIVER_HWDEC", "0");
    StderrCapture err;
    auto src = driver::openPriorHevc(c.hevc444(), 6, 32);
    EXPECT_NE(err.take().find("[zo-driver] ZO_DRIVER_HWDEC=0 — h264_cuvid not attempted"), std::string::npos);
  }
  // Placed after the inner block so that the first override has already been undone when this one
  // starts.
  ScopedEnv env("ZO_DRIVER_HWDEC", nullptr);
  StderrCapture err;
  auto src = driver::openPriorHevc(c.hevc444(), 6, 32);
  EXPECT_EQ(err.take().find("[zo-driver]"), std::string::npos);  // no attempt for HEVC
}

TEST(FfDriver, OpenedHardwareDecoderRunsOneThreadAndNamesItself) {
  const Clips& c = clips();
  ScopedEnv env("ZO_DRIVER_HWDEC", nullptr);
  FfOpenOptions hw;
  // The ordinary software decoder is named in the hardware slot, so this path is exercised without
  // a graphics card, and its output can be compared sample by sample with the normal one.
  hw.hardwareDecoder = "h264";  // stands in for a hardware decoder that opens
  StderrCapture err;
  auto viaHw = driver::openMp4(c.h264(), 12, 64, 48, hw);
  auto viaSw = driver::openMp4(c.h264(), 12, 64, 48, withFormats("mov,mp4,m4a,3gp,3g2,mj2"));
  const std::string text = err.take();
  EXPECT_EQ(viaHw->name(), "mp4/libavcodec " + driver::libavcodecVersion() + " h264");
  // One 4:2:0 frame of 64x48 takes 4608 bytes, the unit in which the memory estimate is counted.
  const size_t Y = 64 * 48 * 3 / 2;
  // Six frames, 27648 bytes, for the single-threaded hardware path against nine, 41472, for the
  // software path. The two differ only in the 1 against the 4.
  EXPECT_EQ(viaHw->residentBytes(), Y * (1 + 5));  // no packet read yet
  EXPECT_EQ(viaSw->residentBytes(), Y * (4 + 5));
  std::vector<uint8_t> a(viaHw->frameBytes()), b(viaSw->frameBytes());
  for (int k = 0; k < 12; ++k) {
    ASSERT_TRUE(viaHw->next(a.data()));
    ASSERT_TRUE(viaSw->next(b.data()));
    ASSERT_EQ(a, b) << "same samples, frame " << k;
  }
  // Taking off the fixed six frames leaves the part that grew while packets were read. Both
  // sources read the same packets, so the same amount has to appear on top of the other's nine
  // frames.
  const size_t largest = viaHw->residentBytes() - Y * 6;
  EXPECT_GT(largest, 0u);
  EXPECT_EQ(viaSw->residentBytes(), largest + Y * 9);

  FfOpenOptions absent;
  // A decoder the library does not know is skipped without a word, unlike one that exists but
  // refuses to open, which is announced.
  absent.hardwareDecoder = "zo_no_such_decoder";
  StderrCapture quiet;
  auto viaAbsent = driver::openMp4(c.h264(), 12, 64, 48, absent);
  EXPECT_EQ(quiet.take().find("[zo-driver]"), std::string::npos);  // a missing decoder is silent
}

TEST(FfDriver, MembersThatDoNotFitAreRefusedAtOpen) {
  const Clips& c = clips();
  TempDir tmp;
  const std::string playlist = tmp.file("playlist.mp4");
  // The playlist and the concat script both name a real, playable clip. A demuxer that followed
  // them would open it successfully, so the refusal shows that they were not followed.
  writeFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + c.h264() + "\n#EXT-X-ENDLIST\n");
  const std::string concat = tmp.file("concat.mp4");
  writeFile(concat, "ffconcat version 1.0\nfile '" + c.h264() + "'\n");
  const std::string garbage = tmp.file("garbage.mp4");
  writeFile(garbage, std::string(4096, 'x'));
  const std::string audio = tmp.file("audio.m4a");
  // A valid container with sound only passes the container check, so it reaches the later search
  // for a video stream.
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=0.2 -c:a aac " + shellQuote(audio)));
  struct Case {
    std::string path;
    int nt, w, h;
    std::string text;
  };
  // Most rows break one thing and keep the rest right: the first has the wrong width but the true
  // 12 frames, the second the true size but NT=10. The nut clip is refused for its container
  // alone.
  const std::vector<Case> cases = {
      {c.h264(), 12, 32, 48, "zo_driver: " + c.h264() + " is 64x48, the manifest says 32x48 — refusing to rescale the driver"},
      {c.h264(), 10, 64, 48,
       "zo_driver: " + c.h264() + " carries 12 frames, the manifest says NT=10 — member/manifest mismatch, refusing"},
      {tmp.file("absent.mp4"), 12, 64, 48, "zo_driver: " + tmp.file("absent.mp4") + " is not a readable container"},
      {c.h264Nut(), 12, 64, 48, "zo_driver: " + c.h264Nut() + " is not a readable container"},
      {playlist, 12, 64, 48, "zo_driver: " + playlist + " is not a readable container"},
      {concat, 12, 64, 48, "zo_driver: " + concat + " is not a readable container"},
      {garbage, 12, 64, 48, "zo_driver: " + garbage + " is not a readable container"},
      {"http://127.0.0.1:9/driver.mp4", 12, 64, 48,
       "zo_driver: http://127.0.0.1:9/driver.mp4 is not a readable container"},
      {audio, 12, 64, 48, "zo_driver: " + audio + " has no video stream"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    StderrCapture err;
    EXPECT_EQ(errorOf([&] { driver::openMp4(tc.path, tc.nt, tc.w, tc.h); }), tc.text);
    // Refused before any decoder is chosen: no hardware attempt was announced.
    EXPECT_EQ(err.take().find("[zo-driver]"), std::string::npos);
  }
  StderrCapture quiet;
  // The prior takes a single side length, so a wrong crop of 16 is reported as 16x16 against the
  // member's 32x32.
  EXPECT_EQ(errorOf([&] { driver::openPriorHevc(c.hevc444(), 6, 16); }),
            "zo_driver: " + c.hevc444() + " is 32x32, the manifest says 16x16 — refusing to rescale the driver");
}

TEST(FfDriver, NoDemuxerMayOpenAnotherFile) {
  // Even a demuxer that reads playlists, let in on purpose here, opens nothing the
  // member names: only the member's own descriptor is read.
  const Clips& c = clips();
  TempDir tmp;
  const std::string playlist = tmp.file("playlist.m3u8");
  writeFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + c.h264() + "\n#EXT-X-ENDLIST\n");
  StderrCapture quiet;
  // With hls in the list the playlist is no longer turned away for its format, so the refusal has
  // to come from the ban on opening a second file.
  EXPECT_EQ(errorOf([&] { driver::openMp4(playlist, 12, 64, 48, withFormats("hls,mov,mp4,m4a,3gp,3g2,mj2")); }),
            "zo_driver: " + playlist + " is not a readable container");
  // The same widening lets the member itself through.
  EXPECT_NE(quietMp4(c.h264(), 12, 64, 48, withFormats("hls,mov,mp4,m4a,3gp,3g2,mj2")), nullptr);
}

TEST(FfDriver, FramesThatDoNotFitAreRefusedWhileDecoding) {
  const Clips& c = clips();
  struct Case {
    // Held as a function so that each source is opened in its own turn of the loop. The open is
    // expected to succeed; these members fail only in next().
    std::function<std::unique_ptr<Source>()> open;
    // The number of frames that have to arrive before the refusal. The clip that changes size
    // delivers frames 0 to 3 and fails on the fifth call.
    int goodFrames;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { return quietMp4(c.h264Full(), 3, 64, 48); }, 0,
       "zo_driver: " + c.h264Full() +
           " decoded to yuvj420p, not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — "
           "refusing rather than pasting onto a different pixel domain"},
      {[&] { return quietMp4(c.sizeChange(), 8, 64, 48); }, 4,
       "zo_driver: " + c.sizeChange() + " changed size mid-stream — refusing"},
      {[&] { return driver::openPriorHevc(c.hevc420(), 3, 32); }, 0,
       "zo_driver: " + c.hevc420() +
           " decoded to yuv420p, not the yuv444p a warp prior is authored in — a subsampled prior is a different "
           "mouth, refusing"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto src = tc.open();
    std::vector<uint8_t> dst(src->frameBytes());
    for (int k = 0; k < tc.goodFrames; ++k) ASSERT_TRUE(src->next(dst.data()));
    // The wrong pixel layouts fail on the very first call, so no converted frame of another format
    // ever reaches the caller.
    EXPECT_EQ(errorOf([&] { src->next(dst.data()); }), tc.text);
  }
}

// A frame far larger than the canvas whose size only its own headers carry (MJPEG's
// parser reads none, so no packet is refused before it is decoded): the decoder's
// pixel limit refuses it before anything is allocated for it.
TEST(FfDriver, AFrameFarLargerThanTheCanvasIsRefusedBeforeItIsDecoded) {
  // The clip is requested before the child starts, so producing it does not count towards the
  // child's memory growth.
  const std::string clip = clips().mjpegGrowing();
  const ChildRun run = inChild([&] {
    auto src = quietMp4(clip, 6, 64, 48);
    std::vector<uint8_t> dst(src->frameBytes());
    // The four leading frames have to decode first. A missing one is returned as text without the
    // zo_driver prefix, which the check below then rejects.
    for (int k = 0; k < 4; ++k)
      if (!src->next(dst.data())) return "frame " + std::to_string(k) + " is missing";
    return errorOf([&] { src->next(dst.data()); });
  });
  EXPECT_TRUE(run.text.starts_with("zo_driver: ")) << run.text;  // refused, by the decoder or the size check
  ASSERT_GE(run.peakGrowthKiB, 0) << "the child died";
  // A frame of 4096 x 4096 in 4:2:0 alone takes 24 MiB; opening the member takes a
  // few (nine under AddressSanitizer).
  EXPECT_LT(run.peakGrowthKiB, int64_t{16 << 10} * kShadowFactor) << "the large frame was decoded";
}

TEST(FfPrior, DecodesYuv444ToThreeHalfPlanes) {
  const Clips& c = clips();
  auto src = driver::openPriorHevc(c.hevc444(), 6, 32);
  EXPECT_EQ(src->frameBytes(), 32u * 32u * 6u);
  EXPECT_EQ(src->name(), "hevc444/libavcodec " + driver::libavcodecVersion() + " hevc");
  std::vector<uint8_t> dst(src->frameBytes());
  // This is the size of a raw input frame, 3072 bytes of 8-bit samples; the source's output frame
  // is twice that because each value becomes a half.
  const size_t frame = 32 * 32 * 3;
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(src->next(dst.data()));
    ASSERT_EQ(asHalves(dst), halfPlanesFromYuv444(c.hevc444Yuv().data() + frame * k, 32, 32)) << "frame " << k;
  }
  EXPECT_FALSE(src->next(dst.data()));
  // A seek also leaves the end state, with no rewind needed before it.
  src->seek(3);
  ASSERT_TRUE(src->next(dst.data()));
  EXPECT_EQ(asHalves(dst), halfPlanesFromYuv444(c.hevc444Yuv().data() + frame * 3, 32, 32));
}

TEST(FfPrior, FixedPointsOfTheConversion) {
  const Clips& c = clips();
  auto src = driver::openPriorHevc(c.yuv444Nut(), 1, 4, withFormats("nut"));
  std::vector<uint8_t> dst(src->frameBytes());
  ASSERT_TRUE(src->next(dst.data()));
  const std::vector<uint16_t> got = asHalves(dst);
  // A 4x4 frame has 16 pixels, so plane p starts at element 16 * p.
  const size_t n = 16;
  // (16,128,128) and (0,128,128): 0; (235,128,128) and (255,128,128): 1.0.
  for (size_t plane = 0; plane < 3; ++plane) {
    EXPECT_EQ(got[plane * n + 0], 0x0000);
    EXPECT_EQ(got[plane * n + 1], 0x3C00);
    EXPECT_EQ(got[plane * n + 2], 0x3C00);
    EXPECT_EQ(got[plane * n + 3], 0x0000);
  }
  EXPECT_EQ(got, halfPlanesFromYuv444(c.yuv444Raw().data(), 4, 4));
}

TEST(FfCursor, PlaysTheDriverLoopByIndex) {
  const Clips& c = clips();
  auto cur = DriverCursor::over(quietMp4(c.h264(), 12, 64, 48), 2, 11);
  std::vector<uint8_t> dst(cur->frameBytes);
  StderrCapture quiet;  // a reopen would repeat the decoder notices
  // Thirty pulls are two and a half rounds of twelve frames, so the loop point is crossed twice
  // while the producer is working ahead.
  for (int k = 0; k < 30; ++k) {
    ASSERT_EQ(cur->pull(dst.data()), k % 12);
    ASSERT_EQ(dst, rgbFromYuv420(c.h264Yuv(), 64, 48, k % 12)) << "pull " << k;
  }
  // After the last pull, of index 5, these requests mix short steps back with jumps in both
  // directions. Each has to return the index asked for together with its own pixels.
  for (int si : {3, 11, 0, 7, 6, 2}) {
    ASSERT_EQ(cur->pullAt(si, dst.data()), si);
    ASSERT_EQ(dst, rgbFromYuv420(c.h264Yuv(), 64, 48, si)) << "si " << si;
  }
  // The ring alone is 14 frames, 2 ahead, 11 behind and the current one. The total has to be
  // larger because the decoder's own memory is counted as well.
  EXPECT_GT(cur->residentBytes(), 14u * cur->frameBytes);
}

TEST(FfCursor, ShortMemberFailsEveryPull) {
  const Clips& c = clips();
  // The promised 20 frames are not refused at open here, unlike the NT mismatch of the mp4 clip,
  // so the shortage is found only when the stream runs out after 12.
  auto cur = DriverCursor::over(quietMp4(c.h264Nut(), 20, 64, 48, withFormats("nut")), 2, 11);
  const std::string text = "zo_driver: mp4/libavcodec " + driver::libavcodecVersion() +
                           " h264 ended after 12 frames, the manifest says NT=20 — a short driver is a session that "
                           "stops part way through the loop, refusing";
  std::vector<uint8_t> dst(cur->frameBytes);
  // Two frames ahead of the caller, the producer meets the end as the eleventh frame
  // is taken: the twelfth pull may already fail, so the caller waits for that state
  // on a frame the ring still holds (the deadline only guards against a hang).
  for (int k = 0; k < 11; ++k) ASSERT_EQ(cur->pull(dst.data()), k);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string first = "(no exception)";
  while (first == "(no exception)" && std::chrono::steady_clock::now() < deadline) {
    // Index 10 is the frame just delivered, so asking for it again succeeds without moving on
    // until the producer has recorded its failure. If the deadline passes first, the text stays
    // "(no exception)" and the comparison below fails.
    first = errorOf([&] { cur->pullAt(10, dst.data()); });
  }
  EXPECT_EQ(first, text);
  EXPECT_EQ(errorOf([&] { cur->pull(dst.data()); }), text);
  // Once the producer has failed, frames that were delivered correctly earlier are refused too.
  EXPECT_EQ(errorOf([&] { cur->pullAt(3, dst.data()); }), text);
}

TEST(Half, F32ToF16RoundsToNearestEven) {
  // Built from its bits so that the NaN carries a known payload and a clear sign bit.
  uint32_t nanBits = 0x7FC00001u;
  float nan;
  std::memcpy(&nan, &nanBits, 4);
  struct Case {
    float in;
    uint16_t out;
  };
  // 65504 is the largest finite half. 65520 lies midway to 65536 and the tie goes to even, which
  // is infinity. Likewise 2^-25 is midway between 0 and the smallest half, 2^-24, and falls to 0,
  // while the next float above it rounds up to 0x0001.
  for (const Case& tc : {Case{65520.0f, 0x7C00}, Case{65504.0f, 0x7BFF}, Case{std::ldexp(1.0f, -25), 0x0000},
                         Case{std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001}, Case{-0.0f, 0x8000},
                         Case{1.0f, 0x3C00}, Case{-2.0f, 0xC000}, Case{std::ldexp(1.0f, -14), 0x0400},
                         Case{std::ldexp(1.0f, -24), 0x0001}, Case{1e-10f, 0x0000}, Case{1e10f, 0x7C00},
                         Case{-INFINITY, 0xFC00}}) {
    EXPECT_EQ(f32ToF16(tc.in), tc.out) << tc.in;
  }
  const uint16_t n = f32ToF16(nan);
  // A NaN does not survive as a NaN: it becomes an infinity, and either sign is accepted here.
  EXPECT_TRUE(n == 0x7C00 || n == 0xFC00);
  EXPECT_EQ(f32ToF16(-nan) & 0x8000, 0x8000);
  // The prior's table entries.
  EXPECT_EQ(halfOf(0), 0x0000);
  // 1/255 is 2^-8 * 1.0039. The exponent field is 7, giving 0x1C00, and the fraction 0.0039 * 1024
  // rounds to 4.
  EXPECT_EQ(halfOf(1), 0x1C04);
  EXPECT_EQ(halfOf(128), 0x3804);
  EXPECT_EQ(halfOf(235), 0x3B5F);
  EXPECT_EQ(halfOf(254), 0x3BF8);
  EXPECT_EQ(halfOf(255), 0x3C00);
}

TEST(Half, F32ToF16AgreesWithTheLibrarysOtherConversionOnEveryNumber) {
  // A fixed seed gives the same bit patterns in each run, so a failure can be repeated; the
  // message prints the pattern in hex.
  std::mt19937 rng(7u);
  for (int i = 0; i < 2000000; ++i) {
    const uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, 4);
    if (std::isnan(f)) continue;  // the two differ on NaN by design
    ASSERT_EQ(f32ToF16(f), half::fromFloat(f)) << std::hex << bits;
  }
  for (uint32_t h = 0; h < 0x10000; ++h) {  // every finite half survives a round trip
    // Exponent bits all set mean infinity or NaN, 2048 patterns in all. The remaining 63488,
    // subnormals and negative zero included, have to come back bit for bit.
    if ((h & 0x7C00) == 0x7C00) continue;
    ASSERT_EQ(f32ToF16(half::toFloat(static_cast<uint16_t>(h))), h);
  }
}

TEST(MovieDecoder, BuildTextNamesTheLibavcodecItWasBuiltWith) {
  // The version numbers come from the headers at compile time, while the configuration text is
  // asked of the library at run time.
  const std::string want = "libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                           std::to_string(LIBAVCODEC_VERSION_MINOR) + "." + std::to_string(LIBAVCODEC_VERSION_MICRO) +
                           " / " + avcodec_configuration();
  EXPECT_EQ(movieDecoderBuild(), want);
}

}  // namespace
}  // namespace zo::test
