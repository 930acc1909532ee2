// The identity of a bundle: what the director needs per source frame that never
// changes while the library runs (pooled features, warp prior, feature-synth block,
// paste matrix), and the idle-loop keypoints.
//
// The large members are mapped read-only, not read. A bundle that carries its warp
// prior only as a video has it opened lazily, as a frame cursor, the first time a
// prior frame is asked for.
#ifndef ZO_IDENTITY_HPP
#define ZO_IDENTITY_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zo/zo_export.h"
#include "zo/zo_manifest.hpp"

namespace zo {

class DriverCursor;

// Refuses (std::runtime_error) a bundle that would leave the renderer without any
// warp prior: neither P.f16 nor fs_red.f16, and no streamed prior to play.
ZO_API void ensureIdentityMembers(const Manifest& man);

// One per context. Accessors take a source frame index si in [0, NT) and do not
// check it.
class ZO_API Identity {
 public:
  // Checks and maps the members, reads the paste matrices and rescales them to the
  // canvas. Throws std::runtime_error; nothing is left built on failure.
  explicit Identity(const Manifest& man);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // 65536 binary16 values of frame si; valid for the identity's lifetime.
  const uint16_t* pooled64(int si) const;
  // 3 x crop x crop binary16 values (planes R, G, B) of frame si. From the mapped
  // P.f16 the pointer lives as long as the identity. From the streamed prior it is
  // a copy private to the calling thread, valid until that thread's next P on this
  // identity (other threads walking the prior cursor never touch it). Decode
  // failures of the streamed prior are thrown.
  const uint16_t* P(int si) const;
  // Copies frame si of the warp prior (3 x crop x crop values) into dst.
  void copyP(int si, uint16_t* dst) const;
  // 262144 binary16 values of frame si; only when hasFsRed().
  const uint16_t* fsRed(int si) const;
  // The 2 x 3 paste matrix of frame si, row-major, in canvas pixels.
  const float* M(int si) const;

  // Keeps a streamed prior in step with the frame being played; nothing otherwise.
  void walkP(int si) const;
  // The streamed prior's cursor, opened on first use (a failed open is retried by
  // the next call). Its frames are borrowed as the cursor says.
  DriverCursor* prior() const;
  // "mmap P.f16", the prior cursor's source name when a prior video is there (this
  // opens the cursor), else "none".
  std::string priorBackend() const;
  // 0 unless the prior is streamed; then the cursor's figures (opens the cursor).
  size_t priorResidentBytes() const;
  int64_t priorSeeks() const;

  // Rescales the paste matrices from the manifest's paste space to its canvas.
  void rescaleM(const Manifest& man);

  bool hasPriorMap() const;        // P.f16 is mapped
  bool hasFsRed() const;           // fs_red.f16 is mapped
  // Path of the streamed prior video; empty unless P.f16 and fs_red.f16 are both
  // absent and the video is there.
  const std::string& priorPath() const;
  const std::vector<float>& pasteRows() const;  // NT x 6, rescaled
  const Manifest& manifest() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  const int32_t nt;    // NT of the manifest
  const int32_t crop;  // crop of the manifest
};

// The idle loop: frames rows of source and driven keypoints (21 x 3 floats each)
// and the source frame each idle-loop frame shows.
struct ZO_API Drive {
  std::vector<float> xs;    // frames x 63
  std::vector<float> xd;    // frames x 63
  std::vector<int32_t> si;  // frames, each in [0, NT)
  int32_t frames = 0;
};

// Reads drive/xs.f32, drive/xd.f32 and drive/si.i32 with exact sizes. Throws
// std::runtime_error.
ZO_API Drive loadDrive(const Manifest& man);

// n IEEE binary16 values to float32: exact for every finite value and infinity; a
// NaN stays a NaN.
ZO_API void halfToFloat(const uint16_t* src, float* dst, size_t n);

}  // namespace zo

#endif  // ZO_IDENTITY_HPP
