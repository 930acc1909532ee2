// A lip template or manifest from outside is either refused with a runtime error
// or yields a contour and a pi geometry whose evaluation stays in bounds for any
// keypoints; the compose-v2 reader never throws.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "mouth/zo_compose_v2.h"
#include "mouth/zo_lip_contour.h"
#include "mouth/zo_zizidav_pi.h"

// Heap bound: each reader parses the text into a tree (at most kMaxValues nodes,
// 19 MiB at the cap, freed before the next reader starts) and keeps copies of the
// points it reads; the text is copied by the harness.
constexpr size_t kPerByte = 16, kFixed = 24 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("lip template reader", size, kPerByte, kFixed);
  constexpr int kCanvas = 32;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<uint8_t> structure;
  std::string source, err, digest;
  (void)zo::tessera::composeV2StructureFromTemplate(text, "model_m.onnx", structure, source, err, &digest);

  // Keypoints spread over and beyond the canvas, from the input's last bytes.
  std::vector<float> kp(63);
  for (size_t i = 0; i < kp.size(); ++i) {
    const uint8_t b = size ? data[(size - 1 - i % size)] : 0;
    kp[i] = (static_cast<float>(b) - 128.0f) / 64.0f;
  }

  try {
    const auto pi = zo::tessera::UnifiedPi::fromManifestJson(text, kCanvas);
    std::vector<uint8_t> mask(kCanvas * kCanvas);
    pi.piU8(kp.data(), mask.data());
    int rs = 0, cs = 0;
    const double canon[2] = {16.0, 16.0};
    (void)pi.piU8AndShift(kp.data(), canon, mask.data(), &rs, &cs);
    std::string name;
    (void)zo::tessera::UnifiedPi::corpusFromManifestJson(text, kCanvas, kp.data(), 1, canon, &name);
  } catch (const std::runtime_error&) {
  }

  try {
    const auto contour = zo::tessera::LipContour::fromTemplateJson(text, kCanvas);
    std::vector<float> canvas(kCanvas * kCanvas);
    contour.contourF32Canvas(kp.data(), canvas.data());
    std::vector<uint8_t> mask(kCanvas * kCanvas, 255);
    (void)contour.shrinkU8InPlace(kp.data(), zo::tessera::Box{-5, 3, 40, 29}, mask.data());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
