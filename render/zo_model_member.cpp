/*
 * Resolves a model key to a member name, opens it beneath the bundle root and reads it through
 * that same descriptor, so no second lookup by path can give a different file.
 */
#include "render/zo_model_member.h"

#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"

namespace zo {

ModelMember readModelMember(const file::Root& root, const std::string& modelKey) {
  ModelMember m;
  m.name = resolveMemberName(root, modelMemberName(modelKey));
  m.path = root.pathOf(m.name);
  // Only the copy used in messages is escaped; m.path keeps the real path.
  const std::string shown = text::escapeControl(m.path);
  file::Failure why;
  const file::Fd fd = file::openRegularBeneath(root, m.name, &why);
  // Tested before the general failure, which would otherwise hide that the member leads out of the
  // bundle.
  if (!fd.ok() && why.outside) {
    throw std::runtime_error("Renderer: " + shown + " leads outside the bundle " + text::escapeControl(root.path) +
                             " — refusing to read a director from there");
  }
  if (!fd.ok()) throw std::runtime_error("Renderer: cannot open " + shown);
  // The limit goes into the read itself, and why then tells an oversized member from a read that
  // broke off.
  if (!file::readOpened(fd, kMaxModelBytes, m.bytes, &why)) {
    if (why.tooLarge) {
      throw std::runtime_error("Renderer: " + shown + " holds " + std::to_string(why.size) +
                               " bytes, more than the " + std::to_string(kMaxModelBytes) +
                               " onnxruntime parses in one model — refused before reading it");
    }
    throw std::runtime_error((why.step == file::Failure::Step::read ? "Renderer: short read on "
                                                                    : "Renderer: cannot open ") + shown);
  }
  return m;
}

}  // namespace zo
