/*
 * Pins down how a bundle member's name becomes a path. A legacy name is turned into its canonical
 * spelling from the text alone, resolveMember then looks in the directory for either spelling, and
 * a name taken from the manifest must be a plain file name or it is refused with an exception. The
 * resolve test builds its directory up step by step, so its expectations hold only in the order
 * written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "bundle/zo_bundle.h"
#include "support/fixture.h"

namespace {

using zo::test::TempDir;
using zo::test::writeFile;

// In the numbered model names the digits after b become the batch number and the rest follows
// after a point: model_b4_fp16.onnx gives batch4, then fp16.onnx. Under drive/ the folder is
// renamed even when the file's own name has no mapping. A name that fits no rule comes back as it
// was.
TEST(MemberNames, LegacyNamesMapToCanonicalOnes) {
  struct Case {
    const char* legacy;
    const char* canonical;
  } cases[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
      {"model_b4_fp16.onnx", "render_model.batch4.fp16.onnx"},
      {"model_b24_fp32.onnx", "render_model.batch24.fp32.onnx"},
      {"model_b1.onnx", "render_model.batch1.onnx"},
      {"model_b2_a_b.onnx", "render_model.batch2.a_b.onnx"},  // split at the first underscore
      {"model_b.onnx", "model_b.onnx"},                       // 12 characters: not mapped
      {"model_x4.onnx", "model_x4.onnx"},
      {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {"drive/si.i32", "idle_loop/source_index.i32"},
      {"drive/other.v1.bin", "idle_loop/other.v1.bin"},      // split at the first point
      {"drive/xs", "idle_loop/source_keypoints"},
      {"target_frames.mp4", "target_frames.mp4"},
      {"source_frames.f16", "source_frames.f16"},             // canonical names pass unchanged
      {"P.f16x", "P.f16x"},                                   // whole-name match only
  };
  for (const Case& c : cases) EXPECT_EQ(zo::canonicalMember(c.legacy), c.canonical) << c.legacy;
}

TEST(MemberNames, ResolveFindsEitherSpellingAndPrefersTheLegacyOne) {
  TempDir t;
  const std::string d = t.path();
  EXPECT_EQ(zo::resolveMember(d, "P.f16"), d + "/P.f16");  // neither: the legacy path
  writeFile(d + "/source_frames.f16", "c");
  EXPECT_EQ(zo::resolveMember(d, "P.f16"), d + "/source_frames.f16");
  // Both files exist from here on, and the legacy one wins although the canonical one was there
  // first.
  writeFile(d + "/P.f16", "l");
  EXPECT_EQ(zo::resolveMember(d, "P.f16"), d + "/P.f16");

  ::mkdir((d + "/idle_loop").c_str(), 0755);
  writeFile(d + "/idle_loop/source_index.i32", "");
  EXPECT_EQ(zo::resolveMember(d, "drive/si.i32"), d + "/idle_loop/source_index.i32");
  writeFile(d + "/render_model.batch24.fp32.onnx", "");
  EXPECT_EQ(zo::resolveMember(d, "model_b24_fp32.onnx"), d + "/render_model.batch24.fp32.onnx");

  // Unmapped names never look at the disk.
  EXPECT_EQ(zo::resolveMember(d, "target_frames.mp4"), d + "/target_frames.mp4");
  writeFile(d + "/target_frames.mp4", "");
  EXPECT_EQ(zo::resolveMember(d, "target_frames.mp4"), d + "/target_frames.mp4");
}

TEST(MemberNames, ManifestNamedMembersMustBePlainFileNames) {
  const std::string fallback = "P_hevc.mov";
  EXPECT_EQ(zo::manifestMemberName(R"({"P_hevc": "prior.mov"})", "P_hevc", fallback), "prior.mov");
  EXPECT_EQ(zo::manifestMemberName(R"({"P_hevc": ""})", "P_hevc", fallback), fallback);
  EXPECT_EQ(zo::manifestMemberName(R"({"P_hevc": 3})", "P_hevc", fallback), fallback);
  EXPECT_EQ(zo::manifestMemberName("", "P_hevc", fallback), fallback);
  // The last name has two backslashes in the JSON text, and the expected message shows two as
  // well.
  for (const char* bad : {"../secret", "/etc/passwd", "a/b.mov", "..", ".", "a\\\\b"}) {
    const std::string text = std::string(R"({"P_hevc": ")") + bad + "\"}";
    try {
      // Returning at all is the failure here. ADD_FAILURE records it and lets the remaining names
      // run.
      zo::manifestMemberName(text, "P_hevc", fallback);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("manifest: key P_hevc names '") + bad +
                                           "', which is not a plain file name inside the bundle");
    }
  }
  // The explicit length keeps the NUL in the string; the bare literal would end after the first
  // letter.
  EXPECT_FALSE(zo::isPlainMemberName(std::string("a\0b", 3)));
  // Starting with two points is allowed: only the whole names "." and ".." are refused.
  EXPECT_TRUE(zo::isPlainMemberName("...mov"));
}

}  // namespace
