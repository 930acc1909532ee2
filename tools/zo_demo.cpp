// What the library sees on this machine, and, given a bundle (a directory or a
// packed .wqx), the idle loop played as a host plays it: a context on the bundle,
// every idle-loop frame rendered from its keypoints moved by a synthetic motion and
// pasted into its driver frame, written as PNG images with a contact sheet. Given a
// speech file too, the bundle speaks it through an offline stream into an MP4.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "tools/zo_demo.h"
#include "zo/zo.h"
#include "zo/zo_image.hpp"

namespace {

constexpr int kSheetColumns = 4;

struct Options {
  std::string bundle;
  std::string modelKey = "probe";
  std::string out = "demo";
  std::string speech;   // 16 kHz mono WAV
  std::string encoder;  // the fca audio encoder
};

using Context = std::unique_ptr<zo_ctx, void (*)(zo_ctx*)>;

[[noreturn]] void failWithLastError(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + zo_last_error());
}

std::string numbered(const std::string& dir, const char* stem, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "%s_%03d.png", stem, i);
  return dir + "/" + name;
}

void playIdleLoop(const Options& opt) {
  Context ctx(zo_create(opt.bundle.c_str(), opt.modelKey.c_str(), 0, nullptr), zo_destroy);
  if (!ctx) failWithLastError("zo_create");
  const int W = zo_width(ctx.get()), H = zo_height(ctx.get()), crop = zo_crop(ctx.get());
  std::printf("context      %d source frames, canvas %dx%d, crop %d, idle loop %d frames\n", zo_nt(ctx.get()), W, H,
              crop, zo_drive_frames(ctx.get()));

  char dir[4096];
  if (zo_bundle_resolve_handle(opt.bundle.c_str(), dir, sizeof dir) != 1) failWithLastError("zo_bundle_resolve_handle");
  std::vector<zo::demo::MotionFrame> frames = zo::demo::readIdleLoop(dir, zo_drive_frames(ctx.get()));
  if (frames.empty()) throw std::runtime_error("the bundle has no idle-loop frame to render");
  zo::demo::applySyntheticMotion(frames);

  const std::string frameDir = opt.out + "/frames", cropDir = opt.out + "/crops";
  std::filesystem::create_directories(frameDir);
  std::filesystem::create_directories(cropDir);
  const uint8_t* bare = zo_target_frame(ctx.get(), frames[0].si);
  if (!bare) failWithLastError("zo_target_frame");
  zo::writePNG(opt.out + "/driver0.png", bare, W, H);

  zo::demo::ContactSheet sheet(W, H, static_cast<int>(frames.size()), kSheetColumns);
  std::vector<uint8_t> rgb(static_cast<size_t>(W) * static_cast<size_t>(H) * 3);
  for (size_t i = 0; i < frames.size(); ++i) {
    const zo::demo::MotionFrame& m = frames[i];
    const float* c = zo_render_kp_crop(ctx.get(), m.si, m.xs.data(), m.xd.data());
    if (!c) failWithLastError("zo_render_kp_crop");
    zo::writePNG(numbered(cropDir, "crop", static_cast<int>(i)), zo::demo::cropToRgb(c, crop).data(), crop, crop);
    if (zo_paste_crop(ctx.get(), m.si, c, rgb.data(), rgb.size()) != 1) failWithLastError("zo_paste_crop");
    zo::writePNG(numbered(frameDir, "frame", static_cast<int>(i)), rgb.data(), W, H);
    sheet.place(static_cast<int>(i), rgb.data());
  }
  sheet.write(opt.out + "/contact_sheet.png");
  std::printf("idle loop    %zu frames rendered with %s and pasted: %s/frame_*.png, %s/crop_*.png\n", frames.size(),
              opt.modelKey.c_str(), frameDir.c_str(), cropDir.c_str());
  std::printf("wrote        %s/contact_sheet.png (%dx%d), %s/driver0.png\n", opt.out.c_str(), sheet.width(),
              sheet.height(), opt.out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--bundle") && i + 1 < argc) opt.bundle = argv[++i];
    else if (!std::strcmp(argv[i], "--model") && i + 1 < argc) opt.modelKey = argv[++i];
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) opt.out = argv[++i];
    else if (!std::strcmp(argv[i], "--speech") && i + 1 < argc) opt.speech = argv[++i];
    else if (!std::strcmp(argv[i], "--w2v") && i + 1 < argc) opt.encoder = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: zo_demo [--bundle PATH [--model KEY (default probe)] [--out DIR (default demo)]\n"
                   "               [--speech WAV --w2v ENCODER]]\n"
                   "  --speech  16 kHz mono speech to stream through the bundle's director \"render\"\n"
                   "  --w2v     the fca model's audio encoder (ONNX)\n");
      return 2;
    }
  }
  if (!opt.speech.empty() && opt.encoder.empty()) {
    std::fprintf(stderr, "zo_demo: --speech needs --w2v, the fca model's audio encoder\n");
    return 2;
  }
  if (!zo::demo::printPlatform()) return 1;
  av_log_set_level(AV_LOG_ERROR);  // FFmpeg's notices (the muxer's second pass) stay quiet
  if (opt.bundle.empty()) return 0;
  try {
    playIdleLoop(opt);
    if (!opt.speech.empty()) zo::demo::streamSpeech({opt.bundle, opt.speech, opt.encoder, opt.out});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zo_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
