#include "frames/video_fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "support/fixture.h"

namespace zo::test {

bool ffmpeg(const std::string& args) {
  const std::string tool = ffmpegTool();
  if (tool.empty()) return false;
  std::string out;
  const int rc = runCommand(shellQuote(tool) + " -nostdin -hide_banner -loglevel error -y " + args + " 2>&1", &out);
  if (rc != 0) ADD_FAILURE() << "ffmpeg " << args << " failed:\n" << out;
  return rc == 0;
}

namespace {

std::string q(const std::string& s) { return shellQuote(s); }


std::string src(const std::string& size) { return "-f lavfi -i testsrc2=size=" + size + ":rate=25"; }

void build(Clips& c, const TempDir& dir) {
  c.dir = dir.path();
  auto f = [&](const char* name) { return dir.file(name); };
  const std::string x265 = "-c:v libx265 -x265-params log-level=error";

  c.h264 = f("driver.mp4");
  if (!ffmpeg(src("64x48") + " -frames:v 12 -c:v libx264 -pix_fmt yuv420p -g 5 " + q(c.h264))) return;
  if (!ffmpeg("-i " + q(c.h264) + " -f rawvideo -pix_fmt yuv420p " + q(f("driver.yuv")))) return;
  c.h264Yuv = readFile(f("driver.yuv"));

  c.hevc444 = f("prior.mov");
  if (!ffmpeg(src("32x32") + " -frames:v 6 " + x265 + " -pix_fmt yuv444p " + q(c.hevc444))) return;
  if (!ffmpeg("-i " + q(c.hevc444) + " -f rawvideo -pix_fmt yuv444p " + q(f("prior.yuv")))) return;
  c.hevc444Yuv = readFile(f("prior.yuv"));

  c.hevc420 = f("prior420.mov");
  if (!ffmpeg(src("32x32") + " -frames:v 3 " + x265 + " -pix_fmt yuv420p " + q(c.hevc420))) return;

  c.h264Full = f("full.mp4");
  if (!ffmpeg(src("64x48") + " -frames:v 3 -c:v libx264 -pix_fmt yuvj420p " + q(c.h264Full))) return;

  // Two elementary streams of different sizes, back to back in one MP4 track.
  c.sizeChange = f("sizechange.mp4");
  if (!ffmpeg(src("64x48") + " -frames:v 4 -c:v libx264 -bf 0 -f h264 " + q(f("a.h264")))) return;
  if (!ffmpeg(src("32x24") + " -frames:v 4 -c:v libx264 -bf 0 -f h264 " + q(f("b.h264")))) return;
  if (runCommand("cat " + q(f("a.h264")) + " " + q(f("b.h264")) + " > " + q(f("ab.h264"))) != 0) {
    ADD_FAILURE() << "cat failed";
    return;
  }
  if (!ffmpeg("-r 25 -f h264 -i " + q(f("ab.h264")) + " -c copy " + q(c.sizeChange))) return;

  // Odd-width nv12 written byte by byte: chroma rows of 32 interleaved U, V pairs.
  const int w = 63, h = 48, frames = 5;
  const size_t lumaBytes = static_cast<size_t>(w * h);
  const size_t chromaBytes = static_cast<size_t>(2 * ((w + 1) / 2) * ((h + 1) / 2));
  c.nv12Raw.resize((lumaBytes + chromaBytes) * frames);
  for (size_t i = 0; i < c.nv12Raw.size(); ++i) c.nv12Raw[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  writeFile(f("nv12.raw"), c.nv12Raw.data(), c.nv12Raw.size());
  c.nv12Nut = f("nv12.nut");
  if (!ffmpeg("-f rawvideo -pix_fmt nv12 -s 63x48 -r 25 -i " + q(f("nv12.raw")) + " -c:v copy -f nut " +
              q(c.nv12Nut))) {
    return;
  }

  c.h264Nut = f("driver.nut");
  if (!ffmpeg("-i " + q(c.h264) + " -c copy -f nut " + q(c.h264Nut))) return;

  // The prior's fixed points: (Y, U, V) = (16,128,128), (235,128,128), (255,128,128),
  // (0,128,128), and four coloured samples.
  const uint8_t Y[16] = {16, 235, 255, 0, 81, 145, 41, 126, 200, 30, 100, 180, 60, 220, 10, 250};
  const uint8_t U[16] = {128, 128, 128, 128, 90, 54, 240, 128, 10, 250, 128, 77, 199, 3, 160, 128};
  const uint8_t V[16] = {128, 128, 128, 128, 240, 34, 110, 128, 250, 10, 0, 255, 33, 128, 90, 128};
  c.yuv444Raw.assign(Y, Y + 16);
  c.yuv444Raw.insert(c.yuv444Raw.end(), U, U + 16);
  c.yuv444Raw.insert(c.yuv444Raw.end(), V, V + 16);
  writeFile(f("p444.raw"), c.yuv444Raw.data(), c.yuv444Raw.size());
  c.yuv444Nut = f("p444.nut");
  ffmpeg("-f rawvideo -pix_fmt yuv444p -s 4x4 -r 25 -i " + q(f("p444.raw")) + " -c:v copy -f nut " + q(c.yuv444Nut));
}

}  // namespace

const Clips& clips() {
  static std::unique_ptr<TempDir> dir;
  static Clips c;
  if (!dir) {
    if (ffmpegTool().empty()) {
      ADD_FAILURE() << "the ffmpeg tool was not found at configure time";
      return c;
    }
    dir = std::make_unique<TempDir>();
    build(c, *dir);
  }
  return c;
}

}  // namespace zo::test
