// A C++ host that knows libzo_core only through its installed headers: from a
// synthetic bundle it builds every class those headers offer (the manifest, the
// identity and its idle loop, the driver and prior cursors and a cursor over a
// source of its own, the director, the paste, the teeth pass) and checks what each
// gives against the C functions on the same bundle.
//
//   zo_host_cpp BUNDLE MODEL_KEY
//
// Prints the onnxruntime files it mapped, then "zo_host_cpp: ok", and exits 0 when
// every check holds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zo/zo.h"
#include "zo/zo_bankdec.hpp"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_driver.hpp"
#include "zo/zo_geometry_stamp.hpp"
#include "zo/zo_graph.hpp"
#include "zo/zo_identity.hpp"
#include "zo/zo_image.hpp"
#include "zo/zo_manifest.hpp"
#include "zo/zo_moviedec.hpp"
#include "zo/zo_paste.hpp"
#include "zo/zo_paste_simd.hpp"
#include "zo/zo_pool.hpp"
#include "zo/zo_renderer.hpp"
#include "zo/zo_rewrites.hpp"
#include "zo/zo_simd.hpp"
#include "zo/zo_warp.hpp"
#include "zo/zo_yuv2rgb_simd.hpp"
#include "zo/zo_zizidav_head.hpp"
#include "zo/zo_zizidav_members.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "zo_host_cpp: %s (%s)\n", what.c_str(), zo_last_error());
  failures += 1;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string memberPath(const std::string& dir, const char* member) {
  char out[4096];
  return zo_bundle_resolve_member(dir.c_str(), member, out, sizeof out) == 1 ? std::string(out) : std::string();
}

// A source of the host's own: frame i is filled with the byte i.
class CountingSource final : public zo::driver::Source {
 public:
  int NT() const override { return 3; }
  int W() const override { return 2; }
  int H() const override { return 2; }
  bool next(uint8_t* dst) override {
    std::memset(dst, pos_, frameBytes());
    pos_ += 1;
    return true;
  }
  void rewind() override { pos_ = 0; }
  void seek(int i) override { pos_ = i; }
  std::string name() const override { return "counting"; }
  size_t residentBytes() const override { return 0; }

 private:
  int pos_ = 0;
};

void cursors(const zo::Manifest& man, zo_ctx* ctx, const zo::Identity& identity) {
  auto driver = zo::DriverCursor::open(man, 2, 11);
  std::vector<uint8_t> frame(driver->frameBytes);
  for (int si = 0; si < man.NT; ++si) {
    check(driver->pullAt(si, frame.data()) == si, "driver cursor frame " + std::to_string(si));
    const uint8_t* bare = zo_target_frame(ctx, si);
    check(bare && std::memcmp(bare, frame.data(), frame.size()) == 0, "driver frame differs from zo_target_frame");
  }
  auto prior = zo::DriverCursor::openPrior(man, 2, 0);
  std::vector<uint8_t> row(prior->frameBytes);
  check(prior->pullAt(1, row.data()) == 1, "prior cursor frame 1");
  check(std::memcmp(row.data(), identity.P(1), row.size()) == 0, "the streamed prior differs from the mapped one");

  auto own = zo::DriverCursor::over(std::make_unique<CountingSource>(), 1, 1);
  std::vector<uint8_t> small(own->frameBytes);
  for (int k = 0; k < 5; ++k) {
    check(own->pull(small.data()) == k % 3 && small[0] == k % 3, "a cursor over the host's own source");
  }
}

// The director, the paste and the identity against zo_render_drive_crop and
// zo_paste_crop on the same bundle.
void renderAndPaste(const zo::Manifest& man, zo_ctx* ctx, const zo::Identity& identity, const std::string& key) {
  const zo::Drive drive = zo::loadDrive(man);
  check(drive.frames == man.frames && drive.frames == zo_drive_frames(ctx), "idle-loop frames");
  zo::Renderer director(man, identity, key, 1, "");
  check(director.batch() >= 1, "director batch");
  const size_t plane = static_cast<size_t>(man.crop) * static_cast<size_t>(man.crop);
  const std::string maskPath = memberPath(man.dir, "mask_512.u8");
  std::vector<uint8_t> mask = fileBytes(maskPath);
  check(mask.size() >= plane, "feather mask " + maskPath);
  mask.resize(plane);
  zo::Paste paste(mask, man.crop, {man.amount, man.sigma, man.ksize});
  auto cursor = zo::DriverCursor::open(man, 2, 11);
  const size_t bytes = static_cast<size_t>(man.W) * static_cast<size_t>(man.H) * 3;
  for (int f = 0; f < drive.frames; ++f) {
    const int si = drive.si[static_cast<size_t>(f)];
    const float* crop = director.render(&si, drive.xs.data() + 63 * f, drive.xd.data() + 63 * f, 1);
    const float* viaC = zo_render_drive_crop(ctx, f);
    check(viaC && std::memcmp(crop, viaC, 3 * plane * sizeof(float)) == 0, "crop differs from zo_render_drive_crop");
    std::vector<uint8_t> frame(bytes), want(bytes);
    cursor->pullAt(si, frame.data());
    paste.composite(crop, 255.0f, identity.M(si), frame.data(), man.W, man.H);
    check(zo_paste_crop(ctx, si, crop, want.data(), want.size()) == 1 && frame == want,
          "paste differs from zo_paste_crop at idle-loop frame " + std::to_string(f));
  }
}

