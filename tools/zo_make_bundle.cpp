// zo_make_bundle: writes a complete synthetic bundle from a seed, for tests and demos.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "support/bundle_builder.h"

namespace {

// Separate from the parser in main, so a new option has to be added in both places.
const char kUsage[] =
    "usage: zo_make_bundle --out DIR [options]\n"
    "\n"
    "Writes a complete, valid synthetic bundle into DIR: manifest.json, pooled64.f16,\n"
    "the warp prior, M.f32, mask_512.u8, the driver, the idle-loop keypoints,\n"
    "xs_target.bin and the probe directors asked for. Every member is a pure\n"
    "function of the seed.\n"
    "\n"
    "options:\n"
    "  --seed N            content seed (default 1)\n"
    "  --nt N              identity frames, also the driver's frames (default 8)\n"
    "  --crop N            face crop side (default 32)\n"
    "  --size WxH          canvas (default 96x64; even sizes for the driver video)\n"
    "  --frames N          idle-loop frames (default 8)\n"
    "  --stamp WxH         paste space of M.f32 (default: the canvas)\n"
    "  --prior KIND        raw (P.f16, default), streamed (P_hevc.mov), both, or none\n"
    "  --prior-key         name the streamed prior in the manifest (\"P_hevc\")\n"
    "  --fs-red            also write fs_red.f16\n"
    "  --driver KIND       video (target_frames.mp4, default), jpeg or png (frame\n"
    "                      directory target_frames/), or both (video and jpeg)\n"
    "  --canonical         canonical member names instead of the legacy ones\n"
    "  --teeth             also write the teeth-borrow members (bank track, sidecar,\n"
    "                      head weights and configuration, the manifest's block;\n"
    "                      its geometry stamp fits the default crop of 32)\n"
    "  --teeth-rgb         with --teeth: the bank track in lossless RGB (libx264rgb)\n"
    "  --director KEY      a probe director model_KEY.onnx (written by Debian's\n"
    "                      python-onnx; repeatable)\n"
    "  --face KEY          a face director model_KEY.onnx: a simple face whose mouth\n"
    "                      opens with the driving keypoints' lip gap (repeatable)\n"
    "  --driver-face KEY   the driver video shows face director KEY at rest (drawn at\n"
    "                      the target keypoints, pasted on its background), so the\n"
    "                      idle loop is the face the speech frames bring\n"
    "  --director-trap F   the probe directors fail inside the runtime on the source\n"
    "                      keypoints of frame F (a render failure wherever frame F\n"
    "                      is rendered from its target keypoints)\n"
    "  --split-cone        the probe directors' source cone is split off at load\n"
    "  --no-compose        the probe directors' crop is their inputs as they are,\n"
    "                      without the compose tail (so a paste shows them)\n"
    "  --lip-template      also write lip_template.v1.json\n"
    "  --crf N             lossy video at this rate factor (default: lossless)\n"
    "  --motion-a2x KIND   also write an a2x motion directory motion/ and its shared\n"
    "                      encoders under w2v/ (W2V_ONNX=DIR/w2v/w2v.onnx): long (the\n"
    "                      8 s encoder) or short (also the short-window pair)\n"
    "  --motion-a2x-fail K with --motion-a2x: its decoder fails at step K (the\n"
    "                      frames before it decode)\n"
    "  --m4b KEY           also write a synthetic m4b director as model_KEY.onnx\n"
    "                      (needs python3 with onnx and numpy)\n"
    "  --m4b-batch N       its static batch (default 1)\n"
    "  --m4b-drift         other exporter names for its four drifting tensors\n"
    "  --motion-pipeline   also write a motion-pipeline directory motion_pipeline/\n"
    "                      (meta, float tables, its three networks)\n"
    "  --motion-speech     the networks of --motion-a2x and --motion-pipeline open the\n"
    "                      lips with the loudness of the audio\n"
    "  --fca               also write the fca network fca_stream.onnx and its audio\n"
    "                      encoder fca/fca_w2v.onnx\n"
    "  --fca-speech        the same, with networks whose deltas open the lips with\n"
    "                      the loudness of the audio\n"
    "  --pack PATH         also pack the bundle into the WQX container PATH\n"
    "  --help              this text\n";

// Accepts a whole decimal number only: "12a" fails because parsing stops at the a, and text
// without digits fails because it never moves. The limit of a billion either way fits a 32-bit
// int. On failure *out keeps its value.
bool parseInt(const char* s, int* out) {
  // strtol sets errno on overflow but never clears it, so a leftover error would otherwise reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < -1000000000L || v > 1000000000L) return false;
  *out = static_cast<int>(v);
  return true;
}

// Splits at the first x, so 96x64 gives 96 and 64, while 96x64x2 fails because "64x2" is not a
// number. *w may already be written when the height fails, so callers must not use either value
// after a false.
bool parseSize(const char* s, int* w, int* h) {
  const char* x = std::strchr(s, 'x');
  if (!x) return false;
  const std::string a(s, x);
  return parseInt(a.c_str(), w) && parseInt(x + 1, h);
}

// Exit status 2 marks a command line that was refused; main returns 1 when the writing itself
// fails.
int fail(const std::string& why) {
  std::fprintf(stderr, "zo_make_bundle: %s\n(try --help)\n", why.c_str());
  return 2;
}

}  // namespace

