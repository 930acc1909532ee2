/*
 * Builds small test clips by running the ffmpeg tool in a temporary directory, and remembers each
 * one by name. A lookup in Clips goes to a table of builders; the one chosen writes its file, sets
 * the path and, for some clips, fills the raw bytes a test compares with. A failed build records a
 * test failure and leaves a path to a file that was never written.
 */
#include "frames/video_fixtures.h"

#include <gtest/gtest.h>


namespace zo::test {

// args goes into the shell command as it stands, so callers quote the paths in it. ADD_FAILURE
// does not stop the test, so callers have to check the result before using the file.
bool ffmpeg(const std::string& args) {
  const std::string tool = ffmpegTool();
  if (tool.empty()) {
    ADD_FAILURE() << "the ffmpeg tool was not found at configure time";
    return false;
  }
  std::string out;
  const int rc = runCommand(shellQuote(tool) + " -nostdin -hide_banner -loglevel error -y " + args + " 2>&1", &out);
  if (rc != 0) ADD_FAILURE() << "ffmpeg " << args << " failed:\n" << out;
  return rc == 0;
}

namespace {

std::string q(const std::string& s) { return shellQuote(s); }
std::string src(const std::string& size) { return "-f lavfi -i testsrc2=size=" + size + ":rate=25"; }
// x265 logs through its own logger, which ffmpeg's -loglevel does not quiet.
const std::string kX265 = "-c:v libx265 -x265-params log-level=error";

using Builder = std::function<bool(const TempDir&, std::string&, std::vector<uint8_t>&)>;

// Encodes out, then decodes it again with the tool into raw planes of pixFmt.
bool encodeWithRaw(const std::string& encode, const std::string& pixFmt, const std::string& out,
                   std::vector<uint8_t>& raw) {
  if (!ffmpeg(encode + " " + q(out))) return false;
  const std::string rawPath = out + ".yuv";
  // The frames' planes follow each other without headers: 12 frames of 64x48 yuv420p give 12 x
  // 4608 = 55296 bytes.
  if (!ffmpeg("-i " + q(out) + " -f rawvideo -pix_fmt " + pixFmt + " " + q(rawPath))) return false;
  raw = readFile(rawPath);
  return true;
}

// Raw video has no header, so pixFmt and size must match the layout of bytes; the stream copy then
// keeps the samples as written.
bool rawInNut(const std::string& pixFmt, const std::string& size, const std::vector<uint8_t>& bytes,
              const std::string& out) {
  writeFile(out + ".raw", bytes.data(), bytes.size());
  return ffmpeg("-f rawvideo -pix_fmt " + pixFmt + " -s " + size + " -r 25 -i " + q(out + ".raw") +
                " -c:v copy -f nut " + q(out));
}

const std::map<std::string, Builder>& builders() {
  static const std::map<std::string, Builder> table = {
      {"h264",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>& raw) {
         p = d.file("driver.mp4");
         return encodeWithRaw(src("64x48") + " -frames:v 12 -c:v libx264 -pix_fmt yuv420p -g 5", "yuv420p", p, raw);
       }},
      {"hevc444",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>& raw) {
         p = d.file("prior.mov");
         return encodeWithRaw(src("32x32") + " -frames:v 6 " + kX265 + " -pix_fmt yuv444p", "yuv444p", p, raw);
       }},
      {"hevc420",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>&) {
         p = d.file("prior420.mov");
         return ffmpeg(src("32x32") + " -frames:v 3 " + kX265 + " -pix_fmt yuv420p " + q(p));
       }},
      {"h264Full",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>&) {
         p = d.file("full.mp4");
         return ffmpeg(src("64x48") + " -frames:v 3 -c:v libx264 -pix_fmt yuvj420p " + q(p));
       }},
      {"sizeChange",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>&) {
         // Two elementary streams of different sizes, back to back in one MP4 track.
         p = d.file("sizechange.mp4");
         const std::string a = d.file("a.h264"), b = d.file("b.h264"), ab = d.file("ab.h264");
         // Without B-frames, stored order is display order, so timestamps counted off at 25 fps
         // for the bare stream stay in order.
         if (!ffmpeg(src("64x48") + " -frames:v 4 -c:v libx264 -bf 0 -f h264 " + q(a))) return false;
         if (!ffmpeg(src("32x24") + " -frames:v 4 -c:v libx264 -bf 0 -f h264 " + q(b))) return false;
         std::vector<uint8_t> both = readFile(a);
         const std::vector<uint8_t> second = readFile(b);
         both.insert(both.end(), second.begin(), second.end());
         writeFile(ab, both.data(), both.size());
         // Copying keeps both sizes; a re-encode would scale the second part to the first.
         return ffmpeg("-r 25 -f h264 -i " + q(ab) + " -c copy " + q(p));
       }},
      {"mjpegGrowing",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>&) {
         p = d.file("growing.mp4");
         const std::string mjpeg = "-c:v mjpeg -pix_fmt yuv420p -strict -1 -f mjpeg ";
         const std::string a = d.file("a.mjpeg"), b = d.file("b.mjpeg"), ab = d.file("ab.mjpeg");
         if (!ffmpeg(src("64x48") + " -frames:v 4 " + mjpeg + q(a))) return false;
         if (!ffmpeg(src("4096x4096") + " -frames:v 2 -q:v 31 " + mjpeg + q(b))) return false;
         std::vector<uint8_t> both = readFile(a);
         const std::vector<uint8_t> second = readFile(b);
         both.insert(both.end(), second.begin(), second.end());
         writeFile(ab, both.data(), both.size());
         return ffmpeg("-r 25 -f mjpeg -i " + q(ab) + " -c copy " + q(p));
       }},
      {"nv12Nut",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>& raw) {
         // Odd-width nv12 written byte by byte: chroma rows of 32 interleaved U, V pairs.
         const int w = 63, h = 48, frames = 5;
         // Chroma rounds up: 63 x 48 + 2 x 32 x 24 = 4560 bytes a frame, 22800 in all.
         const size_t frameBytes = static_cast<size_t>(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
         raw.resize(frameBytes * frames);
         // A repeatable scrambled pattern (bytes 0 and 1 are 0 and 187), so that a shifted row or
         // swapped U and V shows.
         for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
         p = d.file("nv12.nut");
         return rawInNut("nv12", "63x48", raw, p);
       }},
      {"h264Nut",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>&) {
         p = d.file("driver.nut");
         // Re-enters Clips::member while this clip is being built, which works because the map is
         // changed only after a builder returns. If the H.264 clip failed, this command fails too.
         return ffmpeg("-i " + q(clips().h264()) + " -c copy -f nut " + q(p));
       }},
      {"yuv444Nut",
       [](const TempDir& d, std::string& p, std::vector<uint8_t>& raw) {
         // The prior's fixed points first: (Y, U, V) = (16,128,128), (235,128,128),
         // (255,128,128), (0,128,128); then coloured samples.
         const uint8_t Y[16] = {16, 235, 255, 0, 81, 145, 41, 126, 200, 30, 100, 180, 60, 220, 10, 250};
         const uint8_t U[16] = {128, 128, 128, 128, 90, 54, 240, 128, 10, 250, 128, 77, 199, 3, 160, 128};
         const uint8_t V[16] = {128, 128, 128, 128, 240, 34, 110, 128, 250, 10, 0, 255, 33, 128, 90, 128};
         raw.assign(Y, Y + 16);
         raw.insert(raw.end(), U, U + 16);
         raw.insert(raw.end(), V, V + 16);
         p = d.file("p444.nut");
         return rawInNut("yuv444p", "4x4", raw, p);
       }},
  };
  return table;
}

}  // namespace

// Takes no lock, so calls must not overlap between threads. References handed out stay valid,
// since map nodes do not move and none is erased. An unknown name throws from at().
const Clips::Member& Clips::member(const std::string& name) const {
  auto it = members_.find(name);
  if (it != members_.end()) return it->second;
  if (!dir_) dir_ = std::make_unique<TempDir>();
  Member m;
  // A failed result is cached too: the tool is not run again, and later users get the path that
  // does not exist.
  if (!builders().at(name)(*dir_, m.path, m.raw)) m.path = dir_->file("missing-" + name);
  return members_.emplace(name, std::move(m)).first->second;
}

const Clips& clips() {
  static const Clips c;
  return c;
}

}  // namespace zo::test
