/*
 * Reads an image file whole into memory under a byte limit, then has stb_image parse the header or
 * decode the pixels from those bytes, so both see the same content. Either constructor ends in
 * read(), which throws unless bytes_ is non-empty; the later calls rely on that. PNG writing is
 * separate and takes packed RGB. The stb implementation macros may be defined in only one
 * translation unit of a program.
 */
#include "bundle/zo_image.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"
#include "bundle/zo_member_io.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

namespace zo {

// Regular files only: a FIFO or a device named as a frame must not hang the reader.
ImageFile::ImageFile(const std::string& path, const ImageBound& bound) : path_(path) {
  read(file::openRegular(path_), bound);
}

ImageFile::ImageFile(const file::Root& root, const std::string& name, const ImageBound& bound)
    : path_(root.pathOf(name)) {
  file::Failure why;
  const file::Fd fd = file::openRegularBeneath(root, name, &why);
  // Only a name leading out of the root gets its own message; other failed opens fall through to
  // read(), which reports them as a failed decode.
  if (!fd.ok() && why.outside) throw std::runtime_error(member::outsideRefusal(root, name));
  read(fd, bound);
}

void ImageFile::read(const file::Fd& fd, const ImageBound& bound) {
  // stb_image takes an int count, and a caller may bound the file tighter: a larger
  // file is refused from its size, before it is read.
  const uint64_t maxBytes = std::min<uint64_t>(bound.bytes, INT_MAX);
  if (!fd.ok()) fail();
  file::Failure why;
  if (!file::readOpened(fd, maxBytes, bytes_, &why)) {
    if (!why.tooLarge) fail();
    throw std::runtime_error(text::format("%s holds %llu bytes, more than the %llu %s — refusing to read it",
                                          text::escapeControl(path_).c_str(),
                                          static_cast<unsigned long long>(why.size),
                                          static_cast<unsigned long long>(maxBytes), bound.what.c_str()));
  }
  if (bytes_.empty()) fail();
}

void ImageFile::fail() const { throw std::runtime_error("decode failed: " + text::escapeControl(path_)); }

void ImageFile::size(int* w, int* h) const {
  int comp = 0;
  // The cast cannot overflow, since read() caps the file at INT_MAX bytes.
  if (!stbi_info_from_memory(bytes_.data(), static_cast<int>(bytes_.size()), w, h, &comp)) fail();
}

std::vector<uint8_t> ImageFile::decodeRGB(int* w, int* h) const {
  int comp = 0;
  // The final 3 requests RGB whatever the file stores; comp receives the file's own channel count,
  // which is not used.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes_.data(), static_cast<int>(bytes_.size()), w, h, &comp, 3), stbi_image_free);
  if (!pixels) fail();
  // Widened before multiplying; a 1920 x 1080 image gives 6,220,800 bytes.
  const size_t n = static_cast<size_t>(*w) * static_cast<size_t>(*h) * 3u;
  return std::vector<uint8_t>(pixels.get(), pixels.get() + n);
}

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) { return ImageFile(path).decodeRGB(w, h); }

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  // The row stride w * 3 is computed as an int, so w may be at most 715,827,882.
  const bool sized = rgb && w > 0 && h > 0 && w <= INT_MAX / 3;
  if (!sized || !stbi_write_png(path.c_str(), w, h, 3, rgb, w * 3)) {
    throw std::runtime_error("png write failed: " + text::escapeControl(path));
  }
}

}  // namespace zo
