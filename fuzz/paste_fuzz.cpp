// Feeds arbitrary paste settings, matrices, masks and crop values (the bundle's
// manifest, M.f32 and mask member, and the renderer's output) to zo::Paste: every
// outcome is a paste or a std::runtime_error that left the frame as it was, never a
// crash, an out-of-range access or an undefined conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "zo/zo_paste.hpp"

namespace {

// Reads fixed-size fields from the front of the input, zeros past its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T v{};
    const size_t n = pos_ < size_ ? std::min(sizeof(T), size_ - pos_) : 0;
    if (n > 0) std::memcpy(&v, data_ + pos_, n);
    pos_ += sizeof(T);
    return v;
  }
  // The next byte, cycling over the input so that any size fills any buffer.
  uint8_t cycle() { return size_ == 0 ? 0 : data_[pos_++ % size_]; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

// Heap bound: the harness draws a mask of at most 40 x 40, a crop and a frame of at
// most 64 x 64 from the input, and the paste's kernels (at most 200 taps) and
// buffers are of those sizes.
constexpr size_t kPerByte = 1, kFixed = 1 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("paste", size, kPerByte, kFixed);
  Reader in(data, size);
  const int side = 1 + in.take<uint8_t>() % 40;
  const int W = in.take<uint8_t>() % 64, H = in.take<uint8_t>() % 64;
  const char fast[2] = {static_cast<char>('0' + in.take<uint8_t>() % 3), 0};
  zo::Unsharp u;
  u.amount = in.take<float>();
  u.sigma = in.take<float>();
  u.ksize = in.take<int32_t>();
  if (u.ksize > 200) u.ksize = u.ksize % 200;  // large kernels are refused anyway; keep the runs short
  float M[6];
  for (float& m : M) m = in.take<float>();
  const float scale = in.take<float>();
  const bool nanPixel = in.take<uint8_t>() & 1;
  std::vector<uint8_t> mask(static_cast<size_t>(side) * side);
  for (uint8_t& m : mask) m = in.cycle();
  std::vector<float> crop(3 * mask.size());
  for (float& v : crop) v = static_cast<float>(in.cycle()) / 255.0f;
  if (nanPixel) crop[crop.size() / 2] = __builtin_nanf("");

  setenv("ZO_PASTE_FAST", fast, 1);
  try {
    zo::Paste paste(std::move(mask), side, u);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3);
    for (uint8_t& b : frame) b = in.cycle();
    const std::vector<uint8_t> before = frame;
    try {
      paste.composite(crop.data(), scale, M, frame.data(), W, H);
    } catch (const std::runtime_error&) {
      if (frame != before) std::abort();  // a refusal must not have touched the frame
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
