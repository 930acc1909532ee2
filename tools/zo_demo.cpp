// What the library sees on this machine: the inference runtime and the interface
// version it serves, the video libraries, the instruction set each kernel family
// runs and the worker pool size. Given a bundle (a directory or a packed .wqx), it
// also opens it as a context would, plays its driver and prior through their
// cursors for two loops, and writes the first driver frame as a PNG; given a model
// key, it builds that director and writes the crop of the first idle-loop frame.
#include <onnxruntime_c_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "bundle/zo_bundle.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_identity.hpp"
#include "zo/zo_image.hpp"
#include "zo/zo_pool.hpp"
#include "zo/zo_renderer.hpp"
#include "zo/zo_simd.hpp"

namespace {

// The cursor geometry a context uses for its driver.
constexpr int kLookAhead = 2;
constexpr int kHistory = 11;

void printLibav(const char* name, unsigned v) {
  std::printf("%-12s %u.%u.%u\n", name, v >> 16, (v >> 8) & 0xff, v & 0xff);
}

bool printPlatform() {
  const OrtApiBase* base = OrtGetApiBase();
  const bool served = base->GetApi(26) != nullptr;
  std::printf("onnxruntime  %s, API %u %s\n", base->GetVersionString(), 26u, served ? "served" : "NOT served");
  printLibav("libavformat", avformat_version());
  printLibav("libavcodec", avcodec_version());
  printLibav("libswscale", swscale_version());
  printLibav("libavutil", avutil_version());
  std::printf("highway      best target %s\n", zo::simd::target());
  for (const char* family : {"f32ToF16", "f16ToF32", "roundF16Mul", "rgb8ToPlanarF16", "retrieveTermPooled",
                             "retrieveTermExact", "retrieveTermExactRange", "conv3x3Range"}) {
    std::printf("kernel       %-22s %s\n", family, zo::simd::kernelTarget(family));
  }
  std::printf("pool         %d threads per calling thread\n", zo::pool::threads());
  return served;
}

// Sum of a frame's bytes: shows that the second loop replays the first.
unsigned long long checksum(const uint8_t* p, size_t n) {
  unsigned long long s = 0;
  for (size_t i = 0; i < n; ++i) s = s * 31 + p[i];
  return s;
}

// The first idle-loop frame through the director, its planar floats in [0, 1] as RGB8.
void renderCrop(const zo::Manifest& man, const zo::Identity& identity, const zo::Drive& drive,
                const std::string& modelKey, const std::string& png) {
  if (drive.frames < 1) throw std::runtime_error("the bundle has no idle-loop frame to render");
  zo::Renderer director(man, identity, modelKey, 0, "");
  const int si = drive.si[0];
  const float* crop = director.render(&si, drive.xs.data(), drive.xd.data(), 1);
  const size_t plane = static_cast<size_t>(man.crop) * static_cast<size_t>(man.crop);
  std::unique_ptr<uint8_t[]> rgb(new uint8_t[plane * 3]);
  for (size_t p = 0; p < plane; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      const float v = crop[c * plane + p];
      rgb[p * 3 + c] = static_cast<uint8_t>(std::lround(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * 255.0f));
    }
  }
  zo::writePNG(png, rgb.get(), man.crop, man.crop);
  std::printf("director     %s on %s (%s), batch %d: source frame %d rendered to %s\n", modelKey.c_str(),
              director.ep(), director.backend(), director.batch(), si, png.c_str());
}

void playBundle(const std::string& path, const std::string& png, const std::string& modelKey,
                const std::string& cropPng) {
  const zo::Manifest man = zo::loadManifest(path);
  std::printf("bundle       %s: %d frames, canvas %dx%d, crop %d, idle loop %d frames\n", man.dir.c_str(), man.NT,
              man.W, man.H, man.crop, man.frames);
  zo::ensureIdentityMembers(man);
  zo::Identity identity(man);
  const zo::Drive drive = zo::loadDrive(man);
  std::printf("identity     prior %s, paste matrices rescaled to the canvas, %d idle-loop frames\n",
              identity.priorBackend().c_str(), drive.frames);

  auto driver = zo::DriverCursor::open(man, kLookAhead, kHistory);
  bool replayed = true;
  std::unique_ptr<unsigned long long[]> sums(new unsigned long long[static_cast<size_t>(driver->NT)]);
  for (int i = 0; i < 2 * driver->NT; ++i) {
    int got = -1;
    const uint8_t* frame = driver->pull(&got);
    const unsigned long long s = checksum(frame, driver->frameBytes);
    if (i < driver->NT) sums[static_cast<size_t>(got)] = s;
    else replayed = replayed && sums[static_cast<size_t>(got)] == s;
    if (i == 0 && !png.empty()) zo::writePNG(png, frame, driver->W, driver->H);
  }
  std::printf("driver       %s: pulled %d frames of %dx%d, second loop %s the first\n", driver->name.c_str(),
              2 * driver->NT, driver->W, driver->H, replayed ? "equals" : "DIFFERS FROM");
  for (int i = 0; i < 2 * man.NT; ++i) {
    identity.walkP(i % man.NT);
    if (!identity.P(i % man.NT)) throw std::runtime_error("no prior frame");
  }
  std::printf("prior        walked %d frames of 3x%dx%d halves\n", 2 * man.NT, man.crop, man.crop);
  if (!png.empty()) std::printf("wrote        %s\n", png.c_str());
  if (!replayed) throw std::runtime_error("the driver's second loop differs from its first");
  if (!modelKey.empty()) renderCrop(man, identity, drive, modelKey, cropPng.empty() ? "crop.png" : cropPng);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle, png, modelKey, cropPng;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--bundle") && i + 1 < argc) bundle = argv[++i];
    else if (!std::strcmp(argv[i], "--png") && i + 1 < argc) png = argv[++i];
    else if (!std::strcmp(argv[i], "--model") && i + 1 < argc) modelKey = argv[++i];
    else if (!std::strcmp(argv[i], "--crop-png") && i + 1 < argc) cropPng = argv[++i];
    else {
      std::fprintf(stderr, "usage: zo_demo [--bundle PATH [--png FILE] [--model KEY [--crop-png FILE]]]\n");
      return 2;
    }
  }
  if (!printPlatform()) return 1;
  if (bundle.empty()) return 0;
  try {
    playBundle(bundle, png, modelKey, cropPng);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zo_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
