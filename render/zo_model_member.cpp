#include "render/zo_model_member.h"

#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"

namespace zo {

std::vector<uint8_t> readModelMember(const std::string& bundleDir, const std::string& path) {
  const std::string shown = text::escapeControl(path);
  file::Failure why;
  const file::Fd fd = file::openRegularWithin(bundleDir, path, &why);
  if (!fd.ok() && why.outside) {
    throw std::runtime_error("Renderer: " + shown + " leads outside the bundle " + text::escapeControl(bundleDir) +
                             " — refusing to read a director from there");
  }
  if (!fd.ok()) throw std::runtime_error("Renderer: cannot open " + shown);
  std::vector<uint8_t> bytes;
  if (!file::readOpened(fd, kMaxModelBytes, bytes, &why)) {
    if (why.tooLarge) {
      throw std::runtime_error("Renderer: " + shown + " holds " + std::to_string(why.size) +
                               " bytes, more than the " + std::to_string(kMaxModelBytes) +
                               " onnxruntime parses in one model — refused before reading it");
    }
    throw std::runtime_error((why.step == file::Failure::Step::read ? "Renderer: short read on "
                                                                    : "Renderer: cannot open ") + shown);
  }
  return bytes;
}

}  // namespace zo
