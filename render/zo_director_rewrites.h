// The load-time rewrites of a director's bytes in their fixed order, and the notes
// that report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zo {

namespace tessera {
class LipContour;
}

struct DirectorRewriteInput {
  std::string shownKey;      // the model key, safe for a note
  std::string memberName;    // "model_" + key + ".onnx", as the compose-v2 block names it
  std::string lipTemplate;   // the manifest's lip template text
  const tessera::LipContour* lip = nullptr;
  int crop = 0;
  bool isCpu = true;
  bool gridSampleRewrite = true;
};

struct DirectorRewrites {
  bool spliced = false;   // compose v2
  bool warp = false;      // the warp block became one node
  size_t gsCount = 0;
  size_t blendCount = 0;
  size_t headCount = 0;
  bool lipContourBound = false;

  bool changedGraph() const {
    return spliced || warp || gsCount || blendCount || headCount || lipContourBound;
  }
  bool lipBound() const { return spliced || lipContourBound; }
};

// Compose-v2 splice, warp node, grid sampling, student blend, head upsampling and lip
// contour bind, in that order, on the bytes in place. A rewrite that does not apply
// prints its note here; a splice or bind onto a canvas other than the crop throws.
DirectorRewrites rewriteDirector(std::vector<uint8_t>& bytes, const DirectorRewriteInput& in);

// The notes of the rewrites that applied, in their order.
void printRewriteNotes(const DirectorRewrites& done, const DirectorRewriteInput& in);

}  // namespace zo
