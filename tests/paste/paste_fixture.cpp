/*
 * Builds the inputs of the paste tests and a Lanczos result to compare composites with. The random
 * builders draw from the caller's generator, so a fixed seed repeats the data only while the calls
 * keep their order. Crops are three planes one after another, while frames interleave three bytes
 * per pixel. The reference works out the box and the fixed-point coordinates itself but takes
 * tables, mask, planes and unsharp step from the paste under test, so an error in those would show
 * up on both sides.
 */
#include "paste/paste_fixture.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "frame/zo_paste_simd.h"

namespace zo::test {

// Returns the two rows of a crop-to-frame map. With s = 2, 90 degrees and a shift of (10, 0), crop
// point (1, 0) lands at about (10, 2). Rounding to float comes last, after the trigonometry in
// double.
Matrix similarity(double s, double degrees, double tx, double ty) {
  const double a = degrees * std::numbers::pi / 180.0;
  const double c = s * std::cos(a), n = s * std::sin(a);
  return {static_cast<float>(c), static_cast<float>(-n), static_cast<float>(tx),
          static_cast<float>(n), static_cast<float>(c),  static_cast<float>(ty)};
}

std::vector<uint8_t> constantMask(int side, uint8_t level) {
  return std::vector<uint8_t>(static_cast<size_t>(side) * static_cast<size_t>(side), level);
}

std::vector<uint8_t> featherMask(int side, std::mt19937& rng) {
  std::vector<uint8_t> m = constantMask(side, 0);
  // At least 1, or a side below 6 would divide by zero in the ramp.
  const int ramp = std::max(1, side / 6);
  std::uniform_int_distribution<int> speck(0, 31), level(0, 255);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int edge = std::min(std::min(x, y), std::min(side - 1 - x, side - 1 - y));
      // About one pixel in 32 gets a random level; the others rise with the distance from the
      // border. For side 24 the ramp is 4 and the levels run 0, 63, 127, 191, then 255.
      const int v = speck(rng) == 0 ? level(rng) : std::min(255, edge * 255 / ramp);
      m[static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x)] = static_cast<uint8_t>(v);
    }
  }
  return m;
}

std::vector<float> randomCrop(int side, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> crop(3 * static_cast<size_t>(side) * static_cast<size_t>(side));
  for (float& v : crop) v = u(rng);
  return crop;
}

std::vector<float> blockCrop(int side, int block, std::mt19937& rng) {
  // Rounds up so that a partial last block has a level too: side 21 with blocks of 5 needs 5 per
  // row.
  const int blocks = (side + block - 1) / block;
  std::uniform_int_distribution<int> level(1, 254);
  std::vector<float> levels(3 * static_cast<size_t>(blocks) * static_cast<size_t>(blocks));
  for (float& l : levels) l = static_cast<float>(level(rng)) / 255.0f;
  std::vector<float> crop(3 * static_cast<size_t>(side) * static_cast<size_t>(side));
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        crop[(static_cast<size_t>(c) * side + y) * side + x] =
            levels[(static_cast<size_t>(c) * blocks + y / block) * blocks + x / block];
      }
    }
  }
  return crop;
}

std::vector<uint8_t> randomFrame(int W, int H, std::mt19937& rng) {
  std::vector<uint8_t> f(static_cast<size_t>(W) * static_cast<size_t>(H) * 3);
  for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
  return f;
}

// The frame is taken by value and returned changed, so the caller's copy survives, but the paste's
// own planes are overwritten.
std::vector<uint8_t> referenceLanczosPaste(Paste& paste, const float* crop, float scale, const Matrix& M,
                                           std::vector<uint8_t> frame, int W, int H) {
  const int side = paste.side();
  const double det = static_cast<double>(M[0]) * M[4] - static_cast<double>(M[1]) * M[3];
  // A singular matrix has no inverse to sample through, so the frame comes back as it was.
  if (det == 0.0) return frame;
  float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  // The crop is widened by 4 before and after its pixels 0 to side - 1. An affine map takes its
  // extremes at corners, so these four bound the box.
  for (const auto& [x, y] :
       {std::pair{-4.0f, -4.0f}, {side + 3.0f, -4.0f}, {-4.0f, side + 3.0f}, {side + 3.0f, side + 3.0f}}) {
    const float X = (y * M[1] + x * M[0]) + M[2], Y = (y * M[4] + x * M[3]) + M[5];
    minX = std::min(minX, X), maxX = std::max(maxX, X), minY = std::min(minY, Y), maxY = std::max(maxY, Y);
  }
  const int x0 = std::max(static_cast<int>(std::floor(minX)), 0),
            x1 = std::min(static_cast<int>(std::ceil(maxX)), W - 1);
  const int y0 = std::max(static_cast<int>(std::floor(minY)), 0),
            y1 = std::min(static_cast<int>(std::ceil(maxY)), H - 1);
  if (x1 < x0 || y1 < y0) return frame;

  const double inv = 1.0 / det;
  const double ia = M[4] * inv, ib = -M[1] * inv, ic = -M[3] * inv, id = M[0] * inv;
  const double itx = -(M[2] * ia + M[5] * ib), ity = -(M[2] * ic + M[5] * id);
  std::vector<int> colX, colY;
  for (int X = x0; X <= x1; ++X) {
    // Ten fraction bits. Column and row terms are rounded separately and added later; rounding
    // their sum once could pick another phase.
    colX.push_back(static_cast<int>(std::nearbyint(X * ia * 1024)));
    colY.push_back(static_cast<int>(std::nearbyint(X * ic * 1024)));
  }

  const size_t plane = static_cast<size_t>(side) * static_cast<size_t>(side);
  // Must run before plane(c) is read below, since it loads this crop into the planes.
  paste.fillPlanes(crop, scale);
  std::vector<float> rgba4(plane * 4, 0.0f);
  for (int c = 0; c < 3; ++c) {
    std::vector<float> p = paste.plane(c);
    paste.unsharpPlane(p.data());
    for (size_t i = 0; i < plane; ++i) rgba4[4 * i + static_cast<size_t>(c)] = p[i];
  }
  for (int Y = y0; Y <= y1; ++Y) {
    // The added 16 is half of a phase step (1024 / 32 = 32), so dropping the low five bits rounds
    // to the nearest phase: a fraction of 20 becomes 36 and gives phase 1, while 15 becomes 31 and
    // gives phase 0.
    const int rowX = static_cast<int>(std::nearbyint((Y * ib + itx) * 1024)) + 16;
    const int rowY = static_cast<int>(std::nearbyint((Y * id + ity) * 1024)) + 16;
    simd::ref::pasteLanczos8Row(rgba4.data(), side, paste.mask().data(), paste.lanczos().data(),
                                paste.bilinear().data(), colX.data(), colY.data(), rowX, rowY, x0, x1,
                                frame.data() + 3 * static_cast<size_t>(W) * static_cast<size_t>(Y));
  }
  return frame;
}

}  // namespace zo::test
