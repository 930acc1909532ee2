// The driver video of a bundle whose idle loop is its face director's face at rest,
// so that the bare driver frames between utterances show the face the speech frames
// bring, with its mouth closed.
#pragma once

#include <cstdint>
#include <vector>

#include "support/bundle_builder.h"

namespace zo::test {

// Driver frame i (yuv420p of the canvas, limited range): the crop that the face
// director (its ONNX bytes, batch 1) draws at frame i's target keypoints, given as
// both source and driven keypoints, laid into the canvas through frame i's paste
// matrix and the feather mask over the colour of the crop's corner, as the paste lays
// a crop (bilinear here, without the paste's sharpening).
Yuv restFaceFrame(const BundleContent& content, const std::vector<uint8_t>& director, int i);

}  // namespace zo::test
