// Synthetic bundles for tests and demos: a complete, valid small bundle written
// from a seed, at sizes the caller chooses.
//
// Every member's content is a pure function of the seed and the frame index
// (BundleContent), so a test can recompute any frame independently of the files.
// Videos are encoded with libavcodec (libx264, libx265), losslessly by default, so
// what a decoder returns is exactly the planes BundleContent gives.
//
// Later members (director networks, motion directory, teeth) join through
// BundlePlan::extraMembers and manifestFields, or through a writer of their own
// called from writeBundle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/bundle_director.h"
#include "support/bundle_fca.h"
#include "support/bundle_motion_a2x.h"
#include "support/bundle_motion_pipeline.h"

namespace zo::test {

enum class MemberNames { legacy, canonical };
enum class FrameFiles { jpeg, png };  // PNG bytes under the .jpg names are lossless

// The teeth-borrow members (written by bundle_teeth.cpp): the bank track, its
// sidecar, the head weights and configuration, and the manifest's "zizidav" block.
struct TeethPlan {
  int donors = 3;
  // Stamp fields in order (canvas_w, canvas_h, window_x0, window_y0, window_w,
  // window_h, pad, band_r0, band_r1, band_c0, band_c1, shift_margin); the canvas
  // is the default crop. Stored patch: 16 x 10.
  std::array<int32_t, 12> stamp = {32, 32, 8, 16, 16, 12, 2, 4, 10, 2, 14, 2};
  std::vector<int> trackOrder;  // frame i of the track is donor trackOrder[i]; empty: reversed
  bool fullHead = true;         // both branches of the head, else the candidate branch alone
  bool declare = true;          // write the manifest's "zizidav" block
  bool unified = true;          // write the manifest's "unified" block (the mouth-interior geometry)
  // The bank track in RGB (libx264rgb, lossless: it decodes to teethBankBytes
  // exactly), else yuv444p (libx264, lossless).
  bool rgbBank = false;
  // Member file names by slot; an entry other than the default is also named in
  // the block's "members".
  std::array<std::string, 4> names = {"zizidav_bank.v1.mp4", "zizidav_bank.v1.json", "zizidav_head.v1.pt",
                                      "zizidav_head.v1.json"};
  std::array<bool, 4> write = {true, true, true, true};  // by slot
  // Raw JSON values replacing keys of the sidecar and of the manifest block
  // (appended when new; an empty value drops the key).
  std::vector<std::pair<std::string, std::string>> sidecarEdits, blockEdits;
};

struct BundlePlan {
  uint64_t seed = 1;
  int nt = 8;          // identity (source) frames; frames of the driver video
  int crop = 32;       // side of the face crop and of the prior's frames
  int width = 96;      // canvas
  int height = 64;
  int frames = 8;      // idle-loop frames
  int stampW = 0;      // paste space of M.f32; 0: the canvas
  int stampH = 0;
  float amount = 0.5f;  // unsharp settings of the paste
  float sigma = 1.0f;
  int ksize = 5;
  std::string agent = "synthetic";
  MemberNames names = MemberNames::legacy;

  bool pooled = true;          // pooled64.f16
  bool rawPrior = true;        // P.f16
  bool streamedPrior = false;  // the HEVC 4:4:4 prior video
  bool priorKey = false;       // write "P_hevc" into the manifest
  std::string priorVideoName = "P_hevc.mov";
  bool fsRed = false;          // fs_red.f16
  bool pasteMatrices = true;   // M.f32
  bool mask = true;            // mask_512.u8
  bool driverVideo = true;     // target_frames.mp4
  bool frameDir = false;       // target_frames/frame_%06d.jpg
  FrameFiles frameFiles = FrameFiles::jpeg;
  bool drive = true;           // drive/xs.f32, drive/xd.f32, drive/si.i32
  bool targetKeypoints = true;  // xs_target.bin

  // Director members written by Debian's python-onnx, and lip_template.v1.json.
  std::vector<ProbeDirector> directors;
  // The key of a face director among them: the driver video then shows its face at
  // rest (support/bundle_rest_face.h) instead of the moving pattern.
  std::string restFaceDirector;
  bool lipTemplate = false;
  // A synthetic m4b director as the member "model_" + m4bKey + ".onnx" (none when
  // empty), with a static batch and optionally drifted tensor names; written by
  // tests/support/make_m4b_director.py, so it needs the fixture interpreter.
  std::string m4bKey;
  int m4bBatch = 1;
  bool m4bDrift = false;

  // Video quality: lossless unless crf is 0 or more (libx264 / libx265 crf).
  int crf = -1;

  bool teeth = false;  // the teeth-borrow members of `teethPlan`
  TeethPlan teethPlan;

  // Raw "key": value texts added to the manifest's top level, e.g. "\"P_rgb\": \"x\"".
  std::vector<std::string> manifestFields;
  // Further members, name (may hold "/") and bytes.
  std::vector<std::pair<std::string, std::string>> extraMembers;
  // An a2x motion directory (its xs_target.bin copies the target keypoints).
  MotionA2xPlan motionA2x;
  // A motion-pipeline directory (its xs_target.bin copies the target keypoints).
  MotionPipelinePlan motionPipeline;
  // The fca model: fca_stream.onnx and its audio encoder.
  FcaPlan fca;
};

struct Yuv {
  int w = 0, h = 0;      // luma size
  int cw = 0, ch = 0;    // chroma size
  std::vector<uint8_t> y, u, v;
};

// The deterministic content of a bundle built from a plan.
class BundleContent {
 public:
  explicit BundleContent(const BundlePlan& plan) : plan_(plan) {}

  // Driver frame i: yuv420p of the canvas, limited range.
  Yuv driverYuv(int i) const;
  // Prior frame i: yuv444p of crop x crop, limited range.
  Yuv priorYuv(int i) const;
  // Packed RGB24 of driver frame i, as the frame directory holds it.
  std::vector<uint8_t> driverRgb(int i) const;
  // P.f16 frame i: three binary16 planes, the prior video's frame i converted.
  std::vector<uint16_t> priorHalf(int i) const;
  std::vector<uint16_t> pooled64(int i) const;  // 65536 values
  std::vector<uint16_t> fsRed(int i) const;     // 262144 values
  // Paste matrix of frame i in the paste space (as written to M.f32).
  std::array<float, 6> pasteMatrix(int i) const;
  std::vector<uint8_t> mask() const;            // crop x crop
  std::array<float, 63> driveXs(int f) const;
  std::array<float, 63> driveXd(int f) const;
  int32_t driveSi(int f) const;
  std::array<float, 63> targetKeypoints(int i) const;

  const BundlePlan& plan() const { return plan_; }

 private:
  uint64_t stream(uint64_t tag, uint64_t index) const;
  BundlePlan plan_;
};

struct BuiltBundle {
  std::string dir;
  std::string manifest;              // manifest.json as written
  std::vector<std::string> members;  // file names written, relative to dir
};

// A plan of the manifest and the target keypoints of nt frames alone (no identity,
// driver or idle-loop members), for the audio engines' motion directories.
BundlePlan keypointsOnlyPlan(int nt);

// Writes the bundle into dir (created when missing). Throws std::runtime_error.
BuiltBundle writeBundle(const BundlePlan& plan, const std::string& dir);

// The member's file name under the plan's naming (legacy or canonical).
std::string memberName(const BundlePlan& plan, const std::string& legacyName);

// Packs every file under dir into a WQX container at path.
void packBundle(const std::string& dir, const std::string& path);

}  // namespace zo::test
