// Draws the face director's face at rest into driver frames (bundle_rest_face.h).
#include "support/bundle_rest_face.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "support/ort_run.h"

namespace zo::test {
namespace {

// The crop's three planes of side x side values on the 0..1 scale.
std::vector<float> restCrop(const BundleContent& content, const std::vector<uint8_t>& director, int i) {
  const int side = content.plan().crop;
  const std::array<float, 63> kp = content.targetKeypoints(i);
  const std::vector<float> rows(kp.begin(), kp.end());
  zo::ort::api();  // before the first Ort:: object
  // The two feature inputs are all zeros, so between frames only the keypoints change what is
  // drawn.
  const std::vector<FloatTensor> out = runSession(
      director, Ort::SessionOptions{}, {"pooled64", "P_rgb", "kp_driving", "kp_source"},
      {{{1, 64, 32, 32}, std::vector<float>(64 * 32 * 32, 0.0f)},
       {{1, 3, side, side}, std::vector<float>(static_cast<size_t>(3) * side * side, 0.0f)},
       {{1, 21, 3}, rows},
       {{1, 21, 3}, rows}},
      {"rgb"});
  // The callers index three full planes without further checks, so a director built for another
  // crop size has to stop here.
  if (out.size() != 1 || out[0].values.size() != static_cast<size_t>(3) * side * side) {
    throw std::runtime_error("bundle builder: the face director drew no crop of the bundle's size");
  }
  return out[0].values;
}

// Bilinear sample of a side x side plane at crop pixel (x, y); 0 outside the crop.
float sample(const float* plane, int side, double x, double y) {
  // Written as a negated conjunction so that a NaN coordinate also counts as outside.
  if (!(x >= 0.0 && y >= 0.0 && x <= side - 1 && y <= side - 1)) return 0.0f;
  // The left column stops at side - 2 so that the last pixel still has a right neighbour: with
  // side 4 and x = 3, x0 is 2, x1 is 3 and fx is 1. A plane of side 1 uses pixel 0 for both.
  const int x0 = std::min(static_cast<int>(x), std::max(side - 2, 0));
  const int y0 = std::min(static_cast<int>(y), std::max(side - 2, 0));
  const int x1 = std::min(x0 + 1, side - 1), y1 = std::min(y0 + 1, side - 1);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int px, int py) { return static_cast<double>(plane[static_cast<size_t>(py) * side + px]); };
  return static_cast<float>((at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                            (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy);
}

// Clamping comes before the narrowing cast, which would otherwise wrap 256 to 0.
uint8_t toByte(double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, 255)); }

// BT.601 limited range (the inverse of the driver's conversion to RGB), from values on
// the 0..255 scale; chroma from the mean of each 2 x 2 block.
double lumaOf(double r, double g, double b) { return 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0; }
// The three weights of each chroma row sum to 0, so any grey gives 128. The luma weights sum to
// 219, which puts white at 235.
double blueDifference(double r, double g, double b) { return 128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0; }
double redDifference(double r, double g, double b) { return 128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0; }

// Takes three consecutive w x h planes on the 0..1 scale; px brings them to the 0..255 scale the
// conversions expect.
Yuv toYuv420(const std::vector<float>& rgb, int w, int h) {
  Yuv f;
  f.w = w;
  f.h = h;
  // Rounded up so that an odd last column or row keeps its own chroma sample: width 5 gives 3.
  f.cw = (w + 1) / 2;
  f.ch = (h + 1) / 2;
  f.y.resize(static_cast<size_t>(w) * h);
  f.u.resize(static_cast<size_t>(f.cw) * f.ch);
  f.v.resize(f.u.size());
  const size_t plane = static_cast<size_t>(w) * h;
  auto px = [&](int c, int x, int y) { return 255.0 * rgb[c * plane + static_cast<size_t>(y) * w + x]; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      f.y[static_cast<size_t>(y) * w + x] = toByte(lumaOf(px(0, x, y), px(1, x, y), px(2, x, y)));
    }
  }
  for (int cy = 0; cy < f.ch; ++cy) {
    for (int cx = 0; cx < f.cw; ++cx) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      // Blocks are cut off at the frame's edge and n counts the pixels really summed. With width
      // 5, block column 2 covers only x = 4, and its mean is taken over one column. Since the
      // chroma size is rounded up, n is at least 1.
      for (int y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
        for (int x = 2 * cx; x < std::min(2 * cx + 2, w); ++x, ++n) {
          r += px(0, x, y), g += px(1, x, y), b += px(2, x, y);
        }
      }
      r /= n, g /= n, b /= n;
      f.u[static_cast<size_t>(cy) * f.cw + cx] = toByte(blueDifference(r, g, b));
      f.v[static_cast<size_t>(cy) * f.cw + cx] = toByte(redDifference(r, g, b));
    }
  }
  return f;
}

}  // namespace

Yuv restFaceFrame(const BundleContent& content, const std::vector<uint8_t>& director, int i) {
  const BundlePlan& plan = content.plan();
  const int side = plan.crop, w = plan.width, h = plan.height;
  const std::vector<float> crop = restCrop(content, director, i);
  const std::vector<uint8_t> maskBytes = content.mask();
  const std::vector<float> mask(maskBytes.begin(), maskBytes.end());
  const size_t cropPlane = static_cast<size_t>(side) * side;

  // The paste matrix in canvas pixels (the identity rescales it from the paste space)
  // and its inverse, canvas to crop.
  std::array<double, 6> m{};
  const std::array<float, 6> stamped = content.pasteMatrix(i);
  // An unset stamp size falls back to the canvas, a factor of 1. A canvas 640 wide with a stamp
  // width of 1280 halves the matrix's first row, which yields x; sy does the same for the second
  // row.
  const double sx = static_cast<double>(w) / (plan.stampW > 0 ? plan.stampW : w);
  const double sy = static_cast<double>(h) / (plan.stampH > 0 ? plan.stampH : h);
  for (int k = 0; k < 6; ++k) m[k] = stamped[k] * (k < 3 ? sx : sy);
  const double det = m[0] * m[4] - m[1] * m[3];
  if (det == 0.0) throw std::runtime_error("bundle builder: a paste matrix is singular");
  // Inverse of the 2 x 2 part, then the offset carried through it. For a scale of 2 with x offset
  // 10, ia is 0.5 and itx is -5, so canvas column 14 reads crop column 2, and 2 * 2 + 10 is 14
  // again.
  const double ia = m[4] / det, ib = -m[1] / det, ic = -m[3] / det, id = m[0] / det;
  const double itx = -(m[2] * ia + m[5] * ib), ity = -(m[2] * ic + m[5] * id);

  std::vector<float> canvas(static_cast<size_t>(3) * w * h);
  // Walking the canvas and looking back into the crop gives every canvas pixel a value, with no
  // holes where the matrix enlarges.
  for (int Y = 0; Y < h; ++Y) {
    for (int X = 0; X < w; ++X) {
      const double x = ia * X + ib * Y + itx, y = ic * X + id * Y + ity;
      const float alpha = sample(mask.data(), side, x, y) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        const float* plane = crop.data() + c * cropPlane;
        const float backdrop = plane[0];
        // Outside the crop both samples are 0, and the zero alpha leaves exactly the backdrop.
        // Inside, alpha 0.5 between backdrop 0.2 and crop 0.6 gives 0.4.
        canvas[c * static_cast<size_t>(w) * h + static_cast<size_t>(Y) * w + X] =
            backdrop + alpha * (sample(plane, side, x, y) - backdrop);
      }
    }
  }
  return toYuv420(canvas, w, h);
}

}  // namespace zo::test