// The teeth members into a pass, which takes two frames and emits the first.
void teeth(const std::string& bundle) {
  const zo::ZizidavAttachInputs in = zo::loadZizidavMembers(bundle);
  const std::vector<uint8_t> track = fileBytes(in.bank_track_path);
  zo::tessera::BankData bank;
  bank.bands = zo::tessera::decodeBankTrack(track.data(), static_cast<int64_t>(track.size()), in.n_donors, in.band_h,
                                            in.band_w, in.track_order);
  bank.cent = in.cent;
  bank.c_canon = in.c_canon;
  bank.aperture = in.aperture;
  bank.stamp = in.stamp;
  bank.n_donors = in.n_donors;
  bank.stamp.validate();
  zo::tessera::TeethPass pass(bank, zo::tessera::loadHeadPt(in.head_pt),
                              zo::tessera::ServeConfig::fromHeadMemberJson(in.head_json));
  const zo::tessera::GeometryStamp& s = in.stamp;
  std::vector<uint8_t> canvas(static_cast<size_t>(s.canvas_w) * s.canvas_h * 3, 128);
  std::vector<uint8_t> mouth(static_cast<size_t>(s.canvas_w) * s.canvas_h, 255);
  const int shift[2] = {0, 0};
  zo::tessera::FrameResult out;
  check(!pass.push(0, canvas.data(), mouth.data(), shift, &out), "the first frame is held");
  check(pass.push(1, canvas.data(), mouth.data(), shift, &out), "the second push emits the first frame");
  check(out.skipped || out.window.size() == static_cast<size_t>(s.window_w) * s.window_h * 3, "teeth window size");
}

void computeHelpers() {
  std::vector<int> parts(100, 0);
  zo::pool::parallelRange(parts.size(), 10, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) parts[i] += 1;
  });
  int sum = 0;
  for (int p : parts) sum += p;
  check(sum == 100, "parallelRange covers every index once");
  const float values[3] = {0.5f, -2.0f, 65504.0f};
  uint16_t half[3];
  float back[3];
  zo::simd::f32ToF16(values, half, 3);
  zo::halfToFloat(half, back, 3);
  check(std::memcmp(values, back, sizeof values) == 0, "binary16 round trip");
  check(zo::sha256Hex("abc", 3) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "sha256");
}

// The custom operators on session options of the host's own: the host reaches
// onnxruntime's C++ surface itself, so it links the runtime too.
void customOps() {
  Ort::SessionOptions options;
  zo::registerGridSampleFast(options);
  zo::registerInt8ConvVNNI(options);
}

}  // namespace

// Each onnxruntime file the process has mapped, once, as /proc/self/maps names it:
// the test holds it to the library's own runtime (or the root's the host links).
void printMappedRuntimes() {
  std::ifstream maps("/proc/self/maps");
  check(maps.good(), "/proc/self/maps");
  std::vector<std::string> seen;
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path == std::string::npos || line.find("/libonnxruntime", path) == std::string::npos) continue;
    const std::string name = line.substr(path);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    std::printf("zo_host_cpp: onnxruntime mapped: %s\n", name.c_str());
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zo_host_cpp BUNDLE MODEL_KEY\n");
    return 2;
  }
  const std::string bundle = argv[1], key = argv[2];
  zo_ctx* ctx = zo_create(bundle.c_str(), key.c_str(), 1, nullptr);
  check(ctx != nullptr, "create");
  if (!ctx) return 1;
  try {
    const zo::Manifest man = zo::loadManifest(bundle);
    check(man.NT == zo_nt(ctx) && man.W == zo_width(ctx) && man.H == zo_height(ctx) && man.crop == zo_crop(ctx),
          "manifest sizes");
    const zo::Identity identity(man);
    check(identity.nt == man.NT && identity.priorBackend() == "mmap P.f16", "identity");
    cursors(man, ctx, identity);
    renderAndPaste(man, ctx, identity, key);
    teeth(bundle);
    computeHelpers();
    customOps();
    std::string refused;
    try {
      zo::loadManifest(bundle + "/no-such-bundle");
    } catch (const std::exception& e) {
      refused = e.what();
    }
    check(!refused.empty(), "a missing manifest throws across the library's boundary");
  } catch (const std::exception& e) {
    check(false, std::string("threw: ") + e.what());
  }
  zo_destroy(ctx);
  printMappedRuntimes();
  if (failures) return 1;
  std::printf("zo_host_cpp: ok\n");
  return 0;
}
