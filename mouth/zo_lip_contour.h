// The outer lip contour of a bundle's lip template: a polygon placed on one
// frame's keypoints, filled by scanline and feathered outward into a soft mask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo::tessera {

class UnifiedPi;

// Rows of the keypoint table that lip anchors and maps index.
inline constexpr int kKpRows = 21;

// Half-open pixel box [x0, x1) x [y0, y1); empty when x1 <= x0 or y1 <= y0.
struct Box {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
  int32_t width() const { return empty() ? 0 : x1 - x0; }
  int32_t height() const { return empty() ? 0 : y1 - y0; }
};

Box intersect(const Box& a, const Box& b);
Box clipToCanvas(const Box& b, int canvas);

// One instance serves one thread at a time: evaluation reuses scratch buffers.
class LipContour {
 public:
  // The polygon step keeps the anchor positions in a workspace of this size.
  static constexpr int kMaxAnchors = 8;

  // Reads and checks lip_template.v1.json for a canvas of the given side; every
  // refusal is a runtime error beginning "lip_template.v1.json: ".
  static LipContour fromTemplateJson(const std::string& json, int canvas);

  // Vertices (x, y) per vertex and 1..kMaxAnchors anchor rows in 0..20.
  LipContour(int canvas, float featherPx, const double* uCanon, int nv, const int* lipIdx, int nLip);

  // Attaches an anchor-linear map: W is rows x cols, row-major, rows = 2 * nv,
  // cols = 2 * nk; the map's nk anchor rows replace the template's.
  void attachMap(const double* W, const double* b, int rows, int cols, const int* mapIdx, int nk);

  // nv vertices (x, y) in canvas pixels for one keypoint frame (63 floats).
  void polygon(const float* kp, double* out) const;
  // The polygon's box grown by the feather, within the canvas.
  Box box(const double* poly) const;
  // 255 inside, 0 outside, into a box-sized buffer.
  void fillScanline(const double* poly, const Box& box, uint8_t* out) const;
  // Feathered values of the box's pixels into a canvas-sized buffer.
  void contourF32(const double* poly, const Box& box, float* canvasOut) const;
  // The whole canvas: zero, then the feathered contour (the renderer's per-frame call).
  void contourF32Canvas(const float* kp, float* out) const;
  // Limits a canvas-sized byte mask by the contour inside box B (clipped to the
  // canvas); true when a pixel of the limited region stays non-zero.
  bool shrinkU8InPlace(const float* kp, const Box& B, uint8_t* mask) const;

  // The mouth-interior mask limited by this contour (delivery masks of the teeth borrow).
  void deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out) const;
  bool deliveredU8AndShift(const float* kp, const UnifiedPi& pi, const double cCanon[2], uint8_t* out,
                           int* rowShift, int* colShift) const;

  int canvas() const { return canvas_; }
  float featherPx() const { return featherPx_; }
  int nv() const { return nv_; }
  bool hasMap() const { return !W_.empty(); }
  const std::vector<int32_t>& lipIdx() const { return lipIdx_; }

 private:
  struct Edge {
    int64_t ymin, ymax, x, slope;  // x and slope in 16.16 fixed point
  };

  int32_t canvas_;
  float featherPx_;
  int32_t nv_;
  std::vector<double> uCanon_;   // 2 * nv
  std::vector<int32_t> lipIdx_;  // 1..kMaxAnchors
  std::vector<double> W_;        // 2 * nv x nCols, empty without a map
  std::vector<double> b_;        // 2 * nv, empty without a map
  int32_t nCols_ = 0;

  mutable std::vector<uint8_t> fill_;
  mutable std::vector<float> dist_;
  mutable std::vector<float> canvasScratch_;
  mutable std::vector<double> poly_;
  mutable std::vector<Edge> edges_;
  mutable std::vector<int64_t> crossings_;
};

}  // namespace zo::tessera
