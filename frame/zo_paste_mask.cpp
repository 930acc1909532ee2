#include "frame/zo_paste_mask.h"

#include <stdexcept>
#include <string>

#include "base/zo_file.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "bundle/zo_member_io.h"

namespace zo {

std::vector<uint8_t> readFeatherMask(const Manifest& man) {
  if (man.crop < 1) throw std::runtime_error("mask read failed");
  const std::string path = resolveMember(man.dir, "mask_512.u8");
  const uint64_t bytes = static_cast<uint64_t>(man.crop) * static_cast<uint64_t>(man.crop);
  file::Failure why;
  const file::Fd fd = file::openRegularWithin(man.dir, path, &why);
  if (!fd.ok() && why.outside) throw std::runtime_error(member::outsideRefusal(man.dir, path));
  std::vector<uint8_t> mask;
  if (fd.ok() && file::readExact(fd, bytes, mask, &why)) return mask;
  const long long size = fd.ok() && why.wrongSize ? file::regularFileSize(fd) : -1;
  if (size >= 0 && static_cast<uint64_t>(size) > bytes) {
    throw std::runtime_error(text::format("paste: mask size: %s holds %lld bytes, more than crop x crop = %llu",
                                          text::escapeControl(path).c_str(), size,
                                          static_cast<unsigned long long>(bytes)));
  }
  throw std::runtime_error("mask read failed");
}

}  // namespace zo
