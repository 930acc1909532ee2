// The teeth pass over a stream of rendered crops: the director's planar float
// crops, or RGBA byte crops for hosts that hold those. Each crop becomes the byte
// canvas the pass reads, its delivered mouth mask and mouth shift come from the
// frame's keypoints (the mouth interior limited by the lip contour when the bundle
// has a lip template, else the interior alone), and a finished result window is
// written back into the crop as the change the pass made to its quantised bytes.
//
// A borrow is used by one thread at a time; its crop conversion and the pass run
// on that thread's worker pool. The pass emits every frame one push late.
#ifndef ZO_ZIZIDAV_STREAM_HPP
#define ZO_ZIZIDAV_STREAM_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zo/zo_geometry_stamp.hpp"
#include "zo/zo_zizidav_head.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::tessera {

class UnifiedPi;
class LipContour;

// The library's own (its header is not installed), so nothing of it is exported.
class StreamBorrow {
 public:
  // Builds the pass over the bank, then refuses (std::runtime_error) a stamp
  // whose canvas is not square or is not pi's canvas, then a lip template that
  // does not read; an empty lipTemplateJson serves the mouth interior alone and
  // says so on standard error.
  StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg, const UnifiedPi& pi,
               const std::string& lipTemplateJson);
  ~StreamBorrow();
  StreamBorrow(const StreamBorrow&) = delete;
  StreamBorrow& operator=(const StreamBorrow&) = delete;

  // One frame: a planar crop (three planes of side x side floats on the 0..1
  // scale) or an RGBA crop (side x side x 4 bytes, alpha ignored), and its 21 x 3
  // keypoints. True when the frame pushed before it was emitted into *out.
  bool push(const float* crop, const float* keypoints, FrameResult* out);
  bool pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult* out);
  // The frame already in `canvas`: its mask and shift, then the pass.
  bool pushSynth(const float* keypoints, FrameResult* out);
  // Emits the held frame; false when none is held.
  bool flush(FrameResult* out);

  // Writes a result window back into the side x side crop of the frame it belongs
  // to, inside the stamp's window only: each value moves by the change the pass
  // made to its byte, clamped to [0, 1]. Nothing for a skipped result; a window of
  // another size, or a stamp window outside the crop, throws std::runtime_error
  // before anything is written. The RGBA form first sets every alpha byte to 255.
  static void writeWindowDelta(float* crop, int side, const FrameResult& r, const GeometryStamp& stamp);
  static void writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& stamp);

  // "cpu": the borrow runs on the library's own threads.
  const char* backend() const;
  // False, *fraction untouched: no part of the work is handed to the host.
  bool hostSplit(double* fraction) const;

  // ---- state; only the borrow writes it.
  TeethPass pass;                    // first, so its statistics read through the borrow
  std::unique_ptr<UnifiedPi> pi;     // a copy of the geometry given
  std::unique_ptr<LipContour> lip;   // present with a lip template
  std::array<double, 2> refCentre{};  // the bank's c_canon: the mouth shift's reference
  int32_t side = 0;                  // the square canvas
  int32_t frameNo = 0;               // index of the next pushed frame
  std::vector<uint8_t> canvas;       // side x side x 3, the frame being pushed
  std::vector<uint8_t> mask;         // side x side, its delivered mask
};

}  // namespace zo::tessera

#endif
