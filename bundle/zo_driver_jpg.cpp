#include "bundle/zo_driver_jpg.h"

#include <cstring>
#include <stdexcept>

#include "base/zo_text.h"
#include "bundle/zo_image.h"

namespace zo::driver {
namespace {

// A compressed frame larger than its decoded pixels is no real frame: JPEG (or PNG)
// of noise at the highest quality stays near its RGB bytes. Twice them, and 1 MiB
// for markers (EXIF, ICC profiles, thumbnails), bound what one pull reads.
constexpr uint64_t kCompressedPerRgbByte = 2;
constexpr uint64_t kMarkerBytes = uint64_t{1} << 20;

class JpgDirSource final : public Source {
 public:
  JpgDirSource(file::SharedRoot root, std::string dir, int nt, int w, int h)
      : root_(std::move(root)), dir_(std::move(dir)), nt_(nt), w_(w), h_(h) {
    bound_.bytes = kCompressedPerRgbByte * frameBytes() + kMarkerBytes;
    bound_.what = text::format("a %dx%d frame may take compressed", w_, h_);
  }
  int NT() const override { return nt_; }
  int W() const override { return w_; }
  int H() const override { return h_; }
  bool next(uint8_t* dst) override;
  void rewind() override { pos_ = 0; }
  void seek(int i) override {
    if (i < 0 || i >= nt_) throw std::runtime_error("zo_driver: seek outside the member");
    pos_ = i;
  }
  std::string name() const override { return "jpg/stb"; }
  size_t residentBytes() const override { return 0; }

 private:
  file::SharedRoot root_;  // the bundle the frames are opened beneath; null: dir_ is a path
  std::string dir_;
  int nt_, w_, h_;
  ImageBound bound_;
  int pos_ = 0;
};

bool JpgDirSource::next(uint8_t* dst) {
  if (pos_ >= nt_) return false;
  const std::string name = jpgFramePath(dir_, pos_);
  const std::string path = root_ ? root_->pathOf(name) : name;
  const ImageFile image = root_ ? ImageFile(*root_, name, bound_) : ImageFile(name, bound_);
  int w = 0, h = 0;
  image.size(&w, &h);  // refuse a wrong size before decoding any pixel
  if (w != w_ || h != h_) {
    throw std::runtime_error(text::format("zo_driver: %s is %dx%d, the manifest says %dx%d — refusing",
                                          text::escapeControl(path).c_str(), w, h, w_, h_));
  }
  const std::vector<uint8_t> pixels = image.decodeRGB(&w, &h);
  if (w != w_ || h != h_ || pixels.size() != frameBytes()) {
    throw std::runtime_error("decode failed: " + text::escapeControl(path));
  }
  std::memcpy(dst, pixels.data(), pixels.size());
  ++pos_;
  return true;
}

}  // namespace

std::string jpgFramePath(const std::string& dir, int i) { return dir + text::format("/frame_%06d.jpg", i); }

std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H) {
  return std::make_unique<JpgDirSource>(nullptr, dir, NT, W, H);
}

std::unique_ptr<Source> openJpgDir(file::SharedRoot root, const std::string& dir, int NT, int W, int H) {
  return std::make_unique<JpgDirSource>(std::move(root), dir, NT, W, H);
}

}  // namespace zo::driver
