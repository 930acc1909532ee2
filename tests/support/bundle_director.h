// Director members of synthetic bundles: probe directors written at run time by
// Debian's python-onnx (tests/support/probe_director.py), and a lip template.
//
// A probe's crop carries its inputs (before the compose, plane 0 is the source
// prior, plane 1 the pooled features, plane 2 the keypoints; see the script), so a
// test reads back which buffer reached which input; its compose adds 4 x the alpha,
// which a bound lip contour narrows.
//
// A face director (DirectorKind::face) draws a simple face instead, whose mouth opens
// by the driven keypoints' lip gap over the source keypoints' (rows 18 and 20, y),
// so that a clip rendered through it visibly speaks with its keypoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zo::test {

enum class DirectorKind { m4b, featSynth, face };
// The per-source-frame part: none; a Concat of P_rgb with a function of it (split
// off at load); the same through an Identity, which keeps it in the graph; or the
// warp block (cone, sampler and recombination) that one WarpDirector node replaces.
enum class SourceCone { none, split, inlined, warpBlock };

struct ProbeDirector {
  std::string key = "probe";  // member "model_" + key + ".onnx"
  DirectorKind kind = DirectorKind::m4b;
  int batch = 1;              // 0: a symbolic batch dimension
  int crop = 0;               // 0: the bundle's crop
  SourceCone cone = SourceCone::none;
  int coneAxis = 1;           // the cone's Concat: 1 along the planes, 2 along the rows
  int kpRows = 21;            // declared keypoint rows; 0: symbolic; -1: rank-2 [B, 63] inputs
  bool compose = true;        // the compose tail a lip contour binds to
  bool gridSample = false;    // a standard GridSample (bilinear, border) over the crop
  bool bakedGridSample = false;  // the same as com.zentrova::GridSampleFast
  bool studentBlend = false;  // a "/s2/blend" MatMul of 2-D operands
  bool headResize = false;    // a cubic x2 Resize feeding a Conv
  bool pooledSequence = false;  // the pooled input declared as a sequence
  std::string kpSourceName{};  // another name for the source keypoints input
  bool composeV2 = false;     // the lip template carries a compose-v2 structure for it
  int work = 0;               // residual 3x3 convolution pairs after the crop is formed
  int coneWork = 0;           // the same inside the source cone
  int width = 8;              // their channels
  bool int8Conv = false;      // a com.zentrova.int8::Int8ConvVNNI over the crop, after the work
  // A run whose first source keypoint value (row 0, x) equals this fails inside the
  // runtime (a Gather out of bounds): a render failure on a chosen frame.
  std::optional<float> trapSourceX{};
};

std::string probeMemberName(const ProbeDirector& probe);

struct ProbeMember {
  std::string model;      // the ONNX bytes
  std::string composeV2;  // the lip template's compose-v2 entry (JSON), or empty
};

// Every probe, in order, from one run of the script; `crop` fills the probes whose
// crop is 0. Throws std::runtime_error when the script fails.
std::vector<ProbeMember> writeProbeDirectors(const std::vector<ProbeDirector>& probes, int crop);

// A valid lip_template.v1.json for the canvas: a diamond on the default lip anchors;
// with a compose-v2 block of these entries (member name, entry JSON) when given.
std::string lipTemplateJson(int canvas, const std::vector<std::pair<std::string, std::string>>& composeV2 = {});

}  // namespace zo::test
