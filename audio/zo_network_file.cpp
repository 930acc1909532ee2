#include "audio/zo_network_file.h"

#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"

namespace zo::audio {

std::unique_ptr<Ort::Session> openNetworkFile(Ort::Env& env, const std::string& path,
                                              const Ort::SessionOptions& options) {
  file::Failure why;
  if (file::regularFileSize(path, &why) < 0 && why.notRegular) {
    throw std::runtime_error("cannot open " + text::escapeControl(path) + " (" + why.what() + ")");
  }
  return std::make_unique<Ort::Session>(env, path.c_str(), options);
}

}  // namespace zo::audio
