// The paste: blends one rendered face crop into one driver frame through the
// frame's 2 x 3 paste matrix. The crop is scaled to 0..255, sharpened with an
// unsharp mask, resampled through the inverse matrix in fixed point (Lanczos 8 x 8,
// or bicubic 4 x 4 / bilinear 2 x 2 on request) and blended through a feathered
// 8-bit mask sampled at the same coordinates.
#ifndef ZO_PASTE_HPP
#define ZO_PASTE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zo/zo_export.h"

namespace zo {

// The manifest's unsharp settings: output = (1 + amount) x value - amount x blur,
// the blur a normalised Gaussian of ksize taps (odd) and deviation sigma in crop
// pixels (only its square is used, so a negative sigma acts as its magnitude).
struct Unsharp {
  float amount = 0.0f;
  float sigma = 0.0f;
  int32_t ksize = 0;
};

// How the crop is resampled: ZO_PASTE_FAST 1 and 2 pick the cheaper kernels.
enum class PasteMode : int32_t { lanczos8 = 0, bicubic4 = 1, bilinear2 = 2 };

// One per context. Configuration is fixed at construction; composite works in the
// Paste's own buffers, so calls on one Paste must not overlap. Each call fans its
// passes out over the calling thread's worker pool.
class ZO_API Paste {
 public:
  // Takes over the side x side feather mask (0 keeps the frame, 255 takes the crop).
  // Reads ZO_PASTE_FAST and ZO_PASTE_KSIZE. Throws std::runtime_error for a mask of
  // another size ("paste: mask size"), an even ksize ("paste: ksize must be odd"),
  // a ksize below 1 or of twice the side or more, and a sigma of 0 or NaN.
  Paste(std::vector<uint8_t> mask, int side, const Unsharp& u);
  ~Paste();
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;

  // Blends crop (three planes R, G, B of side x side floats, each multiplied by
  // scale) into frame (W x H RGB24, row-major) in place. M maps crop pixel (x, y) to
  // frame pixel (M0 x + M1 y + M2, M3 x + M4 y + M5). Only the paste box changes. A
  // singular matrix or a box outside the frame leaves the frame as it is. Throws
  // std::runtime_error, the frame untouched, for a matrix that is not finite or
  // whose inverse sends frame pixels of the box out of range, and for a side above
  // 1024 ("paste: side > 1024"). Crop, M and frame are borrowed.
  void composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H);

  // There is no GPU path: always false, nothing read or written.
  bool compositeGpuRgba(const float* crop, float scale, const float* M, const uint8_t* frame, int W, int H,
                        void* stream, int device) const;

  // The first steps of composite, also usable alone: the crop scaled into the
  // planes, and the unsharp mask applied in place to one side x side plane
  // (borrowed), its values clamped to [0, 255].
  void fillPlanes(const float* crop, float scale);
  void unsharpPlane(float* plane);

  int side() const { return side_; }
  int ksize() const { return ksize_; }  // in use, after ZO_PASTE_KSIZE
  int paddedSide() const { return paddedSide_; }
  float amount() const { return amount_; }
  PasteMode mode() const { return fastMode_; }
  const std::vector<uint8_t>& mask() const { return mask_; }
  const std::vector<float>& gauss() const { return gauss_; }        // ksize taps
  const std::vector<float>& lanczos() const { return lanczos_; }    // 32 x 8
  const std::vector<float>& bilinear() const { return bilinear_; }  // 32 x 2
  const std::vector<float>& bicubic() const { return bicubic_; }    // 32 x 4
  const std::vector<float>& plane(int c) const { return planes_[static_cast<std::size_t>(c)]; }

 private:
  // Resamples rows y0..y1, columns x0..x1 of the box into the frame; the inverse
  // matrix's column terms are in colX_ and colY_.
  ZO_LOCAL void compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double ib, double id, double itx,
                     double ity);
  // The crop (three planes, times scale) sharpened into planes_, and in Lanczos
  // mode interleaved into rgba4_, all in one parallel range over the crop rows.
  ZO_LOCAL void sharpenCrop(const float* crop, float scale);
  // Crop rows per part of the unsharp range; unsharpScratch_ has a slice for each
  // part that pool::parts gives the crop's side with it.
  static constexpr std::size_t kCropRowsPerPart = 64;
  // The scratch slice of the part whose rows start at begin.
  ZO_LOCAL float* unsharpScratchOf(std::size_t begin);
  ZO_LOCAL void interleaveRows(std::size_t begin, std::size_t end);
  ZO_LOCAL void fastRows(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double ib, double id, double itx,
                double ity) const;

  int32_t side_;
  int32_t ksize_;
  int32_t paddedSide_;
  float amount_;
  PasteMode fastMode_;
  std::vector<uint8_t> mask_;
  std::vector<float> gauss_;
  std::vector<float> lanczos_;
  std::vector<float> bilinear_;
  std::vector<float> bicubic_;
  std::array<std::vector<float>, 3> planes_;
  std::vector<float> unsharpSource_;   // side x side: the plane unsharpPlane reads
  std::vector<float> unsharpScratch_;  // a padded row and a ring of blurred rows per part
  size_t unsharpParts_ = 1;
  std::vector<float> rgba4_;
  std::vector<int32_t> colX_;
  std::vector<int32_t> colY_;
};

}  // namespace zo

#endif  // ZO_PASTE_HPP