// Runs in three stages: the loop turns arguments into a plan, the checks and director settings
// that depend on several options follow, and only then is anything written. A bad command line
// therefore leaves no files behind.
int main(int argc, char** argv) {
  zo::test::BundlePlan plan;
  std::string out, pack;
  // Held outside the plan because they apply to every director, including those named later on the
  // command line.
  bool splitCone = false, compose = true;
  // -1 means no trap; the option itself accepts only 0 and up.
  int trapFrame = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Steps past the value and reports whether there was one. v was read before the step, so it
    // still points at the value afterwards. The value is taken even if it starts with a dash,
    // which lets --seed -1 reach the range check and be refused there.
    auto needValue = [&]() -> bool { return v != nullptr && (++i, true); };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--out") {
      if (!needValue()) return fail("--out needs a directory");
      out = v;
    } else if (a == "--pack") {
      if (!needValue()) return fail("--pack needs a path");
      pack = v;
    } else if (a == "--seed") {
      int seed = 0;
      // The order of the tests matters: v may be null until needValue has said otherwise.
      if (!needValue() || !parseInt(v, &seed) || seed < 0) return fail("--seed needs a whole number of 0 or more");
      plan.seed = static_cast<uint64_t>(seed);
    } else if (a == "--nt" || a == "--crop" || a == "--frames" || a == "--crf") {
      // The four options share this branch, and the choice below ends in plan.crf. Another name
      // added to the condition would land there too unless it gets its own case.
      int n = 0;
      if (!needValue() || !parseInt(v, &n)) return fail(a + " needs a whole number");
      (a == "--nt" ? plan.nt : a == "--crop" ? plan.crop : a == "--frames" ? plan.frames : plan.crf) = n;
    } else if (a == "--size" || a == "--stamp") {
      // Parsed into locals first, so the plan changes only when both numbers are good.
      int w = 0, h = 0;
      if (!needValue() || !parseSize(v, &w, &h)) return fail(a + " needs WxH");
      (a == "--size" ? plan.width : plan.stampW) = w;
      (a == "--size" ? plan.height : plan.stampH) = h;
    } else if (a == "--prior") {
      const std::string k = needValue() ? v : "";
      if (k != "raw" && k != "streamed" && k != "both" && k != "none") return fail("--prior is raw, streamed, both or none");
      // Both flags are set every time, so a repeated --prior replaces the earlier choice entirely;
      // none clears the two of them.
      plan.rawPrior = k == "raw" || k == "both";
      plan.streamedPrior = k == "streamed" || k == "both";
    } else if (a == "--prior-key") {
      plan.priorKey = true;
    } else if (a == "--fs-red") {
      plan.fsRed = true;
    } else if (a == "--driver") {
      const std::string k = needValue() ? v : "";
      if (k != "video" && k != "jpeg" && k != "png" && k != "both") return fail("--driver is video, jpeg, png or both");
      plan.driverVideo = k == "video" || k == "both";
      // With both, the frame directory is written beside the video and its files are JPEG, since
      // only png selects PNG. For video alone the file type is still set, but no directory is
      // asked for.
      plan.frameDir = k != "video";
      plan.frameFiles = k == "png" ? zo::test::FrameFiles::png : zo::test::FrameFiles::jpeg;
    } else if (a == "--motion-a2x") {
      const std::string k = needValue() ? v : "";
      if (k != "long" && k != "short") return fail("--motion-a2x is long or short");
      plan.motionA2x.write = true;
      plan.motionA2x.shortWindow = k == "short";
    } else if (a == "--motion-a2x-fail") {
      // Parsed straight into the plan, which is harmless because a refusal ends the program before
      // the plan is used.
      if (!needValue() || !parseInt(v, &plan.motionA2x.failAtStep) || plan.motionA2x.failAtStep < 0)
        return fail("--motion-a2x-fail needs a step of 0 or more");
    } else if (a == "--m4b") {
      if (!needValue() || *v == '\0') return fail("--m4b needs a model key");
      plan.m4bKey = v;
    } else if (a == "--m4b-batch") {
      if (!needValue() || !parseInt(v, &plan.m4bBatch) || plan.m4bBatch < 1)
        return fail("--m4b-batch needs a whole number of 1 or more");
    } else if (a == "--m4b-drift") {
      plan.m4bDrift = true;
    } else if (a == "--motion-pipeline") {
      plan.motionPipeline.write = true;
    } else if (a == "--motion-speech") {
      // Sets only how the networks behave, not whether they are written; --motion-a2x and
      // --motion-pipeline decide that, before or after this option.
      plan.motionPipeline.speech = plan.motionA2x.speech = true;
    } else if (a == "--fca" || a == "--fca-speech") {
      plan.fca.write = true;
      // The last of the two options given decides, so --fca after --fca-speech turns the speech
      // networks off again.
      plan.fca.speech = a == "--fca-speech";
    } else if (a == "--canonical") {
      plan.names = zo::test::MemberNames::canonical;
    } else if (a == "--teeth") {
      plan.teeth = true;
    } else if (a == "--teeth-rgb") {
      // Doesn't turn the teeth members on by itself; --teeth does.
      plan.teethPlan.rgbBank = true;
    } else if (a == "--director") {
      if (!needValue() || !*v) return fail("--director needs a model key");
      // Each use appends, so directors keep their command-line order; --face adds to the same list
      // with another kind.
      plan.directors.push_back({.key = v});
    } else if (a == "--face") {
      if (!needValue() || !*v) return fail("--face needs a model key");
      plan.directors.push_back({.key = v, .kind = zo::test::DirectorKind::face});
    } else if (a == "--driver-face") {
      if (!needValue() || !*v) return fail("--driver-face needs a model key");
      plan.restFaceDirector = v;
    } else if (a == "--director-trap") {
      // Only the lower bound can be tested here, because --nt may still follow.
      if (!needValue() || !parseInt(v, &trapFrame) || trapFrame < 0)
        return fail("--director-trap needs a frame number of 0 or more");
    } else if (a == "--split-cone") {
      splitCone = true;
    } else if (a == "--no-compose") {
      compose = false;
    } else if (a == "--lip-template") {
      plan.lipTemplate = true;
    } else {
      return fail("unknown argument '" + a + "'");
    }
  }
  if (out.empty()) return fail("--out is required");
  // Frames count from 0, so with --nt 8 the highest trap frame is 7.
  if (trapFrame >= plan.nt) return fail("--director-trap needs a frame below --nt");
  // Done after parsing so that the order of options doesn't matter. It covers face directors too,
  // as they are in the same list.
  for (zo::test::ProbeDirector& d : plan.directors) {
    if (splitCone) d.cone = zo::test::SourceCone::split;
    d.compose = compose;
    // The trap value is the first number of that frame's target keypoints, computed from the same
    // plan that writeBundle receives. It has to wait for the loop to end, since a later --seed or
    // --nt would change the plan it is drawn from.
    if (trapFrame >= 0) d.trapSourceX = zo::test::BundleContent(plan).targetKeypoints(trapFrame)[0];
  }
  // Set before any encoding, so libav's progress and information lines don't mix with this tool's
  // output.
  av_log_set_level(AV_LOG_ERROR);
  try {
    const zo::test::BuiltBundle b = zo::test::writeBundle(plan, out);
    std::printf("wrote %zu members to %s\n", b.members.size(), out.c_str());
    if (!pack.empty()) {
      // Packing takes the directory just written as its source, so it must come second. If it
      // throws, the directory and the line announcing it remain, and the exit status is 1.
      zo::test::packBundle(out, pack);
      std::printf("packed %s\n", pack.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zo_make_bundle: %s\n", e.what());
    return 1;
  }
  return 0;
}
