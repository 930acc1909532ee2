// Image files through stb_image: whole reads of regular files, the header's size
// before any pixel is decoded, and decoding to packed RGB24.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/zo_file.h"
#include "zo/zo_image.hpp"

namespace zo {

// Decodes the image at path to w x h x 3 bytes of packed RGB (any format stb_image
// reads). Throws std::runtime_error "decode failed: " + path.
std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);

// What an image file may hold: stb_image takes an int count of bytes.
struct ImageBound {
  uint64_t bytes = INT32_MAX;
  std::string what = "bytes stb_image decodes";  // names the bound in the refusal
};

// An image file read whole, whose header can be checked before its pixels are
// decoded. Failures throw "decode failed: " + path. A file larger than `bound` is
// refused from its size, before it is read: path + " holds N bytes, more than the M "
// + bound.what + " — refusing to read it".
class ImageFile {
 public:
  explicit ImageFile(const std::string& path, const ImageBound& bound = {});
  // Member name of a bundle, opened beneath its root (member::open's rule); path is
  // root.pathOf(name).
  ImageFile(const file::Root& root, const std::string& name, const ImageBound& bound = {});
  // The size the header declares.
  void size(int* w, int* h) const;
  // The pixels as packed RGB24; sets w and h.
  std::vector<uint8_t> decodeRGB(int* w, int* h) const;

 private:
  void read(const file::Fd& fd, const ImageBound& bound);
  [[noreturn]] void fail() const;
  std::string path_;
  std::vector<uint8_t> bytes_;
};

}  // namespace zo
