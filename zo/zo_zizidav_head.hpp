// The teeth pass's blend head: its weights, read from the head network file (the
// ZIP checkpoint layout of a saved state dictionary, restricted to what this head
// needs), and its serve configuration, read from the head's JSON member. Both
// readers are pure functions of their argument and may run on any thread.
#ifndef ZO_ZIZIDAV_HEAD_HPP
#define ZO_ZIZIDAV_HEAD_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "zo/zo_export.h"

namespace zo::tessera {

// The ten float tensors of the head, each row-major over its listed shape.
// BlendHead(16) has all ten (4,082 values); BlendHead8(16) only the candidate
// branch (3,489 values), its four syn vectors empty.
struct ZO_API HeadWeights {
  std::vector<float> cand0_w;  // cand.0.weight 16 x 7 x 3 x 3
  std::vector<float> cand0_b;  // cand.0.bias 16
  std::vector<float> cand2_w;  // cand.2.weight 16 x 16 x 3 x 3
  std::vector<float> cand2_b;  // cand.2.bias 16
  std::vector<float> cand4_w;  // cand.4.weight 1 x 16 x 3 x 3
  std::vector<float> cand4_b;  // cand.4.bias 1
  std::vector<float> syn0_w;   // syn.0.weight 16 x 3 x 3 x 3
  std::vector<float> syn0_b;   // syn.0.bias 16
  std::vector<float> syn2_w;   // syn.2.weight 1 x 16 x 3 x 3
  std::vector<float> syn2_b;   // syn.2.bias 1

  // The number of values of all ten.
  int params() const;
};

// Retrieval and temporal settings of the teeth pass: six read from the
// configuration, five fixed.
struct ZO_API ServeConfig {
  int32_t kshort = 0;         // shortlist the pooled distance keeps for the exact one
  double aperture_tol = 0.0;  // relative aperture tolerance of donor selection
  int32_t cut = 0;            // how far down the exact order the selection walks
  int32_t K = 0;              // donors per frame
  int32_t hysteresis = 0;     // donors of the previous frame the temporal merge keeps
  int32_t lookahead = 0;      // candidates of the next frame the temporal merge takes
  double luma_min = 100.0;    // a window pixel weighs as teeth from this luma on (0..255)
  double rg_max = 25.0;       // ... and while |G - R| stays below this
  int32_t min_teeth_px = 32;  // fewer teeth pixels: the weights fall back to the mouth mask
  double decay = 0.6;         // share of the previous frame's weight a pixel keeps at least
  bool temporal_merge = true;

  // From the head configuration member's whole text. Throws std::runtime_error.
  static ServeConfig fromHeadMemberJson(const std::string& text);
};

// From the head network file's whole bytes. Throws std::runtime_error; nothing
// in the file is executed, inflated or reinterpreted. A tensor saved as a view
// (transposed, channels-last, sliced, expanded; any non-negative strides that stay
// inside its storage) is read as its strides lay it out and gathered row-major.
ZO_API HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes);

}  // namespace zo::tessera

#endif
