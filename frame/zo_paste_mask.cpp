#include "frame/zo_paste_mask.h"

#include <stdexcept>
#include <string>

#include "base/zo_file.h"
#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "bundle/zo_member_io.h"

namespace zo {

std::vector<uint8_t> readFeatherMask(const Manifest& man) {
  if (man.crop < 1) throw std::runtime_error("mask read failed");
  const file::SharedRoot root = bundleRootOf(man);
  const std::string name = resolveMemberName(*root, "mask_512.u8");
  const std::string path = root->pathOf(name);
  const uint64_t bytes = static_cast<uint64_t>(man.crop) * static_cast<uint64_t>(man.crop);
  file::Failure why;
  const file::Fd fd = file::openRegularBeneath(*root, name, &why);
  if (!fd.ok() && why.outside) throw std::runtime_error(member::outsideRefusal(*root, name));
  std::vector<uint8_t> mask;
  // Only crop x crop bytes are allocated and read, whatever the file's size.
  if (!fd.ok() || !file::readFirst(fd, bytes, mask, &why)) throw std::runtime_error("mask read failed");
  // The member's name is the same for every crop size, so a bundle may carry a
  // longer mask; its first crop x crop bytes are the crop's.
  if (const long long size = file::regularFileSize(fd); size > static_cast<long long>(bytes)) {
    log::once("paste.mask." + path,
              text::format("[zo-paste] %s holds %lld bytes; the paste takes its first %d x %d = %llu",
                           text::escapeControl(path).c_str(), size, man.crop, man.crop,
                           static_cast<unsigned long long>(bytes)));
  }
  return mask;
}

}  // namespace zo
