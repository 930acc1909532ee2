#include "bundle/zo_bundle.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/zo_file.h"
#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_member_io.h"

namespace zo {
namespace {

constexpr std::string_view kFormatTag = "zo-bundle-v0";

// A written -1e300 counts as absent: it is the mark older loaders used for "no number".
constexpr double kAbsentNumber = -1e300;

// ---------------------------------------------------------------- member names

struct NamePair {
  std::string_view legacy;
  std::string_view canonical;
};

constexpr NamePair kExact[] = {
    {"P.f16", "source_frames.f16"},
    {"P_hevc.mov", "source_frames.hevc"},
    {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
    {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
    {"M.f32", "paste_transform.f32"},
    {"mask_512.u8", "paste_mask.u8"},
    {"pooled64.f16", "pooled_features.f16"},
    {"fs_red.f16", "feature_synth.f16"},
    {"xs_target.bin", "target_keypoints.bin"},
};

constexpr std::string_view kModelPfx = "model_b";
constexpr std::string_view kOnnx = ".onnx";
constexpr std::string_view kDrive = "drive/";

std::optional<std::string> canonicalModel(std::string_view name) {
  // "model_b" + at least one character + ".onnx": longer than 12 characters.
  if (name.size() <= kModelPfx.size() + kOnnx.size() || !name.starts_with(kModelPfx) ||
      !name.ends_with(kOnnx))
    return std::nullopt;
  const std::string_view middle =
      name.substr(kModelPfx.size(), name.size() - kModelPfx.size() - kOnnx.size());
  const size_t us = middle.find('_');
  std::string out = "render_model.batch";
  if (us == std::string_view::npos) {
    out += middle;
  } else {
    out += middle.substr(0, us);
    out += '.';
    out += middle.substr(us + 1);
  }
  out += kOnnx;
  return out;
}

std::optional<std::string> canonicalIdleLoop(std::string_view name) {
  if (!name.starts_with(kDrive)) return std::nullopt;
  const std::string_view rest = name.substr(kDrive.size());
  const size_t dot = rest.find('.');
  std::string_view stem = rest.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  if (stem == "xs") stem = "source_keypoints";
  else if (stem == "xd") stem = "driven_keypoints";
  else if (stem == "si") stem = "source_index";
  std::string out = "idle_loop/";
  out += stem;
  out += ext;
  return out;
}

// ---------------------------------------------------------------- size bounds

// A context holds the driver frame 14 times over (the cursor's ring) plus a canvas
// buffer: sides above this ask for gigabytes. 4096 takes 4K video (3840 x 2160,
// 4096 x 2160) at 0.7 GB of ring. The crop is bounded by the paste (kMaxCropSide).
constexpr int32_t kMaxCanvasSide = 4096;
// Source frames are rows of every per-frame member (pooled64 alone is 128 KiB a
// frame) and frames of the driver video; idle-loop frames are rows of keypoint
// tables read whole. 65536 frames are 43 minutes at 25 fps, as many as the target
// keypoints of an a2x motion directory may hold.
constexpr int32_t kMaxSourceFrames = 65536;
constexpr int32_t kMaxIdleLoopFrames = 65536;

void refuseHugeSizes(const Manifest& m) {
  if (m.NT > kMaxSourceFrames)
    throw std::runtime_error(text::format("manifest: NT %d is more than the %d source frames a bundle may declare",
                                          m.NT, kMaxSourceFrames));
  if (m.frames > kMaxIdleLoopFrames)
    throw std::runtime_error(text::format("manifest: frames %d is more than the %d idle-loop frames a bundle may declare",
                                          m.frames, kMaxIdleLoopFrames));
  if (m.W > kMaxCanvasSide || m.H > kMaxCanvasSide)
    throw std::runtime_error(text::format("manifest: canvas %dx%d is larger than the %dx%d a bundle may declare",
                                          m.W, m.H, kMaxCanvasSide, kMaxCanvasSide));
  if (m.crop > kMaxCropSide)
    throw std::runtime_error(text::format("manifest: crop %d is larger than the %d a bundle may declare (the "
                                          "largest side the paste takes)",
                                          m.crop, kMaxCropSide));
}

// ---------------------------------------------------------------- value readers

double numberAt(const std::string& text, size_t pos) {
  size_t used = 0;
  return text::parseDouble(std::string_view(text).substr(pos), &used);
}

// A number found under one of the manifest's keys, with the key it came from.
struct Number {
  double value = 0;
  const char* key = "";
};

size_t findKey(const std::string& text, const char* key) {
  const size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == std::string::npos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return pos;
}

Number numField(const std::string& text, const char* key) {
  return {numberAt(text, findKey(text, key)), key};
}

std::optional<Number> presentNumber(const std::string& text, const char* key) {
  const size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == std::string::npos) return std::nullopt;
  const double v = numberAt(text, pos);
  if (v == kAbsentNumber) return std::nullopt;
  return Number{v, key};
}

std::optional<Number> numberEither(const std::string& text, const char* key, const char* alt) {
  if (std::optional<Number> n = presentNumber(text, key)) return n;
  return presentNumber(text, alt);
}

Number numFieldEither(const std::string& text, const char* key, const char* alt) {
  if (std::optional<Number> n = numberEither(text, key, alt)) return *n;
  throw std::runtime_error(std::string("manifest: missing key ") + key + "/" + alt);
}

std::string strField(const std::string& text, const char* key) {
  const size_t pos = findKey(text, key);
  const size_t open = text.find('"', pos);
  const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return text.substr(open + 1, close - open - 1);
}

// Truncated toward zero, saturating at the int32 limits. A NaN or an infinity has no
// integer to give and is refused rather than converted.
int32_t toInt32(const Number& n) {
  if (!std::isfinite(n.value))
    throw std::runtime_error(std::string("manifest: key ") + n.key + " is not a finite number");
  if (n.value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (n.value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n.value);
}

// The paste sharpens in single precision: (1 + amount) x value - amount x blur.
// Beyond 2^24 in magnitude 1 + amount rounds to amount and the value's own term is
// lost; far beyond, the amount is no float at all (1e39 would make every pasted
// pixel 0).
constexpr double kMaxUnsharpAmount = 16777216.0;  // 2^24

// The shortest text that reads back as v ("1e+39", "nan", "16777217").
std::string shortestText(double v) {
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

float unsharpAmount(const Number& n) {
  if (!(std::fabs(n.value) <= kMaxUnsharpAmount)) {  // a NaN fails too
    throw std::runtime_error(text::format("manifest: key %s is %s, outside the [-%.0f, %.0f] the paste sharpens with in single precision",
                                          n.key, shortestText(n.value).c_str(), kMaxUnsharpAmount, kMaxUnsharpAmount));
  }
  return static_cast<float>(n.value);
}

// Sigma is taken as written; a number beyond single precision becomes the infinity
// it lies toward (the blur is then a box) rather than an undefined conversion.
float unsharpSigma(const Number& n) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (n.value > kLargest) return std::numeric_limits<float>::infinity();
  if (n.value < -kLargest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(n.value);  // NaN stays NaN; the paste refuses it
}

bool missingStampAllowed() {
  const char* v = std::getenv("LUMENTA2_MSRC_MISSING_OK");
  return v && std::strcmp(v, "1") == 0;
}

void readStamp(const std::string& text, Manifest& m) {
  const std::optional<Number> w = numberEither(text, "M_src_w", "paste_source_width");
  const std::optional<Number> h = numberEither(text, "M_src_h", "paste_source_height");
  if (w && h) {
    m.M_src_w = toInt32(*w);
    m.M_src_h = toInt32(*h);
  } else if (missingStampAllowed()) {
    log::line(text::format("[zo] WARNING LUMENTA2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space stamp; ASSUMING M was authored on this %dx%d canvas. If it was not, the face pastes off-target (wk#144) and nothing will say so.", m.dir.c_str(), m.W, m.H));
    m.M_src_w = m.W;
    m.M_src_h = m.H;
  } else {
    throw std::runtime_error(m.dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) — the canvas is " + std::to_string(m.W) + "x" + std::to_string(m.H) + ", so M cannot be placed: absence is not evidence that M was authored at that size. Re-stamp the bundle (models/lumenta-2/inference/backfill_msrc), or set LUMENTA2_MSRC_MISSING_OK=1 to restore the legacy assumption.");
  }
  if (m.M_src_w < 1 || m.M_src_h < 1)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
}

}  // namespace

// ---------------------------------------------------------------- public

std::string canonicalMember(const std::string& name) {
  for (const NamePair& p : kExact)
    if (name == p.legacy) return std::string(p.canonical);
  if (std::optional<std::string> c = canonicalModel(name)) return *c;
  if (std::optional<std::string> c = canonicalIdleLoop(name)) return *c;
  return name;
}

std::string resolveMember(const std::string& dir, const std::string& name) {
  if (canonicalMember(name) == name) return dir + "/" + name;
  return dir + "/" + resolveMemberName(file::openRoot(dir), name);
}

std::string resolveMemberName(const file::Root& root, const std::string& name) {
  const std::string canonical = canonicalMember(name);
  if (canonical == name) return name;
  // A name that leads out of the bundle counts as there, so that its reader refuses
  // it; nothing outside is opened to find out.
  if (member::present(root, name)) return name;
  if (member::present(root, canonical)) return canonical;
  return name;
}

bool isPlainMemberName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::string manifestMemberName(const std::string& manifestText, const char* key,
                               const std::string& fallback) {
  const std::optional<std::string> v = manifest_key::quotedValue(manifestText, key);
  if (!v || v->empty()) return fallback;
  if (!isPlainMemberName(*v))
    throw std::runtime_error(std::string("manifest: key ") + key + " names '" +
                             text::escapeControl(*v) +
                             "', which is not a plain file name inside the bundle");
  return *v;
}

file::SharedRoot bundleRootOf(const Manifest& m) { return m.root ? m.root : file::shareRoot(file::openRoot(m.dir)); }

std::string modelMemberName(const std::string& modelKey) { return "model_" + modelKey + ".onnx"; }

std::string Manifest::modelPath(const std::string& modelKey) const {
  if (!root) return resolveMember(dir, modelMemberName(modelKey));
  return root->pathOf(resolveMemberName(*root, modelMemberName(modelKey)));
}

Manifest parseManifest(const std::string& text, const std::string& dir) {
  Manifest m;
  m.dir = dir;
  if (strField(text, "format") != kFormatTag) throw std::runtime_error("not an zo-bundle-v0: " + dir);
  m.agent = strField(text, "agent");
  m.NT = toInt32(numFieldEither(text, "NT", "frame_count"));
  m.H = toInt32(numField(text, "H"));
  m.W = toInt32(numField(text, "W"));
  m.crop = toInt32(numFieldEither(text, "crop", "crop_size"));
  m.amount = unsharpAmount(numField(text, "amount"));
  m.sigma = unsharpSigma(numField(text, "sigma"));
  m.ksize = toInt32(numField(text, "ksize"));
  m.frames = toInt32(numField(text, "frames"));
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");
  refuseHugeSizes(m);
  readStamp(text, m);
  return m;
}

Manifest loadManifest(const std::string& bundlePath) {
  file::SharedRoot root = file::shareRoot(resolveBundleRoot(bundlePath));
  const std::string text = member::readText(*root, "manifest.json");
  Manifest m = parseManifest(text, root->path);
  if (std::optional<std::string> lip = member::readTextIfOpenable(*root, resolveMemberName(*root, "lip_template.v1.json")))
    m.lipTemplate = std::move(*lip);
  m.root = std::move(root);
  return m;
}

}  // namespace zo
